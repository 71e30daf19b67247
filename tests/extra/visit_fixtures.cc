/*
 * Builds the inputs of the structural-visit tests and reads back what the visits leave behind. A
 * home-made type starts with RegisterType, whose index then goes to RegisterField and SetTypeAttr,
 * and MakeHolder creates objects of it whose raw cells own their values. Visits reach those cells
 * through the registered getters, DeleteHolder gives the references back, and one atomic counter
 * follows how many holder blocks are allocated. The error helpers turn a failed visit into text,
 * context lines or the objects on its path.
 */
#include "visit_fixtures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ffi/array.h"
#include "ffi/string.h"

namespace visit_test {
namespace {

using tvm_test::Array;
using tvm_test::CallGlobal;
using tvm_test::Node;

std::atomic<int64_t> g_live_holders{0};

// The two phases may come in one call or in separate ones. The strong phase gives up the cells and
// the weak phase frees the block, so with both flags set the cells have to go first.
void DeleteHolder(void* self, int flags) {
  auto* holder = static_cast<Holder*>(self);
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) {
    // adopt takes over the reference stored in the cell, and the temporary drops it at the end of
    // each pass.
    for (TVMFFIAny& cell : holder->cells) Any released = Any::adopt(cell);
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) {
    std::free(self);
    g_live_holders.fetch_sub(1);
  }
}

TVMFFIByteArray Bytes(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

Example MakeExample() {
  Example e;
  e.x = tvm_test::Var("x", "int32");
  e.add = Node("prim.Add", {{"ty", tvm_test::Field(e.x, "ty")},
                            {"lhs", e.x},
                            {"rhs", tvm_test::IntImm("int32", 1)}});
  e.call = Node("ir.Call", {{"ty", tvm_test::PrimType("float32")},
                            {"op", CallGlobal("ir.GetOp", {Any("prim.exp")})},
                            {"args", Array({e.x})},
                            {"type_list", Array({})}});
  e.root = Node("vura.SeqStmt",
                {{"stmts", Array({tvm_test::Evaluate(e.add), tvm_test::Evaluate(e.call)})}});
  return e;
}

std::string NameOf(AnyView value) { return value.type_name(); }

ObjectRef Ref(const Any& value) { return ObjectRef::borrow(value.object()); }

WalkDecision TraceWalker::dispatch_walk(AnyView value, uint32_t kind) {
  if (!value.is_object()) return WalkDecision::descend();
  std::string name = NameOf(value);
  trace->push_back(with_kinds ? name + "@" + std::to_string(kind) : name);
  if (name == stop_at) return WalkDecision::stop_with(Any(value));
  return WalkDecision::descend();
}

int CellGetter(void* field, TVMFFIAny* out) {
  return TVMFFIAnyViewToOwnedAny(static_cast<TVMFFIAny*>(field), out);
}

int CellSetter(void* field, const TVMFFIAny* value) {
  TVMFFIAny owned{};
  // The new value is owned before the old one is dropped, so a failed conversion leaves the cell
  // as it was, and storing a cell's own value back cannot free it on the way.
  if (TVMFFIAnyViewToOwnedAny(value, &owned) != 0) return -1;
  Any old = Any::adopt(*static_cast<TVMFFIAny*>(field));
  *static_cast<TVMFFIAny*>(field) = owned;
  return 0;
}

int32_t RegisterType(std::string_view key, int32_t parent, int32_t structural_kind) {
  TVMFFIByteArray k = Bytes(key);
  // The parent has to be registered already, as its info is read here; a type directly under
  // ffi.Object, at depth 0, gets depth 1.
  int32_t depth = TVMFFIGetTypeInfo(parent)->type_depth + 1;
  int32_t index = TVMFFITypeGetOrAllocIndex(&k, -1, depth, 0, 1, parent);
  TVMFFITypeMetadata metadata{{nullptr, 0}, nullptr, sizeof(Holder), structural_kind};
  TVMFFITypeRegisterMetadata(index, &metadata);
  return index;
}

void RegisterField(int32_t type_index, const FieldSpec& spec) {
  TVMFFIFieldInfo info{};
  info.name = Bytes(spec.name);
  info.flags = spec.flags;
  info.size = sizeof(TVMFFIAny);
  info.alignment = alignof(TVMFFIAny);
  info.offset = spec.offset;
  info.getter = spec.getter;
  info.setter = spec.setter;
  info.field_static_type_index = kTVMFFIAny;
  TVMFFITypeRegisterField(type_index, &info);
}

// Takes at most three cells, the size of the array in Holder. Cells not given stay zero from
// calloc, which also pairs with the free in DeleteHolder.
Any MakeHolder(int32_t type_index, std::vector<Any> cells) {
  auto* holder = static_cast<Holder*>(std::calloc(1, sizeof(Holder)));
  g_live_holders.fetch_add(1);
  tvm_ffi::init_object_header(&holder->header, type_index, &DeleteHolder);
  // release hands the reference to the raw cell, so the vector's destructor no longer drops it.
  for (size_t i = 0; i < cells.size(); ++i) holder->cells[i] = cells[i].release();
  return Any(ObjectRef::adopt(&holder->header));
}

int64_t LiveHolders() { return g_live_holders.load(); }

Any HolderShallowCopy() {
  return HookFunction([](std::span<const AnyView> args) {
    const auto* source = reinterpret_cast<const Holder*>(args[0].object());
    std::vector<Any> cells;
    // The view borrows the cell and the new Any takes its own reference, so source and copy can
    // die in either order.
    for (const TVMFFIAny& cell : source->cells) cells.emplace_back(AnyView(cell));
    return MakeHolder(args[0].type_index(), std::move(cells));
  });
}

void SetTypeAttr(int32_t type_index, const char* name, const Any& entry) {
  TVMFFIByteArray n = Bytes(name);
  if (TVMFFITypeRegisterAttr(type_index, &n, &entry.raw()) != 0) {
    throw tvm_ffi::Error::from_raised("TVMFFITypeRegisterAttr");
  }
}

void SetVisitHook(int32_t type_index, const Any& entry) { SetTypeAttr(type_index, "__s_visit__", entry); }

Any HookFunction(tvm_ffi::Function::Body body) {
  return Any(tvm_ffi::Function::from_callable(std::move(body)));
}

AnyView FirstCell(AnyView holder) {
  return AnyView(reinterpret_cast<const Holder*>(holder.object())->cells[0]);
}

Any CallVisitEntry(TVMFFIObject* visitor, AnyView value) {
  auto* obj = reinterpret_cast<tvm_ffi::extra::RuntimeStructuralVisitorObj*>(visitor);
  return Any::adopt(obj->table->visit(visitor, value.raw()));
}

std::string ErrorText(const Any& error) {
  tvm_ffi::Error e = tvm_ffi::Error::from_object(ObjectRef::borrow(error.object()));
  return e.kind() + ": " + e.message();
}

std::vector<std::string> ContextLines(const tvm_ffi::Error& error) {
  std::vector<std::string> lines;
  std::istringstream in(error.backtrace());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[native structural ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::vector<Any> ContextPath(const tvm_ffi::Error& error, bool* has_context) {
  ObjectRef object = error.to_object();
  // The error's cell lies directly behind the object header. The ObjectRef above keeps the error
  // alive while this raw pointer is in use.
  auto* cell = reinterpret_cast<const TVMFFIErrorCell*>(
      reinterpret_cast<const char*>(object.get()) + sizeof(TVMFFIObject));
  auto* context = static_cast<TVMFFIObject*>(cell->extra_context);
  bool is_context = context != nullptr && tvm_ffi::type_key(context->type_index) == "ffi.VisitErrorContext";
  if (has_context != nullptr) *has_context = is_context;
  std::vector<Any> path;
  if (!is_context) return path;
  Any list = tvm_test::Field(Any(ObjectRef::borrow(context)), "reverse_visit_pattern");
  int64_t size = CallGlobal("ffi.ListSize", {list}).as<int64_t>();
  for (int64_t i = 0; i < size; ++i) path.push_back(CallGlobal("ffi.ListGetItem", {list, Any(i)}));
  return path;
}

}  // namespace visit_test
