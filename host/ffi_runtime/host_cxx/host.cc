// Host-side C++ view of TVM FFI values, over the C ABI only.
#include "tvm_ffi_rt/host.h"

#include <cstring>
#include <memory>

namespace ffi_host {
namespace {

TVMFFIByteArray Bytes(std::string_view s) { return {s.data(), s.size()}; }

// A null data pointer becomes an empty view, so the result can be assigned to a std::string
// whatever the size field holds.
std::string_view ErrView(const TVMFFIByteArray& a) {
  return a.data == nullptr ? std::string_view() : std::string_view(a.data, a.size);
}

// The error cell starts right after the object header, which is 24 bytes: 8 for the count, 4 for
// the type index, 4 of padding and 8 for the deleter.
const TVMFFIErrorCell* ErrCell(TVMFFIObject* err) {
  return reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<char*>(err) + 24);
}

[[noreturn]] void TypeError(const TVMFFIAny& v, std::string_view expected) {
  throw Error("TypeError", "Cannot convert from type `" + TypeName(v) + "` to `" +
                               std::string(expected) + "`");
}

}  // namespace

// ---------------------------------------------------------------- Error
Error::Error(std::string kind, std::string message)
    : kind_(std::move(kind)), message_(std::move(message)) {}

// Takes over the caller's reference, so there is no IncRef here and the destructor gives it back.
// Kind and message are copied into strings, which keeps them readable without going through the
// object.
Error::Error(TVMFFIObject* error_object) : object_(error_object) {
  const TVMFFIErrorCell* cell = ErrCell(error_object);
  kind_.assign(ErrView(cell->kind));
  message_.assign(ErrView(cell->message));
}

// Each copy holds its own reference, matching the DecRef in the destructor. Exceptions may be
// copied while they are thrown, so a missing IncRef here would release the object too often.
Error::Error(const Error& other)
    : std::exception(other), kind_(other.kind_), message_(other.message_), object_(other.object_) {
  if (object_ != nullptr) TVMFFIObjectIncRef(object_);
}

Error::~Error() {
  if (object_ != nullptr) TVMFFIObjectDecRef(object_);
}

// An Error built from strings gets its runtime object on the first call and caches it, so later
// calls return the same one. The pointer stays owned by this Error; a caller that keeps it longer
// must take its own reference.
TVMFFIObject* Error::object() const {
  if (object_ == nullptr) {
    TVMFFIByteArray kind = Bytes(kind_), message = Bytes(message_), bt = Bytes("");
    TVMFFIObjectHandle out = nullptr;
    if (TVMFFIErrorCreate(&kind, &message, &bt, &out) != 0) throw std::bad_alloc();
    object_ = static_cast<TVMFFIObject*>(out);
  }
  return object_;
}

void ThrowRaised() {
  TVMFFIObjectHandle err = nullptr;
  // Moving the error out hands its reference to this function, which passes it on to the Error
  // constructor below. A null result still has to become an exception, since callers rely on this
  // function not returning.
  TVMFFIErrorMoveFromRaised(&err);
  if (err == nullptr) throw Error("RuntimeError", "a call failed without raising an error");
  throw Error(static_cast<TVMFFIObject*>(err));
}

void SetRaised(const Error& e) { TVMFFIErrorSetRaised(e.object()); }

// Must be called from inside a catch handler: the bare throw re-raises the exception being
// handled, and with none active it ends the process. The Error handler has to come before
// std::exception, its base class, or the original kind would be replaced by InternalError. The
// result -1 lets a C callback return this call directly.
int RaiseCurrentException() noexcept {
  try {
    throw;
  } catch (const Error& e) {
    SetRaised(e);
  } catch (const std::exception& e) {
    TVMFFIErrorSetRaisedFromCStr("InternalError", e.what());
  } catch (...) {
    TVMFFIErrorSetRaisedFromCStr("InternalError", "unknown C++ exception");
  }
  return -1;
}

// ---------------------------------------------------------------- ObjPtr
ObjPtr ObjPtr::Borrow(TVMFFIObject* p) {
  // The caller keeps its own reference; this adds the one that the new ObjPtr will drop in its
  // destructor.
  if (p != nullptr) TVMFFIObjectIncRef(p);
  return ObjPtr(p);
}

