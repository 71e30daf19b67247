// Value cells: strings and bytes, view -> owned conversion, Any-hash and
// Any-equality, big integers.
#include <algorithm>

#include "internal.h"

namespace ffirt {

// Builds the string and bytes cells of the runtime, turns borrowed views into owned cells, and
// hashes and compares cells. Text of up to seven bytes sits inside the cell, and longer text goes
// into a heap object with its characters in the same allocation. AnyHash and AnyEqual treat both
// forms alike, so equal text matches however it is stored. For other objects they consult the
// __any_hash__ and __any_equal__ columns of the type registry and otherwise go by the cell's own
// bits.
TVMFFIObject* NewStrObject(int32_t type_index, std::string_view text) { return NewStrObject(type_index, {text}); }

TVMFFIObject* NewStrObject(int32_t type_index, std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  // The extra byte is for the closing NUL, which size does not count. The characters follow
  // directly after the StrObj.
  auto* obj = NewObject<StrObj>(type_index, size + 1, false);
  char* content = reinterpret_cast<char*>(obj + 1);
  obj->data = content;
  obj->size = size;
  for (std::string_view part : parts) {
    if (!part.empty()) std::memcpy(content, part.data(), part.size());
    content += part.size();
  }
  *content = '\0';
  return &obj->header;
}

// The buffer is laid out as StrObj, prefix room, text, NUL, with used_ counted from its start.
// Capacity at least doubles: with capacity_ at 4095 and 10000 bytes needed, it goes through 8190
// to 16380 and stores 16379. If realloc fails, mem_ still holds the old block.
void StrObjectWriter::Grow(size_t more) {
  const size_t start = sizeof(StrObj) + prefix_room_;
  const size_t needed = std::max(used_, start) + more + 1;  // and the closing NUL
  size_t capacity = std::max<size_t>(capacity_ * 2, 4096);
  while (capacity < needed) capacity *= 2;
  void* mem = std::realloc(mem_, capacity);
  if (mem == nullptr) throw std::bad_alloc();
  mem_ = static_cast<char*>(mem);
  capacity_ = capacity - 1;  // the NUL always fits
  used_ = std::max(used_, start);
}

// Turns the buffer into the object in place, without copying the text. The prefix is only known
// now, so it is written right-aligned into its room: with room 8 and a 3-byte prefix, the text
// starts 5 bytes into the room. Readers must therefore go through data and not assume that the
// characters begin right after the header.
TVMFFIObject* StrObjectWriter::Finish(int32_t type_index, std::string_view prefix, std::string_view suffix) {
  if (prefix.size() > prefix_room_) throw ffi_host::Error("InternalError", "string prefix exceeds its room");
  Append(suffix);
  if (mem_ == nullptr) Grow(0);
  char* text = mem_ + sizeof(StrObj) + prefix_room_ - prefix.size();
  std::memcpy(text, prefix.data(), prefix.size());
  mem_[used_] = '\0';
  auto* obj = new (mem_) StrObj();
  InitHeader(&obj->header, type_index, &ObjectDeleter<StrObj>);
  obj->data = text;
  obj->size = static_cast<size_t>(mem_ + used_ - text);
  // The object now owns the block, so the writer must forget it.
  mem_ = nullptr;
  used_ = capacity_ = 0;
  return &obj->header;
}

// Seven bytes such as "abcdefg" stay inline; an eighth moves the text to the heap. The cell is
// zeroed first because AnyHash reads all eight payload bytes and AnyEqual compares whole cells, so
// stray bytes would tell equal strings apart. The old content of out is not released, and text
// must not point into out.
void MakeStringCell(int32_t small_index, int32_t object_index, std::string_view text,
                    TVMFFIAny* out) {
  std::memset(out, 0, sizeof(TVMFFIAny));
  if (text.size() <= 7) {
    out->type_index = small_index;
    out->small_str_len = static_cast<uint32_t>(text.size());
    if (!text.empty()) std::memcpy(out->v_bytes, text.data(), text.size());
  } else {
    out->type_index = object_index;
    out->v_obj = NewStrObject(object_index, text);
  }
}

// Reads eight bytes at a time in the host's byte order; the product wraps modulo 2^64 before the
// remainder is taken. Empty input gives 0.
uint64_t BytesHash(const char* data, size_t size) {
  constexpr uint64_t kMul = 1099511628211ULL;
  constexpr uint64_t kMod = 2147483647ULL;
  uint64_t r = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    r = (r * kMul + chunk) % kMod;
  }
  if (i < size) {
    // The tail is padded with zeros, which makes a text of up to seven bytes hash like its inline
    // payload. "a" and "a\0" share a hash, and AnyEqual tells them apart by length.
    uint64_t chunk = 0;
    std::memcpy(&chunk, data + i, size - i);
    r = (r * kMul + chunk) % kMod;
  }
  return r;
}

