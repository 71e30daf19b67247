// The declared type of a node field, which its setter enforces: a value
// kind ("int", "ffi.String"), an object kind given by its type key (objects
// of derived kinds included), "Any", or a composition of these:
// "Array<T>", "Map<K, V>", "Optional<T>" and "Variant<T1, T2, ...>".
//
// A type is parsed once at registration from the text the node rows give,
// its type keys are resolved once the kinds they name are registered, and each
// check costs a type-index compare per value (plus a walk over the items of
// a typed array or map).
#ifndef TALVEX_TESTHOST_FIELD_TYPES_H_
#define TALVEX_TESTHOST_FIELD_TYPES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/c_api.h"

namespace testhost {

class DeclaredType {
 public:
  enum class Form : uint8_t { kAny, kValue, kObject, kArray, kMap, kOptional, kVariant };

  // Throws an InternalError on text that is no type.
  static std::unique_ptr<DeclaredType> Parse(std::string_view text);
  ~DeclaredType();

  // Finds the type index of every type key; false while some key is not
  // registered yet (an unresolved kind accepts no object), with that key in
  // `missing`.
  bool Resolve(std::string* missing);
  // Notes, for every type index up to `last_index`, whether it is of each
  // kind this type names, so that checking an object of a kind registered
  // by then takes one look-up instead of a question to the runtime (whose
  // type table is behind a lock). Kinds registered later are still asked.
  void CacheSubkinds(int32_t last_index);

  bool Accepts(const TVMFFIAny& value) const;
  // For a value that Accepts refuses: the refused kind, and where it sits
  // when that is inside a container, e.g. "`ffi.String` as element 1".
  std::string Refusal(const TVMFFIAny& value) const;

  Form form() const { return form_; }
  // The type as the rows write it, e.g. "Array<ir.Var>".
  const std::string& text() const { return text_; }
  // The type schema of the field metadata, e.g.
  // {"type":"ffi.Array","args":[{"type":"ir.Var"}]}.
  std::string Schema() const;

 private:
  DeclaredType(Form form, std::string text) : form_(form), text_(std::move(text)) {}
  static std::unique_ptr<DeclaredType> ParseAt(std::string_view text, size_t& at);
  bool AcceptsObject(int32_t type_index) const;
  // Where inside `value` the refused kind sits ("" when it is `value`
  // itself), and that kind.
  void Locate(const TVMFFIAny& value, std::string& where, std::string& kind) const;

  Form form_;
  std::string text_;
  std::vector<int32_t> value_indices_;  // kValue: the type indices accepted
  int32_t index_ = -1;                  // kObject: resolved by Resolve
  int32_t depth_ = 0;                   // kObject: the kind's depth
  std::vector<uint8_t> subkinds_;       // kObject: entry i: is index_ + 1 + i of the kind?
  std::vector<std::unique_ptr<DeclaredType>> args_;
};

}  // namespace testhost

#endif  // TALVEX_TESTHOST_FIELD_TYPES_H_