ObjPtr::ObjPtr(const ObjPtr& o) : p_(o.p_) {
  if (p_ != nullptr) TVMFFIObjectIncRef(p_);
}

ObjPtr::~ObjPtr() {
  if (p_ != nullptr) TVMFFIObjectDecRef(p_);
}

// The cast keeps the low 32 bits of the combined counter, so a stored value of 0x0000000100000002
// gives 2. The pointer must not be null. The relaxed load gives a snapshot that other threads may
// change at once.
uint32_t ObjPtr::use_count() const {
  return static_cast<uint32_t>(__atomic_load_n(&p_->combined_ref_count, __ATOMIC_RELAXED));
}

// ---------------------------------------------------------------- Any
void Any::Clear() { std::memset(&cell_, 0, sizeof(cell_)); }

Any::Any(const Any& o) : cell_(o.cell_) {
  if (is_object() && cell_.v_obj != nullptr) TVMFFIObjectIncRef(cell_.v_obj);
}

// The cell is copied bit for bit and the source reset to None, so the reference changes hands
// without touching the count.
Any::Any(Any&& o) noexcept : cell_(o.cell_) { o.Clear(); }

Any& Any::operator=(const Any& o) {
  // The new reference is taken before the old one is dropped, which keeps self-assignment correct.
  // After the swap, the old value is released as the local copy goes out of scope.
  Any copy(o);
  std::swap(cell_, copy.cell_);
  return *this;
}

Any& Any::operator=(Any&& o) noexcept {
  // The previous value moves into the source and lives until that object is destroyed or assigned
  // again.
  std::swap(cell_, o.cell_);
  return *this;
}

Any::~Any() {
  if (is_object() && cell_.v_obj != nullptr) TVMFFIObjectDecRef(cell_.v_obj);
}

Any Any::Int(int64_t v) {
  Any a;
  a.cell_.type_index = kTVMFFIInt;
  a.cell_.v_int64 = v;
  return a;
}

Any Any::Bool(bool v) {
  Any a;
  a.cell_.type_index = kTVMFFIBool;
  a.cell_.v_int64 = v ? 1 : 0;
  return a;
}

Any Any::Float(double v) {
  Any a;
  a.cell_.type_index = kTVMFFIFloat;
  a.cell_.v_float64 = v;
  return a;
}

Any Any::Str(std::string_view s) {
  Any a;
  // The namespace is spelled out because the member function Any::Bytes would otherwise hide the
  // free helper.
  TVMFFIByteArray b = ffi_host::Bytes(s);
  Check(TVMFFIStringFromByteArray(&b, &a.cell_));
  return a;
}

Any Any::Bytes(std::string_view s) {
  Any a;
  TVMFFIByteArray b = ffi_host::Bytes(s);
  Check(TVMFFIBytesFromByteArray(&b, &a.cell_));
  return a;
}

Any Any::DType(DLDataType t) {
  Any a;
  a.cell_.type_index = kTVMFFIDataType;
  a.cell_.v_dtype = t;
  return a;
}

Any Any::DType(std::string_view text) {
  DLDataType t{};
  TVMFFIByteArray b = ffi_host::Bytes(text);
  Check(TVMFFIDataTypeFromString(&b, &t));
  return DType(t);
}

Any Any::Device(int32_t type, int32_t id) {
  Any a;
  a.cell_.type_index = kTVMFFIDevice;
  a.cell_.v_device = DLDevice{type, id};
  return a;
}

Any Any::OpaquePtr(void* p) {
  Any a;
  a.cell_.type_index = kTVMFFIOpaquePtr;
  a.cell_.v_ptr = p;
  return a;
}

Any Any::Object(ObjPtr p) {
  Any a;
  if (p) {
    // The type index is read before release() empties the pointer. The reference then belongs to
    // the cell. A null pointer skips this branch and yields None rather than an object cell
    // holding null.
    a.cell_.type_index = p.type_index();
    a.cell_.v_obj = p.release();
  }
  return a;
}

Any Any::FromView(const TVMFFIAny& view) {
  Any a;
  // Used for borrowed cells that must outlive their source: the runtime writes an owned value into
  // the new Any, whose destructor releases it.
  Check(TVMFFIAnyViewToOwnedAny(&view, &a.cell_));
  return a;
}

