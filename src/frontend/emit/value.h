// `RustValue`: an expression lowered into generated warp code, with what the
// code around it needs to know: its generated element type and whether it is
// the same for every lane of the warp, differs by lane (a `WarpValue`) or is a
// set of lanes (a `WarpMask`).
#ifndef TALVEX_FRONTEND_EMIT_VALUE_H_
#define TALVEX_FRONTEND_EMIT_VALUE_H_

#include <optional>
#include <string>

namespace frontend::emit {

struct RustValue {
  // A generated expression: a scalar of `rust_type` when lane-uniform, a
  // `WarpValue` over `rust_type` when varying, a `WarpMask` with `mask`.
  std::string code;
  // The element type ("bool", "i32", "u64", "f32", "PhysicalPtr", "F32x4"...);
  // "bool" for a mask.
  std::string rust_type;
  // On an "f32" standing for a storage-only float dtype already rounded to it.
  std::optional<std::string> storage_dtype;
  bool varying = false;
  bool mask = false;  // only together with `varying`
  // `code` must be bound by a `let` before it is used as an operand; split
  // helper calls snapshot such an argument before they branch.
  bool needs_statement = false;
  bool elected = false;  // derives from a warp election

  static RustValue new_(std::string code, std::string rust_type, bool varying) {
    RustValue value;
    value.code = std::move(code);
    value.rust_type = std::move(rust_type);
    value.varying = varying;
    return value;
  }

  bool operator==(const RustValue&) const = default;
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_VALUE_H_
