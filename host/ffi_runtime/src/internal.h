// Internals shared by the stand-in runtime's translation units.
#ifndef TVM_FFI_RT_INTERNAL_H_
#define TVM_FFI_RT_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tvm_ffi_rt/c_api.h"
#include "tvm_ffi_rt/host.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace ffirt {

inline constexpr uint64_t kOneStrong = 1;
inline constexpr uint64_t kOneWeak = uint64_t{1} << 32;
inline constexpr uint64_t kLowMask = kOneWeak - 1;

// Hashing that looks up by string_view without making a string, and maps
// keyed by text that use it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// A block of `bytes` bytes, nullptr when there is no memory: from 128 KB a
// mapping of its own (the C library's allocator would map it itself and,
// freeing it, raise for the whole process the size it maps from, so that
// every thread's heap keeps more once idle), from 4 MB aligned to and
// advised onto 2 MB pages; given back by DropBlock with the same size.
void* TakeBlock(size_t bytes) noexcept;
void DropBlock(void* block, size_t bytes) noexcept;

inline std::atomic<uint64_t>& RefCount(TVMFFIObject* obj) {
  return *reinterpret_cast<std::atomic<uint64_t>*>(&obj->combined_ref_count);
}

// Every object this runtime makes is one malloc block: the C++ struct T
// (whose first member is the TVMFFIObject header) followed by `extra` bytes.
// Its release destroys T on the strong flag and frees the block on the weak
// flag, as the reference protocol expects; the deleter defers nested
// releases (ffi_host::ReleaseObject).
template <typename T>
void ReleaseBlock(void* self, int flags) {
  if (flags & kTVMFFIObjectDeleterFlagBitMaskStrong) static_cast<T*>(self)->~T();
  if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) std::free(self);
}
template <typename T>
void ObjectDeleter(void* self, int flags) {
  ffi_host::ReleaseObject(self, flags, &ReleaseBlock<T>);
}

void InitHeader(TVMFFIObject* header, int32_t type_index, void (*deleter)(void*, int));

// `zero_extra` false leaves the `extra` bytes for the caller to fill.
template <typename T>
T* NewObject(int32_t type_index, size_t extra = 0, bool zero_extra = true) {
  // malloc and memset rather than calloc: the C library's calloc bypasses
  // its per-thread cache of freed blocks, which makes building many small
  // objects (a JSON graph's nodes) slow down as the heap grows.
  void* mem = std::malloc(sizeof(T) + extra);
  if (mem == nullptr) throw std::bad_alloc();
  // Without this barrier the compiler fuses the two calls into calloc.
  asm volatile("" : : "r"(mem) : "memory");
  std::memset(mem, 0, sizeof(T) + (zero_extra ? extra : 0));
  T* obj = new (mem) T();
  InitHeader(reinterpret_cast<TVMFFIObject*>(obj), type_index, &ObjectDeleter<T>);
  return obj;
}

// ---- strings and bytes (also Bytes, same layout)
struct StrObj {
  TVMFFIObject header;
  const char* data;
  size_t size;
  // content follows inline, NUL-terminated
};
// A String or Bytes object with a copy of `text`.
TVMFFIObject* NewStrObject(int32_t type_index, std::string_view text);
// The same with the parts' concatenation, copied once.
TVMFFIObject* NewStrObject(int32_t type_index, std::initializer_list<std::string_view> parts);
// Text written straight into the block of the String object that will hold
// it, behind room for a prefix known only at the end (a JSON graph's root
// index): the block grows with realloc, which moves large blocks without
// copying them, and becomes the object at Finish, so a text of many
// megabytes is neither copied on growth nor copied once more at the end.
class StrObjectWriter {
 public:
  explicit StrObjectWriter(size_t prefix_room) : prefix_room_(prefix_room) {}
  StrObjectWriter(const StrObjectWriter&) = delete;
  StrObjectWriter& operator=(const StrObjectWriter&) = delete;
  ~StrObjectWriter() { std::free(mem_); }

