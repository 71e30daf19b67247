// The registrar of the node rows: type indices, reflected fields, metadata
// with a creator, the deleter of host-made nodes and "__ffi_shallow_copy__".
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "field_access.h"
#include "host_functions.h"
#include "node_rows.h"
#include "tvm_ffi_rt/host.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;

struct FieldSlot {
  int32_t offset;
  FieldKind kind;
};

// Every field of a kind, its ancestors' first.
struct NodeLayout {
  int32_t type_index;
  int32_t size;
  std::vector<FieldSlot> fields;
};

constexpr int32_t kMaxTypeIndex = 8192;
// Read by deleters on any thread; written once per kind at registration.
std::array<std::atomic<const NodeLayout*>, kMaxTypeIndex> g_layouts{};

// Nodes allocated by the registry minus those freed: tests check that a
// rewrite leaves none behind.
std::atomic<int64_t> g_live_nodes{0};

const NodeLayout* LayoutOf(int32_t type_index) {
  if (type_index < 0 || type_index >= kMaxTypeIndex) return nullptr;
  return g_layouts[type_index].load(std::memory_order_acquire);
}

char* At(void* obj, int32_t offset) { return static_cast<char*>(obj) + offset; }

void ReleaseNode(void* self, int flags) {
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) {
    if (const NodeLayout* layout = LayoutOf(static_cast<TVMFFIObject*>(self)->type_index)) {
      for (const FieldSlot& f : layout->fields) ReleaseField(f.kind, At(self, f.offset));
    }
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) {
    std::free(self);
    g_live_nodes.fetch_sub(1, std::memory_order_relaxed);
  }
}

void NodeDeleter(void* self, int flags) { ffi_host::ReleaseObject(self, flags, &ReleaseNode); }

TVMFFIObject* Allocate(const NodeLayout& layout) {
  void* mem = std::calloc(1, static_cast<size_t>(layout.size));
  if (mem == nullptr) throw Error("MemoryError", "out of memory allocating a node");
  g_live_nodes.fetch_add(1, std::memory_order_relaxed);
  auto* header = static_cast<TVMFFIObject*>(mem);
  header->combined_ref_count = (uint64_t{1} << 32) + 1;
  header->type_index = layout.type_index;
  header->__padding = 0;
  header->deleter = &NodeDeleter;
  return header;
}

// A creator takes no context, so each registered kind gets its own entry.
constexpr int kCreatorSlots = 512;
std::array<const NodeLayout*, kCreatorSlots> g_creator_layouts{};
int g_next_creator = 0;

int CreateFromLayout(const NodeLayout* layout, TVMFFIObjectHandle* out) {
  return ffi_host::Guard([&] { *out = Allocate(*layout); });
}

template <int N>
int CreatorSlot(TVMFFIObjectHandle* out) {
  return CreateFromLayout(g_creator_layouts[N], out);
}

template <int... N>
constexpr std::array<TVMFFIObjectCreator, sizeof...(N)> MakeCreators(
    std::integer_sequence<int, N...>) {
  return {&CreatorSlot<N>...};
}

constexpr auto kCreators = MakeCreators(std::make_integer_sequence<int, kCreatorSlots>());

Any ShallowCopy(Args args) {
  ffi_host::CheckArgCount(args, 1, "__ffi_shallow_copy__");
  const TVMFFIAny& self = args[0];
  const NodeLayout* layout =
      self.type_index >= kTVMFFIStaticObjectBegin ? LayoutOf(self.type_index) : nullptr;
  if (layout == nullptr) {
    throw Error("TypeError", "__ffi_shallow_copy__ expects a node of the test host, got `" +
                                 ffi_host::TypeName(self) + "`");
  }
  TVMFFIObject* copy = Allocate(*layout);
  std::memcpy(At(copy, 24), At(self.v_obj, 24), static_cast<size_t>(layout->size - 24));
  for (const FieldSlot& f : layout->fields) RetainField(f.kind, At(copy, f.offset));
  return Any::Object(ffi_host::ObjPtr::Adopt(copy));
}

const Any& ShallowCopyFunction() {
  static const Any* fn = new Any(Any::Object(ffi_host::MakeFunction(&ShallowCopy)));  // lives for the process
  return *fn;
}

[[noreturn]] void BadRow(const NodeRow& row, const std::string& what) {
  throw Error("InternalError", std::string("node row `") + row.key + "`: " + what);
}

void CheckFieldPlacement(const NodeRow& row, int32_t begin) {
  std::vector<std::pair<int32_t, int32_t>> spans;
  for (const FieldRow& f : row.fields) {
    const FieldKindInfo& k = KindInfo(f.kind);
    if (f.offset < begin || f.offset + k.size > row.size || f.offset % k.alignment != 0) {
      BadRow(row, std::string("field `") + f.name + "` is misplaced");
    }
    spans.emplace_back(f.offset, f.offset + static_cast<int32_t>(k.size));
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) BadRow(row, "fields overlap");
  }
}

// Declared types of registered fields that name kinds not registered yet.
std::vector<DeclaredType*>& PendingTypes() {
  static auto* types = new std::vector<DeclaredType*>();  // lives for the process
  return *types;
}

// Every declared type of a registered field.
std::vector<DeclaredType*>& AllTypes() {
  static auto* types = new std::vector<DeclaredType*>();  // lives for the process
  return *types;
}

// The largest type index the rows have been given.
int32_t g_last_index = 0;