Any Any::Adopt(const TVMFFIAny& owned) {
  Any a;
  // No IncRef: the caller's reference becomes this Any's, so the caller must not release the cell
  // afterwards.
  a.cell_ = owned;
  return a;
}

TVMFFIAny Any::Release() {
  TVMFFIAny out = cell_;
  // Clearing without a DecRef leaves the reference with the returned cell, and the caller now has
  // to release it. Without the reset, the destructor would drop it a second time.
  Clear();
  return out;
}

bool Any::is_string() const {
  // A string has two representations, one held in the cell itself and one on the heap, so both
  // indices must be tested.
  return cell_.type_index == kTVMFFISmallStr || cell_.type_index == kTVMFFIStr;
}

bool Any::is_bytes() const {
  return cell_.type_index == kTVMFFISmallBytes || cell_.type_index == kTVMFFIBytes;
}

bool Any::is_instance(int32_t type_index) const {
  return is_object() && IsInstance(cell_.type_index, type_index);
}

int64_t Any::as_int() const {
  // Bool cells store 0 or 1 in the same 64-bit member, so they read as integers. Floats are
  // rejected, not truncated.
  if (cell_.type_index == kTVMFFIInt || cell_.type_index == kTVMFFIBool) return cell_.v_int64;
  TypeError(cell_, "int");
}

bool Any::as_bool() const {
  if (cell_.type_index == kTVMFFIInt || cell_.type_index == kTVMFFIBool) return cell_.v_int64 != 0;
  TypeError(cell_, "bool");
}

double Any::as_float() const {
  if (cell_.type_index == kTVMFFIFloat) return cell_.v_float64;
  if (cell_.type_index == kTVMFFIInt || cell_.type_index == kTVMFFIBool) {
    return static_cast<double>(cell_.v_int64);
  }
  TypeError(cell_, "float");
}

// The view borrows from this Any: a small string's characters lie inside the cell itself, so the
// view must not outlive the Any or be used after it is moved or assigned.
std::string_view Any::as_str() const {
  auto v = StringView(cell_);
  if (!v) TypeError(cell_, "ffi.String");
  return *v;
}

DLDataType Any::as_dtype() const {
  if (cell_.type_index == kTVMFFIDataType) return cell_.v_dtype;
  // Text is accepted in place of a dtype cell and parsed by the runtime; text it cannot parse
  // surfaces as the runtime's own error.
  if (auto s = StringView(cell_)) {
    DLDataType t{};
    TVMFFIByteArray b = ffi_host::Bytes(*s);
    Check(TVMFFIDataTypeFromString(&b, &t));
    return t;
  }
  TypeError(cell_, "DataType");
}

TVMFFIObject* Any::as_obj() const {
  // None maps to a null pointer, the reverse of Any::Object, while other non-object values throw.
  // The returned pointer is borrowed.
  if (cell_.type_index == kTVMFFINone) return nullptr;
  if (!is_object()) TypeError(cell_, "ffi.Object");
  return cell_.v_obj;
}

ObjPtr Any::as_objptr() const { return ObjPtr::Borrow(as_obj()); }

// ---------------------------------------------------------------- types
std::string TypeName(int32_t type_index) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  if (info == nullptr) return "<unknown type index " + std::to_string(type_index) + ">";
  return std::string(info->type_key.data, info->type_key.size);
}

// Small strings and bytes have type indices of their own, 11 and 12, but are reported under the
// names of the heap forms so that messages don't expose the storage choice.
std::string TypeName(const TVMFFIAny& v) {
  switch (v.type_index) {
    case kTVMFFISmallStr:
      return "ffi.String";
    case kTVMFFISmallBytes:
      return "ffi.Bytes";
    default:
      return TypeName(v.type_index);
  }
}

int32_t TypeIndexOf(std::string_view key) {
  TVMFFIByteArray b = Bytes(key);
  int32_t index = -1;
  Check(TVMFFITypeKeyToIndex(&b, &index));
  return index;
}

bool IsInstance(int32_t candidate, int32_t target) {
  if (candidate == target) return true;
  // A parent has a smaller type index than its descendants because it must be registered first, so
  // a smaller candidate cannot derive from the target and the lookup is skipped.
  if (candidate < target) return false;
  // The target is an ancestor when it is one of the few the candidate
  // lists (at the index of its own depth), so its own entry is not needed.
  const TVMFFITypeInfo* c = TVMFFIGetTypeInfo(candidate);
  if (c == nullptr) return false;
  for (int32_t d = 0; d < c->type_depth; ++d) {
    if (c->type_ancestors[d]->type_index == target) return true;
  }
  return false;
}

