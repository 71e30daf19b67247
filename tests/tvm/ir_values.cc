/*
 * Builds buffer variables, pointers, iterators and tile layouts through the library's own
 * constructors, and an execution scope through the host's node maker. A Recording keeps its state
 * in the host, not in the C++ object: the constructor starts the recording, the destructor stops
 * it, and the readers ask for the list again on each call, so they also see calls made since the
 * last read.
 */
#include "ir_values.h"

#include "tvm/ir/arrays.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/tile_primitive.h"

namespace tvm_lib {

tvm::vura::BufferVar Buffer(std::string_view name, std::string_view dtype, std::vector<Expr> shape,
                            std::string_view scope) {
  return BufferOfType(name, tvm::vura::BufferType::new_(scope, dtype, std::move(shape)));
}

tvm::vura::BufferVar BufferOfType(std::string_view name, tvm::vura::BufferType ty) {
  tvm::ir::Var var = tvm::ir::Var::with_optional_type_and_span(name, std::move(ty), std::nullopt);
  // The new variable has the untyped handle, so the checked conversion confirms that its type
  // really is a buffer type.
  return tvm_ffi::AnyView(var).as<tvm::vura::BufferVar>();
}

tvm::ir::Var Pointer(std::string_view name) {
  return tvm::ir::Var::with_optional_type_and_span(
      name, tvm::ir::PointerType::new_(tvm::ir::PrimType::new_("float32"), "global"), std::nullopt);
}

tvm::vura::Iter Iter(int64_t extent, int64_t stride, std::string_view axis) {
  return tvm::vura::Iter::new_(I("int32", extent), I("int32", stride), tvm::vura::Axis::get(axis));
}

tvm::vura::TileLayout Tile(std::vector<tvm::vura::Iter> shard, std::vector<tvm::vura::Iter> replica,
                           std::vector<std::pair<std::string_view, Expr>> offset) {
  std::vector<tvm_ffi::Map::Entry> entries;
  // The map is keyed by axis objects, not names, so an unknown axis name fails here, before the
  // layout is built.
  for (auto& [axis, value] : offset) entries.emplace_back(tvm::vura::Axis::get(axis), value);
  return tvm::vura::TileLayout::new_(std::move(shard), std::move(replica),
                                     tvm::vura::AxisOffsets(tvm_ffi::Map::from(entries)));
}

tvm_ffi::ObjectRef HostExecScope(int32_t kind) {
  return tvm_test::Node("vura.ExecScope", {{"kind", tvm_test::Any(int64_t{kind})}}).as<tvm_ffi::ObjectRef>();
}

}  // namespace tvm_lib

namespace tvm_test {

Recording::Recording(std::initializer_list<std::string_view> names) {
  std::vector<Any> list;
  for (std::string_view name : names) list.emplace_back(name);
  CallGlobal("testhost.StartRecording", {Any(tvm_ffi::Array::from(std::move(list)))});
}

Recording::~Recording() { CallGlobal("testhost.StopRecording"); }

std::vector<std::string> Recording::names() const {
  std::vector<std::string> out;
  // Each recorded call is itself an array, with the function's name at 0 and the array of its
  // arguments at 1.
  for (const tvm_ffi::AnyView& call : CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>()) {
    out.push_back(call.as<tvm_ffi::Array>()[0].as<tvm_ffi::String>().str());
  }
  return out;
}

tvm_ffi::Array Recording::args(int64_t i) const {
  auto calls = CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>();
  return calls.at(i).as<tvm_ffi::Array>()[1].as<tvm_ffi::Array>();
}

int64_t Recording::count() const { return CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>().size(); }

}  // namespace tvm_test