// The declared type text of a field, from its row and storage kind.
std::string DeclaredTypeText(const NodeRow& row, const FieldRow& f) {
  static constexpr const char* kImplied[] = {nullptr, nullptr, "Any", "ffi.String", "int", "int",
                                             "bool", "float", "DataType"};
  bool is_ref = f.kind == FieldKind::kRef || f.kind == FieldKind::kOptRef;
  if (is_ref && f.type == nullptr) BadRow(row, std::string("reference field `") + f.name + "` declares no type");
  if (f.type != nullptr && !is_ref && f.kind != FieldKind::kAny) {
    BadRow(row, std::string("field `") + f.name + "` has its type from its storage");
  }
  if (f.kind == FieldKind::kOptRef) return std::string("Optional<") + f.type + ">";
  return f.type != nullptr ? f.type : kImplied[static_cast<int>(f.kind)];
}

// {"type_schema": "<the schema as a JSON string>"}; schemas hold no
// character that needs escaping but the quote.
std::string FieldMetadata(const DeclaredType& type) {
  std::string escaped;
  for (char c : type.Schema()) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return "{\"type_schema\":\"" + escaped + "\"}";
}

void RegisterField(const NodeRow& row, int32_t type_index, const FieldRow& f) {
  const FieldKindInfo& k = KindInfo(f.kind);
  DeclaredType* type = DeclaredType::Parse(DeclaredTypeText(row, f)).release();  // lives for the process
  PendingTypes().push_back(type);
  AllTypes().push_back(type);
  std::string metadata = FieldMetadata(*type);
  TVMFFIFieldInfo info{};
  info.name = Bytes(f.name);
  info.metadata = {metadata.data(), metadata.size()};
  info.flags = f.flags;
  // Optional references default to none, so creation by reflection and
  // deserialisation may leave them out.
  if (f.kind == FieldKind::kOptRef) info.flags |= kTVMFFIFieldFlagBitMaskHasDefault;
  info.size = k.size;
  info.alignment = k.alignment;
  info.offset = f.offset;
  info.getter = k.getter;
  info.setter = reinterpret_cast<void*>(TypedFieldSetter(f.name, f.offset, f.kind, type));
  info.field_static_type_index = k.static_type_index;
  if (f.kind == FieldKind::kRef && type->form() == DeclaredType::Form::kArray) {
    info.field_static_type_index = kTVMFFIArray;
  }
  ffi_host::Check(TVMFFITypeRegisterField(type_index, &info));
}

void RegisterRow(const NodeRow& row) {
  TVMFFIByteArray key = Bytes(row.key);
  if (TVMFFITypeGetOrAllocIndex(&key, -1, 0, 0, 0, -2) != -2) BadRow(row, "already registered");
  int32_t parent_index = kTVMFFIObject;
  const NodeLayout* parent_layout = nullptr;
  if (row.parent != nullptr) {
    TVMFFIByteArray parent_key = Bytes(row.parent);
    parent_index = TVMFFITypeGetOrAllocIndex(&parent_key, -1, 0, 0, 0, -2);
    parent_layout = LayoutOf(parent_index);
    if (parent_layout == nullptr) {
      BadRow(row, std::string("parent `") + row.parent + "` must be a node registered before it");
    }
  }
  const TVMFFITypeInfo* parent = TVMFFIGetTypeInfo(parent_index);
  int32_t begin = parent_layout != nullptr ? parent_layout->size : 24;
  CheckFieldPlacement(row, begin);
  if (g_next_creator >= kCreatorSlots) BadRow(row, "no creator slot left");

  int32_t index = TVMFFITypeGetOrAllocIndex(&key, -1, parent->type_depth + 1, 0, 1, parent_index);
  if (index < 0 || index >= kMaxTypeIndex) BadRow(row, "type index out of range");
  g_last_index = std::max(g_last_index, index);
  auto* layout = new NodeLayout{index, row.size, {}};  // lives for the process
  if (parent_layout != nullptr) layout->fields = parent_layout->fields;
  for (const FieldRow& f : row.fields) {
    RegisterField(row, index, f);
    layout->fields.push_back({f.offset, f.kind});
  }
  int slot = g_next_creator++;
  g_creator_layouts[slot] = layout;
  TVMFFITypeMetadata metadata{{nullptr, 0}, kCreators[slot], row.size, row.structural_kind};
  ffi_host::Check(TVMFFITypeRegisterMetadata(index, &metadata));
  RegisterTypeAttr(index, "__ffi_shallow_copy__", ShallowCopyFunction());
  g_layouts[index].store(layout, std::memory_order_release);
}

}  // namespace

int64_t LiveNodeCount() { return g_live_nodes.load(std::memory_order_relaxed); }

void RegisterRows(const std::vector<NodeRow>& rows) {
  for (const NodeRow& row : rows) RegisterRow(row);
  std::string missing;
  std::erase_if(PendingTypes(), [&](DeclaredType* type) { return type->Resolve(&missing); });
}

void CheckFieldTypesResolved() {
  std::string missing;
  for (DeclaredType* type : PendingTypes()) {
    if (!type->Resolve(&missing)) {
      throw Error("InternalError", "field type `" + type->text() + "` names `" + missing +
                                       "`, which no node row registers");
    }
  }
  for (DeclaredType* type : AllTypes()) type->CacheSubkinds(g_last_index);
}

}  // namespace testhost
