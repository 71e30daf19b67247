// The host's tile-primitive dispatcher "vura.f_op_dispatcher" (call,
// context): the function whose body implements a tile-primitive call.
//
// For the element-wise tile operations below it builds a loop nest over the
// destination region (the first argument, an "ir.TensorRegion") that stores
// each element computed from the operands at the same offsets: a region
// operand is read through a load, any other operand is used as it is. Any
// other operation is a ValueError. It records nothing itself: the call
// recorder ("testhost.StartRecording") keeps each call and its
// "vura.DispatchContext", and the fault switches apply to it as to every
// test-host function.
//
// Switches:
//   "testhost.SetTileDispatchMode" (mode): "lower" (the default), "none"
//     (answers None), "leftover" (a function whose body is the call itself),
//     "wrong_outputs" (lowers, and stores an output map whose
//     "private_alloc" entry is a string);
//   "testhost.SetTileDispatch" (function or None): a dispatch of the
//     caller's own, called with (call, context) in place of the mode;
//   "testhost.SetField" (object, field name, value): sets a reflected field
//     through the host's setter, as a dispatcher fills its context.
#include <mutex>
#include <string>
#include <vector>

#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using build::Field;
using build::KeyOf;
using build::Node;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

struct DispatchSwitches {
  std::mutex mu;
  std::string mode = "lower";
  Any custom;
};

DispatchSwitches& Switches() {
  static auto* switches = new DispatchSwitches();  // lives for the process
  return *switches;
}

Any Zero(const Any& elem_type) {
  DLDataType dtype = Field(elem_type, "dtype").as_dtype();
  if (dtype.code == kDLFloat || dtype.code == kDLBfloat) {
    return Node("ir.FloatImm", {{"ty", elem_type}, {"value", Any::Float(0)}});
  }
  return Node("ir.IntImm", {{"ty", elem_type}, {"value", Any::Int(0)}});
}

// The element of the destination from the operands' elements.
using ElementFn = Any (*)(const std::vector<Any>& operands, const Any& elem_type);

struct TileOpRow {
  std::string_view op;
  size_t operands;
  ElementFn element;
};

template <const char* kKey>
Any BinaryElement(const std::vector<Any>& in, const Any&) {
  return build::Binary(kKey, in[0], in[1]);
}
constexpr char kAdd[] = "prim.Add";
constexpr char kSub[] = "prim.Sub";
constexpr char kMul[] = "prim.Mul";
constexpr char kMax[] = "prim.Max";

const TileOpRow kTileOps[] = {
    {"vura.tile.zero", 0, [](const std::vector<Any>&, const Any& ty) { return Zero(ty); }},
    {"vura.tile.fill", 1, [](const std::vector<Any>& in, const Any&) { return in[0]; }},
    {"vura.tile.copy", 1, [](const std::vector<Any>& in, const Any&) { return in[0]; }},
    {"vura.tile.cast", 1,
     [](const std::vector<Any>& in, const Any& ty) {
       return Node("prim.Cast", {{"ty", ty}, {"value", in[0]}});
     }},
    {"vura.tile.add", 2, &BinaryElement<kAdd>},
    {"vura.tile.sub", 2, &BinaryElement<kSub>},
    {"vura.tile.mul", 2, &BinaryElement<kMul>},
    {"vura.tile.maximum", 2, &BinaryElement<kMax>},
};

// min_k + i_k for each range of a region.
std::vector<Any> Offsets(const Any& ranges, const std::vector<Any>& loop_vars) {
  std::vector<Any> indices;
  for (size_t k = 0; k < loop_vars.size(); ++k) {
    Any range = Any::FromView(ffi_host::ArrayAt(ranges.as_obj(), static_cast<int64_t>(k)));
    indices.push_back(build::Binary("prim.Add", Field(range, "min"), loop_vars[k]));
  }
  return indices;
}

