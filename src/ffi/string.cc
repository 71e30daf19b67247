/*
 * Builds string cells and reads them back as views. Text of up to seven bytes sits inside the cell
 * itself; longer text goes either to the runtime's string constructor or, through take, into a
 * block allocated here that keeps the caller's buffer. Both heap forms begin with header, data
 * pointer and size, so string_cell_view reads them the same way.
 */
#include "ffi/string.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ffi/error.h"

namespace tvm_ffi {
namespace {

constexpr size_t kMaxSmallString = 7;

// Heap string object: header, then data pointer and size.
struct StringObjectView {
  TVMFFIObject header;
  const char* data;
  size_t size;
};

// A string cell made from `text`: inline when short, else the runtime's
// string object.
TVMFFIAny make_string_cell(std::string_view text) {
  TVMFFIAny cell{};
  // Seven bytes stay inline and need no release; eight go to the runtime, which can fail and so
  // make this function throw.
  if (text.size() <= kMaxSmallString) {
    cell.type_index = kTVMFFISmallStr;
    cell.small_str_len = static_cast<uint32_t>(text.size());
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(cell.v_bytes, text.data(), text.size());
    return cell;
  }
  TVMFFIByteArray bytes{text.data(), text.size()};
  if (TVMFFIStringFromByteArray(&bytes, &cell) != 0) {
    throw Error::from_raised("TVMFFIStringFromByteArray");
  }
  return cell;
}

// A string object of the library's own: the runtime's header, data and
// size, then the text it points into.
template <class Text>
struct TakenStringObject {
  // Must stay first: the object pointer handed out is the header's address, and the deleter casts
  // it back to the whole block.
  StringObjectView view;
  Text text;
};

template <class Text>
void release_taken_string(void* self, int flags) {
  auto* obj = static_cast<TakenStringObject<Text>*>(self);
  // Swapping frees the characters yet leaves a constructed, empty Text, so the destructor in the
  // weak step, possibly much later, still has a valid object to destroy.
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) Text().swap(obj->text);
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) {
    obj->~TakenStringObject<Text>();
    std::free(self);
  }
}

template <class Text>
void delete_taken_string(void* self, int flags) {
  release_object(self, flags, &release_taken_string<Text>);
}

// The cell of a string object taking over `text` (longer than a small
// string).
template <class Text>
TVMFFIAny taken_cell(Text&& text) {
  void* block = std::malloc(sizeof(TakenStringObject<Text>));
  if (block == nullptr) throw std::bad_alloc();
  auto* obj = new (block) TakenStringObject<Text>{{}, std::move(text)};
  init_object_header(&obj->view.header, kTVMFFIStr, &delete_taken_string<Text>);
  // Read only after the move into the block: a short std::string may keep its characters inside
  // itself, so the source's pointer would not do.
  obj->view.data = obj->text.c_str();
  obj->view.size = obj->text.size();
  TVMFFIAny cell{};
  cell.type_index = kTVMFFIStr;
  cell.v_obj = &obj->view.header;
  return cell;
}

}  // namespace

String String::take(std::string&& text) {
  if (text.size() <= kMaxSmallString) return String(std::string_view(text));
  return String(Any::adopt(taken_cell(std::move(text))));
}

String String::take(support::LargeString&& text) {
  if (text.size() <= kMaxSmallString) return String(std::string_view(text));
  return String(Any::adopt(taken_cell(std::move(text))));
}

String::String() noexcept { value_ = Any::adopt(make_string_cell({})); }

String::String(std::string_view text) : value_(Any::adopt(make_string_cell(text))) {}

// For a small string the view points into `cell` itself, so it dies with that cell; for a heap
// string it lasts as long as the object.
std::optional<std::string_view> string_cell_view(const TVMFFIAny& cell) noexcept {
  if (cell.type_index == kTVMFFISmallStr) return std::string_view(cell.v_bytes, cell.small_str_len);
  if (cell.type_index != kTVMFFIStr) return std::nullopt;
  const auto* obj = reinterpret_cast<const StringObjectView*>(cell.v_obj);
  return std::string_view(obj->data, obj->size);
}

std::string_view String::view() const noexcept {
  return string_cell_view(value_.raw()).value_or(std::string_view());  // empty when moved from
}

AnyView::AnyView(const String& s) noexcept : AnyView(s.any()) {}

Any::Any(const String& s) noexcept : Any(s.any()) {}

Any::Any(String&& s) noexcept : Any(std::move(s.value_)) {}

Any::Any(std::string_view s) : Any(String(s)) {}

bool TypeTraits<String>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFISmallStr || v.type_index() == kTVMFFIStr;
}

String TypeTraits<String>::copy_from_any_view_after_check(AnyView v) noexcept {
  return String(Any(v));
}

// Converts only a raw C string, measured up to its terminating NUL; cells that already pass
// check_any_strict get nullopt here.
std::optional<String> TypeTraits<String>::try_cast_from_any_view(AnyView v) {
  if (v.type_index() == kTVMFFIRawStr) return String(std::string_view(v.raw().v_c_str));
  return std::nullopt;
}

}  // namespace tvm_ffi