namespace {

// Searches the type's own fields first, then its parents from nearest to root, so a field
// redeclared in a derived type hides the inherited one. The direct parent is the last ancestor:
// for type_depth 2 it is type_ancestors[1], and that type's own parent is found at index 0.
const TVMFFIFieldInfo* FindField(const TVMFFITypeInfo* info, std::string_view name) {
  for (const TVMFFITypeInfo* t = info; t != nullptr;
       t = t->type_depth > 0 ? t->type_ancestors[t->type_depth - 1] : nullptr) {
    for (int32_t i = 0; i < t->num_fields; ++i) {
      if (std::string_view(t->fields[i].name.data, t->fields[i].name.size) == name) {
        return &t->fields[i];
      }
    }
  }
  return nullptr;
}

}  // namespace

const TVMFFIFieldInfo& RequireField(const Any& object, std::string_view name) {
  // Non-objects and null objects end up with a null info and take the same AttributeError path as
  // an unknown name. Callers may therefore dereference the object once this function has returned.
  TVMFFIObject* obj = object.is_object() ? object.as_obj() : nullptr;
  const TVMFFITypeInfo* info = obj == nullptr ? nullptr : TVMFFIGetTypeInfo(obj->type_index);
  const TVMFFIFieldInfo* f = info == nullptr ? nullptr : FindField(info, name);
  if (f == nullptr) {
    throw Error("AttributeError", "`" + TypeName(object.raw()) + "` has no field `" +
                                      std::string(name) + "`");
  }
  return *f;
}

Any GetField(const Any& object, std::string_view name) {
  const TVMFFIFieldInfo& f = RequireField(object, name);
  TVMFFIAny out{};
  // The getter receives the address of the field, not of the object. It fills an owned cell, so
  // the result is adopted without another IncRef.
  Check(f.getter(reinterpret_cast<char*>(object.as_obj()) + f.offset, &out));
  return Any::Adopt(out);
}

// Returns a borrowed view whose owner depends on the form: the cell for small strings, the object
// for heap strings, the caller's memory for raw pointers. Bytes are accepted as well as strings;
// other types give nullopt.
std::optional<std::string_view> StringView(const TVMFFIAny& v) {
  switch (v.type_index) {
    case kTVMFFISmallStr:
    case kTVMFFISmallBytes:
      return std::string_view(v.v_bytes, v.small_str_len);
    case kTVMFFIStr:
    case kTVMFFIBytes: {
      const char* base = reinterpret_cast<const char*>(v.v_obj);
      const char* data;
      size_t size;
      // A heap string keeps its data pointer and size directly after the 24-byte object header, at
      // offsets 24 and 32.
      std::memcpy(&data, base + 24, sizeof(data));
      std::memcpy(&size, base + 32, sizeof(size));
      return std::string_view(data, size);
    }
    case kTVMFFIRawStr:
      return std::string_view(v.v_c_str);
    case kTVMFFIByteArrayPtr: {
      auto* arr = static_cast<const TVMFFIByteArray*>(v.v_ptr);
      return std::string_view(arr->data, arr->size);
    }
    default:
      return std::nullopt;
  }
}

std::string_view CellString(const TVMFFIAny& v) {
  auto s = StringView(v);
  return s ? *s : std::string_view();
}

// ---------------------------------------------------------------- functions
namespace {

int CallBody(void* self, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result) {
  auto* body = static_cast<Body*>(self);
  return Guard([&] {
    // The result is released into the output cell after the body has returned, so a body that
    // throws leaves that cell untouched.
    Any out = (*body)(Args(args, static_cast<size_t>(num_args)));
    *result = out.Release();
  });
}

void DeleteBody(void* self) { delete static_cast<Body*>(self); }

}  // namespace

ObjPtr MakeFunction(Body body) {
  auto* heap = new Body(std::move(body));
  TVMFFIObjectHandle out = nullptr;
  // On success the function object owns the heap Body and frees it through DeleteBody. On failure
  // nothing has taken it, so it is deleted here before the error is thrown.
  if (TVMFFIFunctionCreate(heap, &CallBody, &DeleteBody, &out) != 0) {
    delete heap;
    ThrowRaised();
  }
  return ObjPtr::Adopt(static_cast<TVMFFIObject*>(out));
}