  void Append(std::string_view text) {
    if (used_ + text.size() > capacity_) Grow(text.size());
    if (!text.empty()) std::memcpy(mem_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }

  // The String object (of `type_index`) holding `prefix` (at most the room
  // given), the text so far and `suffix`; the writer is then empty.
  TVMFFIObject* Finish(int32_t type_index, std::string_view prefix, std::string_view suffix);

 private:
  void Grow(size_t more);

  size_t prefix_room_;
  char* mem_ = nullptr;
  size_t used_ = 0;  // header and prefix room included once allocated
  size_t capacity_ = 0;
};

// Owned String/Bytes cell: small form for <= 7 bytes, else a heap object.
void MakeStringCell(int32_t small_index, int32_t object_index, std::string_view text,
                    TVMFFIAny* out);

// Any-hash and Any-equality of the container and serialisation protocols.
uint64_t AnyHash(const TVMFFIAny& v);
bool AnyEqual(const TVMFFIAny& a, const TVMFFIAny& b);
// True when `v` is an object that AnyEqual finds equal to itself alone (no
// string or bytes contents, no custom equality of its type).
bool EqualOnlyToItself(const TVMFFIAny& v);
uint64_t BytesHash(const char* data, size_t size);

// The start of an object's probes in the open-addressing tables kept by
// address (masked into the table): the object's 4 KB page hashed into the
// high bits, its offset in the page in 16-byte steps (object headers are
// larger) in the low ones. Objects made one after another sit side by side
// in memory, so a walk over them probes the table's cache lines in turn
// rather than at random.
inline constexpr unsigned kSpreadPageShift = 12;
inline constexpr unsigned kSpreadSlotShift = 4;
inline uint64_t MixBits(uint64_t bits) {
  bits ^= bits >> 33;
  bits *= 0xff51afd7ed558ccdULL;
  return bits ^ (bits >> 33);
}
inline uint64_t PageOrderedSpread(const void* address) {
  const uint64_t a = reinterpret_cast<uintptr_t>(address);
  const uint64_t in_page = (a >> kSpreadSlotShift) & ((uint64_t{1} << (kSpreadPageShift - kSpreadSlotShift)) - 1);
  return MixBits(a >> kSpreadPageShift) << (kSpreadPageShift - kSpreadSlotShift) | in_page;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a field of this static type holds its value inline (never an
// object): None, integers, bools, floats and data types.
inline bool IsInlineStaticType(int32_t index) {
  return index == kTVMFFINone || index == kTVMFFIInt || index == kTVMFFIBool || index == kTVMFFIFloat ||
         index == kTVMFFIDataType;
}

// The text of a byte array; none for a null array or null data.
inline std::string_view View(const TVMFFIByteArray* a) {
  return a == nullptr || a->data == nullptr ? std::string_view() : std::string_view(a->data, a->size);
}

// Releases what an owned cell holds and resets it to None.
inline void ReleaseCell(TVMFFIAny* cell) {
  if (cell->type_index >= kTVMFFIStaticObjectBegin && cell->v_obj != nullptr) {
    TVMFFIObjectDecRef(cell->v_obj);
  }
  std::memset(cell, 0, sizeof(TVMFFIAny));
}
// Owned copy of an owned cell.
inline void CopyOwnedCell(const TVMFFIAny& src, TVMFFIAny* dst) {
  *dst = src;
  if (src.type_index >= kTVMFFIStaticObjectBegin && src.v_obj != nullptr) {
    TVMFFIObjectIncRef(src.v_obj);
  }
}

// ---- errors
// Stores a new error of this kind and message in the thread's slot.
void SetError(std::string_view kind, std::string_view message);
// Creates an error object (owned) with an empty backtrace.
TVMFFIObject* NewError(std::string_view kind, std::string_view message,
                       std::string_view backtrace, TVMFFIObject* cause, TVMFFIObject* extra);

// Prints the message and raises a RuntimeError-free fatal stop. The stand-in
// never aborts on these paths: it records the message in the error slot and
// returns the documented failure value instead (see each call site).
void ReportFatal(std::string_view message);

// ---- type registry internals
struct TypeEntry;
TypeEntry* FindType(int32_t index);
// The type index registered for `key`, or -1.
int32_t LookupTypeKey(std::string_view key);

void SetTypeKeyHidden(std::string_view key, bool hidden);
std::vector<std::string> RegisteredTypeKeys();

// ---- global function registry internals
std::vector<std::string> ListGlobalNames();
bool RemoveGlobal(std::string_view name);
std::optional<std::string> GlobalMetadata(std::string_view name);
void SetGlobalFault(std::string_view name, std::string_view kind, std::string_view message);
bool ClearGlobalFault(std::string_view name);
// The MISSING sentinel of "ffi.GetInvalidObject" (borrowed, lives for the process).
TVMFFIObject* MissingSentinel();

// ---- registration of the runtime's global functions (one per translation
// unit, all called once when the runtime is first used).
void RegisterCoreGlobals();
void RegisterContainerGlobals();
void RegisterJsonGlobals();
void RegisterReflectionGlobals();
void RegisterTestingGlobals();
void RegisterSerializationGlobals();
void RegisterStructuralGlobals();
void RegisterReprGlobals();
// Makes sure the static type table and the global functions exist.
void EnsureInitialized();

}  // namespace ffirt

#endif  // TVM_FFI_RT_INTERNAL_H_
