// The test host's PTX call builder "talvex.frontend.build_ptx_call" (PTX op
// text, [operand expressions]) -> [built call or None, reason]: it parses
// "ld.<sem>.<scope>.<space>.<type>", checks every part against the
// instruction's tables and builds the "vura.ptx.ld" call that the PTX
// decoder reads back, the operands first, then one string per modifier.
// Anything else comes back as a non-empty reason and no call.
#include <algorithm>
#include <string>
#include <vector>

#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
namespace build = testhost::build;

constexpr std::string_view kSemantics[] = {"weak", "relaxed", "acquire", "volatile"};
constexpr std::string_view kScopes[] = {"", "cta", "cluster", "gpu", "sys"};
constexpr std::string_view kSpaces[] = {"", "global", "shared", "shared::cta", "shared::cluster", "local"};
constexpr std::string_view kTypes[] = {"b8",  "u8",  "s8",  "b16", "u16", "s16", "b32", "u32",
                                       "s32", "f32", "b64", "u64", "s64", "f64", "b128"};

template <size_t N>
bool known(const std::string_view (&table)[N], std::string_view text) {
  return std::find(std::begin(table), std::end(table), text) != std::end(table);
}

std::vector<std::string> Parts(std::string_view text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

Any Answer(Any call, std::string reason) { return build::Array({std::move(call), Any::Str(std::move(reason))}); }

Any BuildPtxCall(Args args) {
  ffi_host::CheckArgCount(args, 2, "talvex.frontend.build_ptx_call");
  const std::string text(Arg(args, 0).as_str());
  Any operands = ObjectArg(args, 1, "ffi.Array");
  const std::vector<std::string> p = Parts(text);
  if (p.size() != 5 || p[0] != "ld") return Answer(Any(), "no PTX form spells `" + text + "`");
  if (!known(kSemantics, p[1])) return Answer(Any(), "ld has no semantic `" + p[1] + "`");
  if (!known(kScopes, p[2])) return Answer(Any(), "ld has no scope `" + p[2] + "`");
  if (!known(kSpaces, p[3])) return Answer(Any(), "ld has no state space `" + p[3] + "`");
  if (!known(kTypes, p[4])) return Answer(Any(), "ld has no type `" + p[4] + "`");
  if (ffi_host::ArraySize(operands.as_obj()) != 2) return Answer(Any(), "ld takes a destination and an address");
  std::vector<Any> call_args = {Any::FromView(ffi_host::ArrayAt(operands.as_obj(), 0)),
                                Any::FromView(ffi_host::ArrayAt(operands.as_obj(), 1))};
  // The "vura.ptx.ld" row's modifier slots: type space sem scope.
  for (const std::string& modifier : {p[4], p[3], p[1] == "weak" ? std::string() : p[1], p[2]}) {
    call_args.push_back(build::StringImm(modifier));
  }
  return Answer(build::Call("vura.ptx.ld", std::move(call_args), build::PrimType("void")), "");
}

}  // namespace

void RegisterPtxBuilder() { InstallHostFunctions({{"talvex.frontend.build_ptx_call", &BuildPtxCall}}); }

}  // namespace testhost