Any Call(TVMFFIObject* func, std::span<const Any> args) {
  // The argument cells, on the stack for the usual few arguments.
  constexpr size_t kInline = 8;
  TVMFFIAny inline_cells[kInline];
  std::vector<TVMFFIAny> heap_cells;
  TVMFFIAny* cells = inline_cells;
  if (args.size() > kInline) {
    heap_cells.resize(args.size());
    cells = heap_cells.data();
  }
  // The cells are copied without IncRef: the arguments are lent for the call, and the caller's
  // span keeps them alive until it returns. Eight arguments fit on the stack; a ninth moves all of
  // them to the vector.
  for (size_t i = 0; i < args.size(); ++i) cells[i] = args[i].raw();
  TVMFFIAny result{};
  Check(TVMFFIFunctionCall(func, cells, static_cast<int32_t>(args.size()), &result));
  return Any::Adopt(result);
}

Any Call(TVMFFIObject* func, std::initializer_list<Any> args) {
  return Call(func, std::span<const Any>(args.begin(), args.size()));
}

ObjPtr GetGlobal(std::string_view name) {
  TVMFFIByteArray b = Bytes(name);
  TVMFFIObjectHandle out = nullptr;
  Check(TVMFFIFunctionGetGlobal(&b, &out));
  return ObjPtr::Adopt(static_cast<TVMFFIObject*>(out));
}

Any CallGlobal(std::string_view name, std::span<const Any> args) {
  ObjPtr f = GetGlobal(name);
  // GetGlobal reports an unknown name as a null pointer, so the check is needed before the call.
  // Holding f keeps the function alive while it runs, even if the name is re-registered meanwhile.
  if (!f) throw Error("RuntimeError", "Function " + std::string(name) + " not found");
  return Call(f.get(), args);
}

Any CallGlobal(std::string_view name, std::initializer_list<Any> args) {
  return CallGlobal(name, std::span<const Any>(args.begin(), args.size()));
}

void RegisterGlobal(std::string_view name, Body body, bool allow_override) {
  ObjPtr f = MakeFunction(std::move(body));
  TVMFFIByteArray b = Bytes(name);
  Check(TVMFFIFunctionSetGlobal(&b, f.get(), allow_override ? 1 : 0));
}

void CheckArgCount(Args args, size_t expected, std::string_view fn_name) {
  if (args.size() != expected) {
    throw Error("TypeError", "Mismatched number of arguments when calling: `" +
                                 std::string(fn_name) + "`. Expected " +
                                 std::to_string(expected) + " but got " +
                                 std::to_string(args.size()) + " arguments");
  }
}

// ---------------------------------------------------------------- containers
namespace {

// A global the helpers below call on every use, looked up once: the
// runtime's container constructors are registered before any host code runs
// and never replaced.
TVMFFIObject* ConstructorGlobal(std::string_view name) {
  ObjPtr f = GetGlobal(name);
  if (!f) throw Error("RuntimeError", "Function " + std::string(name) + " not found");
  return f.release();  // kept for the process
}

}  // namespace

ObjPtr MakeArray(std::span<const Any> items) {
  // Initialized once, on first use, also when several threads arrive together. If the lookup
  // throws, the static stays uninitialized and the next call tries again.
  static TVMFFIObject* const make_array = ConstructorGlobal("ffi.Array");
  return Call(make_array, items).as_objptr();
}

ObjPtr MakeArray(std::initializer_list<Any> items) {
  return MakeArray(std::span<const Any>(items.begin(), items.size()));
}

int64_t ArraySize(TVMFFIObject* array) {
  auto* cell = reinterpret_cast<const TVMFFISeqCell*>(reinterpret_cast<char*>(array) + 24);
  return cell->size;
}

const TVMFFIAny& ArrayAt(TVMFFIObject* array, int64_t i) {
  auto* cell = reinterpret_cast<const TVMFFISeqCell*>(reinterpret_cast<char*>(array) + 24);
  // The index is signed, so negative values are tested explicitly; they do not count from the end.
  // The returned reference points into the array's storage and is borrowed.
  if (i < 0 || i >= cell->size) {
    throw Error("IndexError", "Array get index out of bound");
  }
  return static_cast<const TVMFFIAny*>(cell->data)[i];
}

