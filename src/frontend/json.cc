#include "frontend/json.h"

#include <unicode/utf8.h>

#include "ffi/error.h"

namespace frontend::json {

// nlohmann's compact dump already writes exactly the documents' form: its
// objects are ordered by std::string's comparison (unsigned bytes), it
// escapes only '"', '\\' and bytes below 0x20 (named escapes for \b \f \n \r
// \t, lower-case \u00xx for the rest) and copies every other byte when
// ensure_ascii is off. The one difference is invalid UTF-8, on which it
// throws; that is reported as the document's own ValueError.
std::string write(const nlohmann::json& document, std::string_view what) {
  try {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw tvm_ffi::Error("ValueError", std::string(what) + " holds text that is not valid UTF-8");
  }
}

nlohmann::json text(std::string_view host_text, std::string_view what) {
  if (!is_valid_utf8(host_text)) {
    throw tvm_ffi::Error("ValueError", std::string(what) + " is not valid UTF-8");
  }
  return nlohmann::json(std::string(host_text));
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

nlohmann::json parse(std::string_view text, std::string_view prefix) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Without the reader's "[json.exception.parse_error.N] " tag.
    std::string_view description = e.what();
    if (description.starts_with('[')) {
      size_t end = description.find("] ");
      if (end != std::string_view::npos) description.remove_prefix(end + 2);
    }
    throw tvm_ffi::Error("ValueError", std::string(prefix) + std::string(description));
  }
}

}  // namespace frontend::json
