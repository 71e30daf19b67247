// TVM FFI string: a small string of up to 7 bytes held inline in the value
// cell, or a "ffi.String" object. Both forms read the same, at any length.
#ifndef TALVEX_FFI_STRING_H_
#define TALVEX_FFI_STRING_H_

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/any.h"
#include "support/large_block.h"

namespace tvm_ffi {

// The text of a string value cell (either form), or nullopt for a cell of
// any other kind. The view is valid while the cell's value lives.
std::optional<std::string_view> string_cell_view(const TVMFFIAny& cell) noexcept;

class String {
 public:
  String() noexcept;  // empty small string
  String(std::string_view text);
  String(const char* text) : String(std::string_view(text)) {}
  String(const std::string& text) : String(std::string_view(text)) {}
  // The string of `text` without a copy of it: a text longer than a small
  // string becomes a string object of the library's own that keeps the
  // moved buffer, so a large generated text is held once.
  static String take(std::string&& text);
  static String take(support::LargeString&& text);

  std::string_view view() const noexcept;
  // NUL-terminated in both forms.
  const char* c_str() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }
  // The value cell: a small string or a string object.
  const Any& any() const noexcept { return value_; }

  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  friend class Any;
  friend struct TypeTraits<String>;
  // `value` must hold a small string or a string object.
  explicit String(Any value) noexcept : value_(std::move(value)) {}

  Any value_;
};

// Accepts small strings and string objects, and copies a borrowed C string.
template <>
struct TypeTraits<String> {
  static std::string type_str() { return "ffi.String"; }
  static bool check_any_strict(AnyView v) noexcept;
  static String copy_from_any_view_after_check(AnyView v) noexcept;
  static std::optional<String> try_cast_from_any_view(AnyView v);
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_STRING_H_