namespace {

// Depends on the order of its arguments. Combine(1, 0) is 1 ^ (0x9e3779b9 + 64 + 0), which is
// 0x9e3779f8.
uint64_t Combine(uint64_t key, uint64_t value) {
  return key ^ (value + 0x9e3779b9ULL + (key << 6) + (key >> 2));
}

std::string_view HeapView(const TVMFFIAny& v) {
  auto* s = reinterpret_cast<const StrObj*>(v.v_obj);
  return {s->data, s->size};
}

const TVMFFITypeAttrColumn* Column(const char* name) {
  TVMFFIByteArray key{name, std::strlen(name)};
  return TVMFFIGetTypeAttrColumn(&key);
}

// Entry of a custom hash/equality column for this type, or nullptr. Both
// columns exist from start-up and their pointers are stable.
const TVMFFIAny* CustomEntry(const TVMFFITypeAttrColumn* col, int32_t type_index) {
  if (col == nullptr) return nullptr;
  // Widened to 64 bits so the subtraction cannot overflow.
  int64_t at = int64_t{type_index} - col->begin_index;
  if (at < 0 || at >= col->size) return nullptr;
  const TVMFFIAny* entry = &col->data[at];
  return entry->type_index == kTVMFFINone ? nullptr : entry;
}

const TVMFFITypeAttrColumn* HashColumn() {
  // Looked up once and then kept, including a nullptr, so the column has to exist before the first
  // hash.
  static const TVMFFITypeAttrColumn* col = Column("__any_hash__");
  return col;
}

const TVMFFITypeAttrColumn* EqualColumn() {
  static const TVMFFITypeAttrColumn* col = Column("__any_equal__");
  return col;
}

}  // namespace

// Cells that AnyEqual calls equal must hash alike. A type with a custom equality therefore needs a
// matching custom hash; otherwise its objects hash by address, and equal ones would differ.
uint64_t AnyHash(const TVMFFIAny& v) {
  switch (v.type_index) {
    case kTVMFFISmallStr:
      // Uses the heap type's index and the value BytesHash gives for the same bytes, so both
      // storage forms get one hash.
      return Combine(kTVMFFIStr, v.v_uint64 % 2147483647ULL);
    case kTVMFFISmallBytes:
      return Combine(kTVMFFIBytes, v.v_uint64 % 2147483647ULL);
    case kTVMFFIStr:
    case kTVMFFIBytes: {
      auto s = HeapView(v);
      return Combine(static_cast<uint64_t>(v.type_index), BytesHash(s.data(), s.size()));
    }
    default:
      break;
  }
  if (v.type_index >= kTVMFFIStaticObjectBegin) {
    if (const TVMFFIAny* entry = CustomEntry(HashColumn(), v.type_index)) {
      int64_t custom = 0;
      if (entry->type_index == kTVMFFIOpaquePtr) {
        // The entry is a C function over a C++ Any, whose layout is the cell.
        auto fn = reinterpret_cast<int64_t (*)(const TVMFFIAny&)>(entry->v_ptr);
        custom = fn(v);
      } else if (entry->type_index == kTVMFFIFunction) {
        TVMFFIAny arg = v;
        TVMFFIAny result{};
        if (TVMFFIFunctionCall(entry->v_obj, &arg, 1, &result) == 0 &&
            result.type_index == kTVMFFIInt) {
          custom = result.v_int64;
        } else {
          // A result that is not an integer may own an object, so it is released; the custom part
          // then stays 0.
          ReleaseCell(&result);
        }
      }
      return Combine(static_cast<uint64_t>(v.type_index), static_cast<uint64_t>(custom));
    }
  }
  return Combine(static_cast<uint64_t>(v.type_index), v.v_uint64);
}

// True for objects compared by address. Strings and bytes compare by content, and a type with an
// __any_equal__ entry decides for itself.
bool EqualOnlyToItself(const TVMFFIAny& v) {
  return v.type_index >= kTVMFFIStaticObjectBegin && v.type_index != kTVMFFIStr &&
         v.type_index != kTVMFFIBytes && CustomEntry(EqualColumn(), v.type_index) == nullptr;
}