ObjPtr MakeMap(std::span<const std::pair<Any, Any>> entries) {
  std::vector<Any> flat;
  // The constructor takes keys and values alternately, so the entries {a: 1, b: 2} are passed as
  // the four arguments a, 1, b, 2.
  flat.reserve(entries.size() * 2);
  for (const auto& [k, v] : entries) {
    flat.push_back(k);
    flat.push_back(v);
  }
  static TVMFFIObject* const make_map = ConstructorGlobal("ffi.Map");
  return Call(make_map, std::span<const Any>(flat)).as_objptr();
}

namespace {

// The runtime's functions over a map take exactly a Map or exactly a Dict.
std::string MapFunction(TVMFFIObject* map, std::string_view name) {
  return (map->type_index == kTVMFFIDict ? "ffi.Dict" : "ffi.Map") + std::string(name);
}

}  // namespace

int64_t MapSize(TVMFFIObject* map) {
  return CallGlobal(MapFunction(map, "Size"), {Any::Object(ObjPtr::Borrow(map))}).as_int();
}

std::optional<Any> MapGet(TVMFFIObject* map, const Any& key) {
  Any m = Any::Object(ObjPtr::Borrow(map));
  // The key is tested first so that an absent key gives nullopt, while a key stored with the value
  // None gives an Any holding None.
  if (CallGlobal(MapFunction(map, "Count"), {m, key}).as_int() == 0) return std::nullopt;
  return CallGlobal(MapFunction(map, "GetItem"), {m, key});
}

// Reads the map's memory directly, without a call per entry, and returns false as soon as visit
// does. The cells passed to visit are borrowed from the map, which must stay alive and unmodified
// during the walk.
bool ForEachMapEntry(TVMFFIObject* map,
                     const std::function<bool(const TVMFFIAny& key, const TVMFFIAny& value)>& visit) {
  constexpr uint64_t kSmallLayout = uint64_t{1} << 63;
  constexpr uint64_t kNoSlot = ~uint64_t{0};
  constexpr uint64_t kSlotsPerBlock = 16;
  constexpr size_t kBlockBytes = 16 + kSlotsPerBlock * 48;
  const char* base = reinterpret_cast<const char*>(map);
  auto word = [&](size_t offset) { return *reinterpret_cast<const uint64_t*>(base + offset); };
  const char* data = *reinterpret_cast<const char* const*>(base + 24);
  // The top bit of the word at offset 40 selects the layout. When set, the data is a flat run of
  // key and value cells, with entry i at cells 2i and 2i + 1.
  if ((word(40) & kSmallLayout) != 0) {
    const auto* pairs = reinterpret_cast<const TVMFFIAny*>(data);
    for (uint64_t i = 0, n = word(32); i < n; ++i) {
      if (!visit(pairs[2 * i], pairs[2 * i + 1])) return false;
    }
    return true;
  }
  for (uint64_t slot = word(64); slot != kNoSlot;) {
    // Each block has 16 leading bytes and sixteen 48-byte items, 784 bytes in all. Slot 35 is item
    // 3 of block 2, at 2 * 784 + 16 + 3 * 48 = 1728.
    const char* item = data + (slot / kSlotsPerBlock) * kBlockBytes + 16 + (slot % kSlotsPerBlock) * 48;
    const auto* pair = reinterpret_cast<const TVMFFIAny*>(item);
    if (!visit(pair[0], pair[1])) return false;
    // An item is two 16-byte cells followed by its links; the word at offset 40 names the next
    // slot, and all bits set ends the chain.
    slot = *reinterpret_cast<const uint64_t*>(item + 40);
  }
  return true;
}

std::vector<std::pair<Any, Any>> MapItems(TVMFFIObject* map) {
  std::vector<std::pair<Any, Any>> out;
  ForEachMapEntry(map, [&](const TVMFFIAny& key, const TVMFFIAny& value) {
    // The visited cells are borrowed, so each is turned into an owned value; the list stays valid
    // after the map is gone.
    out.emplace_back(Any::FromView(key), Any::FromView(value));
    return true;
  });
  return out;
}

}  // namespace ffi_host
