/*
 * Joins the version and the build revision, trimmed of surrounding blanks, with a colon into one
 * host string.
 */
#include "frontend/identity.h"

#include <string>
#include <string_view>

#include "frontend/build_revision.h"  // generated at build time

namespace frontend {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kBlank);
  // Empty or all-blank text must return here, since substr would throw for a start of npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

tvm_ffi::String frontend_identity() {
  return tvm_ffi::String(std::string(kVersion) + ":" + std::string(trim(kBuildRevision)));
}

}  // namespace frontend