bool AnyEqual(const TVMFFIAny& a, const TVMFFIAny& b) {
  // Identical cells are equal without asking a custom function. Floats also go by bits: a NaN
  // equals the same NaN, while 0.0 and -0.0 differ.
  if (std::memcmp(&a, &b, sizeof(TVMFFIAny)) == 0) return true;
  auto is_str = [](int32_t t) { return t == kTVMFFISmallStr || t == kTVMFFIStr; };
  auto is_bytes = [](int32_t t) { return t == kTVMFFISmallBytes || t == kTVMFFIBytes; };
  auto view = [](const TVMFFIAny& v) -> std::string_view {
    if (v.type_index == kTVMFFISmallStr || v.type_index == kTVMFFISmallBytes) {
      return {v.v_bytes, v.small_str_len};
    }
    return HeapView(v);
  };
  if (a.type_index == b.type_index) {
    if (a.type_index == kTVMFFIStr || a.type_index == kTVMFFIBytes) return view(a) == view(b);
    if (a.type_index >= kTVMFFIStaticObjectBegin) {
      if (const TVMFFIAny* entry = CustomEntry(EqualColumn(), a.type_index)) {
        if (entry->type_index == kTVMFFIOpaquePtr) {
          auto fn = reinterpret_cast<bool (*)(const TVMFFIAny&, const TVMFFIAny&)>(entry->v_ptr);
          return fn(a, b);
        }
        if (entry->type_index == kTVMFFIFunction) {
          // The arguments are borrowed copies without a new reference, so they are not released. A
          // failed call counts as unequal.
          TVMFFIAny args[2] = {a, b};
          TVMFFIAny result{};
          if (TVMFFIFunctionCall(entry->v_obj, args, 2, &result) != 0) return false;
          bool eq = (result.type_index == kTVMFFIBool || result.type_index == kTVMFFIInt) &&
                    result.v_int64 != 0;
          ReleaseCell(&result);
          return eq;
        }
      }
    }
    return false;
  }
  if ((is_str(a.type_index) && is_str(b.type_index)) ||
      (is_bytes(a.type_index) && is_bytes(b.type_index))) {
    return view(a) == view(b);
  }
  return false;
}

}  // namespace ffirt

using namespace ffirt;

extern "C" {

// Overwrites out without releasing what it held. Plain values and raw pointers are copied as they
// are, so a pointer's target stays borrowed.
int TVMFFIAnyViewToOwnedAny(const TVMFFIAny* any_view, TVMFFIAny* out) {
  const TVMFFIAny v = *any_view;
  switch (v.type_index) {
    case kTVMFFIRawStr: {
      MakeStringCell(kTVMFFISmallStr, kTVMFFIStr, v.v_c_str, out);
      return 0;
    }
    case kTVMFFIByteArrayPtr: {
      auto* arr = static_cast<const TVMFFIByteArray*>(v.v_ptr);
      MakeStringCell(kTVMFFISmallBytes, kTVMFFIBytes, {arr->data, arr->size}, out);
      return 0;
    }
    // Takes over the caller's reference instead of adding one, and empties the slot so that the
    // reference cannot be handed out twice. A second conversion of the same slot fails and leaves
    // out untouched.
    case kTVMFFIObjectRValueRef: {
      auto** slot = static_cast<TVMFFIObject**>(v.v_ptr);
      if (*slot == nullptr) {
        SetError("RuntimeError", "RValueRef already moved");
        return -1;
      }
      std::memset(out, 0, sizeof(TVMFFIAny));
      out->type_index = (*slot)->type_index;
      out->v_obj = *slot;
      *slot = nullptr;
      return 0;
    }
    default:
      *out = v;
      // A copied object cell needs its own reference, unless it holds null.
      if (v.type_index >= kTVMFFIStaticObjectBegin && v.v_obj != nullptr) {
        TVMFFIObjectIncRef(v.v_obj);
      }
      return 0;
  }
}

int TVMFFIStringFromByteArray(const TVMFFIByteArray* input, TVMFFIAny* out) {
  MakeStringCell(kTVMFFISmallStr, kTVMFFIStr, {input->data, input->size}, out);
  return 0;
}

int TVMFFIBytesFromByteArray(const TVMFFIByteArray* input, TVMFFIAny* out) {
  MakeStringCell(kTVMFFISmallBytes, kTVMFFIBytes, {input->data, input->size}, out);
  return 0;
}

}  // extern "C"
