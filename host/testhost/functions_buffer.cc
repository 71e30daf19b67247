// Host functions of buffer variables: the data expression, loads, the
// flattened buffer and offsets into it. A buffer's index type is the type of its
// element offset; a layout the buffer carries takes no part (the flattened
// buffer has none).
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_functions.h"
#include "layout/index_expr.h"
#include "layout/layout_model.h"
#include "talvex_testhost/build.h"
#include "weak_ref.h"

namespace testhost {
namespace {

using build::Field;
using build::Node;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;
using layout::Elements;
using layout::IndexArith;

struct Buffer {
  Any var;
  Any type;
  std::vector<Any> shape;
  std::vector<Any> strides;  // empty: row-major
};

Buffer BufferArg(Args args, size_t i) {
  Any var = ObjectArg(args, i, "ir.Var");
  Any type = Field(var, "ty");
  if (build::KeyOf(type) != "vura.BufferType") {
    throw Error("TypeError", "Mismatched type on argument #" + std::to_string(i) +
                                 ": expected a buffer variable but got a variable of type `" +
                                 std::string(build::KeyOf(type)) + "`");
  }
  return Buffer{var, type, Elements(Field(type, "shape")), Elements(Field(type, "strides"))};
}

IndexArith IndexArithOf(const Buffer& buffer) {
  return IndexArith(layout::PrimDType(Field(buffer.type, "elem_offset"), "buffer element offset"));
}

// The stride of each dimension: the explicit one, else the product of the
// later extents.
std::vector<Any> Strides(const Buffer& buffer, const IndexArith& a) {
  if (!buffer.strides.empty()) {
    std::vector<Any> out;
    for (const Any& s : buffer.strides) out.push_back(a.Coerce(s, "buffer stride"));
    return out;
  }
  std::vector<Any> out(buffer.shape.size());
  Any running = a.Literal(1);
  for (size_t i = buffer.shape.size(); i-- > 0;) {
    out[i] = running;
    running = a.Mul(running, a.Coerce(buffer.shape[i], "buffer shape extent"));
  }
  return out;
}

// A buffer's data is one pointer variable "<name>_data" for as long as the
// buffer variable lives, as a host buffer's data field is. The table holds
// each buffer variable weakly (its address stays its own while the entry
// exists) and its data strongly; entries of buffers that died are dropped
// when the table has doubled and before live nodes are counted.
class BufferDataTable {
 public:
  Any DataOf(const Buffer& buffer) {
    std::vector<Entry> dropped;
    Any data;
    {
      std::lock_guard<std::mutex> lock(mu_);
      TVMFFIObject* key = buffer.var.as_obj();
      if (auto found = data_.find(key); found != data_.end()) return found->second;
      Any pointer = Node("ir.PointerType", {{"element_type", Field(buffer.type, "dtype")},
                                            {"storage_scope", Field(buffer.type, "scope")}});
      std::string name = std::string(Field(buffer.var, "name").as_str()) + "_data";
      data = Node("ir.Var", {{"ty", pointer}, {"name", Any::Str(name)}});
      IncWeakRef(key);
      data_.emplace(key, data);
      if (data_.size() >= drop_at_) dropped = TakeDead();
    }
    Release(std::move(dropped));
    return data;
  }

  void DropDead() {
    std::vector<Entry> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropped = TakeDead();
    }
    Release(std::move(dropped));
  }

 private:
  using Entry = std::pair<TVMFFIObject*, Any>;  // a buffer weakly, its data

  // Takes the entries of dead buffers out.
  std::vector<Entry> TakeDead() {
    std::vector<Entry> dropped;
    for (auto it = data_.begin(); it != data_.end();) {
      if (IsAlive(it->first)) {
        ++it;
        continue;
      }
      dropped.emplace_back(it->first, std::move(it->second));
      it = data_.erase(it);
    }
    drop_at_ = std::max<size_t>(kFirstDrop, 2 * data_.size());
    return dropped;
  }

  // Outside the lock: releasing may free nodes.
  static void Release(std::vector<Entry> dropped) {
    for (auto& [buffer, data] : dropped) {
      data = Any();
      DecWeakRef(buffer);
    }
  }