Any Lower(const Any& call) {
  std::string op(Field(Field(call, "op"), "name").as_str());
  const TileOpRow* row = nullptr;
  for (const TileOpRow& candidate : kTileOps) {
    if (candidate.op == op) row = &candidate;
  }
  if (row == nullptr) throw Error("ValueError", "the test host has no implementation of " + op);
  Any args = Field(call, "args");
  if (ffi_host::ArraySize(args.as_obj()) != static_cast<int64_t>(row->operands + 1)) {
    throw Error("ValueError",
                op + " takes a destination and " + std::to_string(row->operands) + " operands");
  }
  auto arg = [&](size_t i) {
    return Any::FromView(ffi_host::ArrayAt(args.as_obj(), static_cast<int64_t>(i)));
  };
  Any dst = arg(0);
  if (KeyOf(dst) != "ir.TensorRegion")
    throw Error("ValueError", op + " needs a destination region");
  Any buffer = Field(dst, "buffer");
  Any ranges = Field(dst, "region");
  const int64_t rank = ffi_host::ArraySize(ranges.as_obj());
  std::vector<Any> loop_vars, extents;
  for (int64_t k = 0; k < rank; ++k) {
    Any extent = Field(Any::FromView(ffi_host::ArrayAt(ranges.as_obj(), k)), "extent");
    loop_vars.push_back(
        Node("ir.Var", {{"ty", Field(extent, "ty")}, {"name", Any::Str("i" + std::to_string(k))}}));
    extents.push_back(extent);
  }
  std::vector<Any> operands;
  for (size_t i = 1; i <= row->operands; ++i) {
    Any operand = arg(i);
    if (KeyOf(operand) == "ir.TensorRegion") {
      Any region = Field(operand, "region");
      if (ffi_host::ArraySize(region.as_obj()) != rank) {
        throw Error("ValueError", op + " operands must have the destination's rank");
      }
      operand = build::TensorLoad(Field(operand, "buffer"), Offsets(region, loop_vars));
    }
    operands.push_back(operand);
  }
  Any elem_type = Field(Field(buffer, "ty"), "dtype");
  Any body =
      build::BufferStore(buffer, row->element(operands, elem_type), Offsets(ranges, loop_vars));
  for (int64_t k = rank - 1; k >= 0; --k) {
    Any zero = Node("ir.IntImm", {{"ty", Field(extents[k], "ty")}, {"value", Any::Int(0)}});
    body = build::For(loop_vars[k], zero, extents[k], body);
  }
  return build::PrimFunc({}, body);
}

struct ModeRow {
  std::string_view mode;
  Any (*answer)(const Any& call, const Any& context);
};

const ModeRow kModes[] = {
    {"lower", [](const Any& call, const Any&) { return Lower(call); }},
    {"none", [](const Any&, const Any&) { return Any(); }},
    {"leftover", [](const Any& call, const Any&) { return build::PrimFunc({}, call); }},
    {"wrong_outputs",
     [](const Any& call, const Any& context) {
       build::SetField(context, "outputs",
                       build::Map({{Any::Str("private_alloc"), Any::Str("P")}}));
       return Lower(call);
     }},
};

Any Dispatch(Args args) {
  CheckArgCount(args, 2, "vura.f_op_dispatcher");
  Any call = ObjectArg(args, 0, "vura.TilePrimitiveCall");
  Any context = ObjectArg(args, 1, "vura.DispatchContext");
  std::string mode;
  Any custom;
  {
    DispatchSwitches& s = Switches();
    std::lock_guard<std::mutex> lock(s.mu);
    mode = s.mode;
    custom = s.custom;
  }
  if (!custom.is_none()) return ffi_host::Call(custom.as_obj(), {call, context});
  for (const ModeRow& row : kModes) {
    if (row.mode == mode) return row.answer(call, context);
  }
  throw Error("ValueError", "unknown tile dispatch mode " + mode);
}

}  // namespace

void RegisterTileDispatcher() {
  InstallHostFunctions({{"vura.f_op_dispatcher", &Dispatch}});
  ffi_host::RegisterGlobal("testhost.SetTileDispatchMode", [](Args args) {
    CheckArgCount(args, 1, "testhost.SetTileDispatchMode");
    std::string mode(Arg(args, 0).as_str());
    bool known = false;
    for (const ModeRow& row : kModes) known = known || row.mode == mode;
    if (!known) throw Error("ValueError", "unknown tile dispatch mode " + mode);
    DispatchSwitches& s = Switches();
    std::lock_guard<std::mutex> lock(s.mu);
    s.mode = std::move(mode);
    return Any();
  });
  ffi_host::RegisterGlobal("testhost.SetTileDispatch", [](Args args) {
    CheckArgCount(args, 1, "testhost.SetTileDispatch");
    Any custom = Arg(args, 0);
    if (!custom.is_none() && custom.type_index() != kTVMFFIFunction) {
      throw Error("TypeError", "testhost.SetTileDispatch expects a function or None");
    }
    DispatchSwitches& s = Switches();
    std::lock_guard<std::mutex> lock(s.mu);
    s.custom = custom;
    return Any();
  });
  ffi_host::RegisterGlobal("testhost.SetField", [](Args args) {
    CheckArgCount(args, 3, "testhost.SetField");
    build::SetField(Arg(args, 0), Arg(args, 1).as_str(), Arg(args, 2));
    return Any();
  });
}

}  // namespace testhost