  static constexpr size_t kFirstDrop = 64;
  std::mutex mu_;
  std::unordered_map<TVMFFIObject*, Any> data_;
  size_t drop_at_ = kFirstDrop;
};

BufferDataTable& TheBufferDataTable() {
  static auto* table = new BufferDataTable();  // lives for the process
  return *table;
}

Any BufferData(Args args) {
  CheckArgCount(args, 1, "vura.BufferData");
  return TheBufferDataTable().DataOf(BufferArg(args, 0));
}

// The buffer itself when it is already flat (rank 1, no strides, no
// layout); else a new buffer of the same name whose one extent covers every
// element: the product of the extents, or 1 + sum of (extent - 1) * stride.
Any BufferGetFlattenedBuffer(Args args) {
  CheckArgCount(args, 1, "vura.BufferGetFlattenedBuffer");
  Buffer buffer = BufferArg(args, 0);
  if (buffer.shape.size() == 1 && buffer.strides.empty() && Field(buffer.type, "layout").is_none()) {
    return buffer.var;
  }
  IndexArith a = IndexArithOf(buffer);
  std::vector<Any> strides = Strides(buffer, a);
  Any extent = a.Literal(1);
  for (size_t i = 0; i < buffer.shape.size(); ++i) {
    Any steps = a.Sub(a.Coerce(buffer.shape[i], "buffer shape extent"), a.Literal(1));
    extent = a.Add(extent, a.Mul(steps, strides[i]));
  }
  auto field = [&](const char* name) { return Field(buffer.type, name); };
  Any flat = Node("vura.BufferType", {{"span", field("span")},
                                      {"dtype", field("dtype")},
                                      {"scope", field("scope")},
                                      {"shape", build::Array({extent})},
                                      {"strides", build::Array({})},
                                      {"elem_offset", field("elem_offset")},
                                      {"data_alignment", field("data_alignment")},
                                      {"offset_factor", field("offset_factor")},
                                      {"allocated_addr", field("allocated_addr")}});
  return Node("ir.Var", {{"span", Field(buffer.var, "span")}, {"ty", flat}, {"name", Field(buffer.var, "name")}});
}

// The flattened index of an element: the buffer's element offset plus the
// sum of index * stride, so that a flat buffer can start at element 0.
Any BufferOffsetOf(Args args) {
  CheckArgCount(args, 2, "vura.BufferOffsetOf");
  Buffer buffer = BufferArg(args, 0);
  std::vector<Any> indices = Elements(ObjectArg(args, 1, "ffi.Array"));
  if (indices.size() != buffer.shape.size()) {
    throw Error("ValueError", "vura.BufferOffsetOf: buffer " + std::string(Field(buffer.var, "name").as_str()) +
                                  " is " + std::to_string(buffer.shape.size()) + "-dimensional but received " +
                                  std::to_string(indices.size()) + " indices");
  }
  IndexArith a = IndexArithOf(buffer);
  std::vector<Any> strides = Strides(buffer, a);
  Any offset = a.Coerce(Field(buffer.type, "elem_offset"), "buffer element offset");
  for (size_t i = 0; i < indices.size(); ++i) {
    offset = a.Add(offset, a.Mul(a.Coerce(indices[i], "buffer index"), strides[i]));
  }
  return build::Array({offset});
}

DLDataType DTypeOfExpr(const Any& expr) { return Field(Field(expr, "ty"), "dtype").as_dtype(); }

// A load of the buffer at the indices (one per dimension, the last one only
// may be a vector), typed as the element type widened by the last index's
// lanes; scalable when that index is.
Any BufferLoad(Args args) {
  CheckArgCount(args, 3, "vura.BufferLoad");
  Buffer buffer = BufferArg(args, 0);
  std::vector<Any> indices = Elements(ObjectArg(args, 1, "ffi.Array"));
  Any span = ObjectArg(args, 2, "ir.Span", /*allow_none=*/true);
  std::string name(Field(buffer.var, "name").as_str());
  if (indices.size() != buffer.shape.size()) {
    throw Error("ValueError", "vura.BufferLoad: buffer " + name + " is " + std::to_string(buffer.shape.size()) +
                                  "-dimensional but received " + std::to_string(indices.size()) + " indices");
  }
  DLDataType element = Field(Field(buffer.type, "dtype"), "dtype").as_dtype();
  int32_t lanes = static_cast<int16_t>(element.lanes);
  for (size_t i = 0; i < indices.size(); ++i) {
    int32_t index_lanes = static_cast<int16_t>(DTypeOfExpr(indices[i]).lanes);
    if (index_lanes == 1) continue;
    if (i + 1 != indices.size()) {
      throw Error("ValueError", "vura.BufferLoad: only the last index of buffer " + name + " may be a vector");
    }
    int32_t widened = (lanes < 0 ? -lanes : lanes) * (index_lanes < 0 ? -index_lanes : index_lanes);
    if (widened > 32767) throw Error("ValueError", "vura.BufferLoad: the load of buffer " + name + " has too many lanes");
    lanes = index_lanes < 0 || lanes < 0 ? -widened : widened;
  }
  element.lanes = static_cast<uint16_t>(static_cast<int16_t>(lanes));
  return Node("ir.TensorLoad", {{"span", span},
                                {"ty", Node("ir.PrimType", {{"dtype", Any::DType(element)}})},
                                {"buffer", buffer.var},
                                {"indices", build::Array(std::move(indices))}});
}

}  // namespace

void DropDeadBufferData() { TheBufferDataTable().DropDead(); }

const std::vector<HostFunctionRow>& BufferHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.BufferData", &BufferData},
      {"vura.BufferLoad", &BufferLoad},
      {"vura.BufferGetFlattenedBuffer", &BufferGetFlattenedBuffer},
      {"vura.BufferOffsetOf", &BufferOffsetOf},
  };
  return rows;
}

}  // namespace testhost
