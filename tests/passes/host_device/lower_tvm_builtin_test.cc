// Builtin lowering: which functions are lowered, stack frames and their
// sizes, the encoding of packed-call arguments, shape and DLTensor
// descriptors, allocations and their frees, device attributes, DMA calls,
// any-list stores and the errors; run as a host pipeline runs the pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_device_fixtures.h"
#include "passes/host_device/lower_tvm_builtin.h"
#include "tvm/vura/buffer_type.h"

namespace host_device_test {
namespace lower_tvm_builtin_test {
namespace {

namespace hd = passes::host_device;

// Builds a call to a registered operator. The name "handle" selects a pointer type, which the
// stack builders return; any other dtype is parsed as a primitive type. The default of int32 is
// why a nested packed call's result is later cast to int64.
Expr OpCall(std::string_view op, std::vector<Expr> args, std::string_view dtype = "int32") {
  ir::Type type = dtype == "handle" ? ir::Type(ir::PointerType::new_(ir::PrimType::from_dtype(tvm_ffi::DataType()), ""))
                                    : ir::Type(ir::PrimType::new_(dtype));
  return ir::Call::with_metadata(type, ir::Op::get(op), std::move(args), ObjectRef(), {}, std::nullopt);
}
Expr Packed(std::string_view name, std::vector<Expr> args, std::string_view op = "vura.tvm_call_packed") {
  // The callee's name travels as the first argument of the builtin. It takes no slot on the
  // argument stack, so a call with three further arguments uses slots 0 to 2 and slot 3 for the
  // result.
  args.insert(args.begin(), ir::StringImm::new_(name));
  return OpCall(op, std::move(args));
}
Expr Str(std::string_view text) { return ir::StringImm::new_(text); }

// A host function of the CPU target.
PrimFunc Host(std::vector<ir::Var> params, const Stmt& body, Any target = Target("llvm")) {
  // The llvm target makes the function a CPU one, which is enough for the pass to lower it. It
  // also supplies a device type, so tests of a missing device type build their function without
  // this helper.
  return With(Func(std::move(params), body), {{"target", target}});
}
// `body` under the device attributes the packed convention writes.
Stmt OnDevice(const Expr& device_type, const Expr& device_id, const Stmt& body) {
  // Nests the type inside the id. Tests that need one of the two missing write the single Attr
  // themselves.
  return Attr(Any(tvm_ffi::String("default")), "device_id", device_id,
              Attr(Any(tvm_ffi::String("default")), "device_type", device_type, body));
}

tvm_ffi::Map Annotation(int64_t disable) {
  // The value is an int32 IR literal, not a plain integer. A value of 0 leaves the allocation to
  // be lowered, so the key's presence alone does not count.
  std::vector<tvm_ffi::Map::Entry> entries = {{Any(tvm_ffi::String("disable_lower_builtin")), Any(ir::IntImm::new_("int32", disable))}};
  return tvm_ffi::Map::from(entries);
}

// Lowers one function and prints its body. The result starts with the stack allocation when the
// function needs slots, which the tests use to read the frame's size.
std::string Lowered(const PrimFunc& func) { return Repr(At(Any(hd::lower_tvm_builtin_prim_func(func)), "body")); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that contain `part`, without their indentation.
std::string LinesWith(const std::string& text, const std::string& part) {
  // Keeps the order of the matching lines and ends each with a newline, so expected strings need
  // one after their last line as well. Indentation is removed, which hides whether a store sits
  // inside a branch. The part searched for must hold a character other than a space.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line of a printed body has no newline after it, so the end of the text closes it.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (Contains(line, part)) out += line.substr(line.find_first_not_of(' ')) + "\n";
    start = end + 1;
  }
  return out;
}

TEST(LowerTVMBuiltin, OnlyHostFunctionsAreLowered) {
  ir::Var x = Var("x");
  Stmt body = Eval(Packed("f", {x}));
  const struct {
    const char* name;
    PrimFunc func;
    bool lowered;
  } cases[] = {
      {"cpu target", Host({x}, body), true},
      {"no target, no host flag", Func({x}, body), false},
      {"cuda target", Host({x}, body, Target("cuda")), false},
      {"cuda target, host flag false", With(Host({x}, body, Target("cuda")), {{"vura.is_host_func", Any(false)}}), false},
      {"cuda target, host flag 0", With(Host({x}, body, Target("cuda")), {{"vura.is_host_func", Any(int64_t{0})}}), false},
      {"cuda target, host flag 1", With(Host({x}, body, Target("cuda")), {{"vura.is_host_func", Any(int64_t{1})}}), true},
      {"no target, host flag true", With(Func({x}, body), {{"vura.is_host_func", Any(true)}}), true},
      // Only a plain integer or boolean counts, not an IR literal.
      {"host flag literal", With(Func({x}, body), {{"vura.is_host_func", Any(ir::IntImm::new_("int32", 1))}}), false},
  };
  // The table comes down to two conditions, either of which is enough: a CPU target, or a host
  // flag that is a nonzero plain integer or true. With neither, the function is returned as the
  // same object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrimFunc out = hd::lower_tvm_builtin_prim_func(c.func);
    // Compares identity and not structure, so a function rebuilt with equal contents would fail
    // the cases that must be left alone.
    EXPECT_EQ(out.same_as(c.func), !c.lowered);
    if (c.lowered) {
      EXPECT_TRUE(Contains(Repr(At(Any(out), "body")), "vura.tvm_call_packed_lowered(\"f\""));
    }
  }
  // Without builtins the body gets no prelude.
  PrimFunc plain = Host({x}, Eval(Add(x, Int(1))));
  EXPECT_EQ(Lowered(plain), "T.evaluate(x + 1)");
}

TEST(LowerTVMBuiltin, PackedCallsShareTheirFramesArgumentSlots) {
  // Both variables are used below, y in the size cases. Each slot takes three stores: field 13
  // changes with the argument's type, field 14 is 0, and field 15 holds the value widened to 64
  // bits.
  ir::Var x = Var("x"), y = Var("y");
  // A float32, to have the nested call's argument stored as float64, unlike the int32 x in the
  // outer call.
  ir::Var f = ir::Var::new_("f", "float32");
  // The outer call takes slots 0 to 3 (three arguments and the result), the
  // call nested in its arguments 4 and 5, whose stores come first.
  EXPECT_EQ(Lowered(Host({x, f}, Eval(Packed("f", {x, Packed("g", {f}), Str("s")})))),
            "stack_ffi_any = vura.tvm_stack_alloca(\"tvm_ffi_any\", 6)\n"
            "vura.tvm_struct_set(stack_ffi_any, 4, 13, 3)\n"
            "vura.tvm_struct_set(stack_ffi_any, 4, 14, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 4, 15, cast(float64, f))\n"
            "vura.tvm_struct_set(stack_ffi_any, 5, 13, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 5, 14, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 5, 15, int64(0))\n"
            "vura.tvm_struct_set(stack_ffi_any, 0, 13, 1)\n"
            "vura.tvm_struct_set(stack_ffi_any, 0, 14, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 0, 15, cast(int64, x))\n"
            "vura.tvm_struct_set(stack_ffi_any, 1, 13, 1)\n"
            "vura.tvm_struct_set(stack_ffi_any, 1, 14, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 1, 15, cast(int64, vura.tvm_call_packed_lowered(\"g\", stack_ffi_any, 4, 5)))\n"
            "vura.tvm_struct_set(stack_ffi_any, 2, 13, 8)\n"
            "vura.tvm_struct_set(stack_ffi_any, 2, 14, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 2, 15, vura.reinterpret(\"s\"))\n"
            "vura.tvm_struct_set(stack_ffi_any, 3, 13, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 3, 14, 0)\n"
            "vura.tvm_struct_set(stack_ffi_any, 3, 15, int64(0))\n"
            "vura.tvm_call_packed_lowered(\"f\", stack_ffi_any, 0, 3)");
  // The frame is as large as the most slots in use at one time. Two calls in sequence reuse slots
  // 0 to 3 and need 4, while a nested call runs while the outer slots are taken: 3 + 1 for the
  // outer and 2 + 1 for the inner make 7. A call with nothing but a name still needs one slot for
  // its result.
  const struct {
    const char* name;
    Stmt body;
    std::string alloca;
  } sizes[] = {
      {"one call of three arguments", Eval(Packed("f", {x, y, x})), "(\"tvm_ffi_any\", 4)"},
      {"two calls in sequence", Seq({Eval(Packed("f", {x, y, x})), Eval(Packed("g", {x, y, x}))}), "(\"tvm_ffi_any\", 4)"},
      {"two arguments nested in three", Eval(Packed("f", {x, Packed("g", {x, y}), y})), "(\"tvm_ffi_any\", 7)"},
      {"only a name", Eval(Packed("f", {})), "(\"tvm_ffi_any\", 1)"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    std::string body = Lowered(Host({x, y}, c.body));
    // The allocation must come before every store to the stack, so it is the body's first line.
    EXPECT_EQ(body.substr(0, body.find('\n')), "stack_ffi_any = vura.tvm_stack_alloca" + c.alloca);
  }
  // The two numbers are the first slot and the end of the arguments. With no arguments both are 0,
  // and slot 0 receives the result.
  EXPECT_TRUE(Contains(Lowered(Host({x}, Eval(Packed("f", {})))), "vura.tvm_call_packed_lowered(\"f\", stack_ffi_any, 0, 0)"));
  // The cpacked and traced forms; the traced value is passed on as well.
  std::string traced = Lowered(Host({x, y}, Eval(Packed("f", {x, y}, "vura.tvm_call_trace_packed"))));
  // The range 0 to 2 covers x and y, and y, the last argument, follows again as an expression.
  EXPECT_TRUE(Contains(traced, "vura.tvm_call_trace_packed_lowered(\"f\", stack_ffi_any, 0, 2, y)")) << traced;
  EXPECT_TRUE(Contains(Lowered(Host({x}, Eval(Packed("f", {x}, "vura.tvm_call_cpacked")))),
                       "vura.tvm_call_cpacked_lowered(\"f\", stack_ffi_any, 0, 1)"));
}

TEST(LowerTVMBuiltin, ArgumentsAreEncodedByTheirType) {
  ir::Var p = tvm_lib::Pointer("p");
  const struct {
    const char* name;
    // For a string literal or variable alike, the argument is passed as the only one to "f", so it
    // lands in slot 0 and the result in slot 1.
    Expr arg;
    // Stores are separated by bars and leave out their common beginning, so "0, 14, 0)" means a
    // store of 0 to field 14 of slot 0. The pointer has four parts because field 13 is written in
    // both branches of its null check.
    std::string stores;  // the three stores of slot 0, or the error
  } cases[] = {
      {"int32", ir::Var::new_("a", "int32"), "0, 13, 1)|0, 14, 0)|0, 15, cast(int64, a))"},
      {"int64", ir::Var::new_("a", "int64"), "0, 13, 1)|0, 14, 0)|0, 15, a)"},
      {"float32", ir::Var::new_("a", "float32"), "0, 13, 3)|0, 14, 0)|0, 15, cast(float64, a))"},
      {"bool", ir::Var::new_("a", "bool"), "0, 13, 1)|0, 14, 0)|0, 15, cast(int64, a))"},
      {"string", Str("name"), "0, 13, 8)|0, 14, 0)|0, 15, vura.reinterpret(\"name\"))"},
      {"pointer", p, "0, 13, 0)|0, 13, 4)|0, 14, 0)|0, 15, p)"},
      {"int32x4", ir::Var::new_("a", "int32x4"), "ValueError: packed API does not accept vector scalar arguments"},
      {"bfloat16", ir::Var::new_("a", "bfloat16"), "ValueError: unsupported packed API scalar type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ir::Var> params;
    // A variable has to be a parameter of the function to be defined in its body; a string literal
    // is no variable and adds none.
    if (auto var = tvm_ffi::try_convert<ir::Var>(tvm_ffi::AnyView(c.arg))) params.push_back(*var);
    PrimFunc func = Host(params, Eval(Packed("f", {c.arg})));
    // Expected errors share the column with stores and are told apart by this prefix.
    if (c.stores.starts_with("ValueError")) {
      EXPECT_EQ(ErrorOf([&] { hd::lower_tvm_builtin_prim_func(func); }), c.stores);
      continue;
    }
    std::string expected;
    // On the last part, find returns npos, and the length computed from it is large enough for
    // substr to take the rest of the text. The loop then ends before the wrapped start is used
    // again.
    for (size_t start = 0, bar = 0; bar != std::string::npos; start = bar + 1) {
      bar = c.stores.find('|', start);
      expected += "vura.tvm_struct_set(stack_ffi_any, " + c.stores.substr(start, bar - start) + "\n";
    }
    std::string body = Lowered(func);
    // The filter names slot 0, so the zeroed result slot does not appear. Stores from both
    // branches of the null check do, without their indentation.
    EXPECT_EQ(LinesWith(body, "tvm_struct_set(stack_ffi_any, 0, "), expected) << body;
  }
  // A null pointer is passed as none.
  std::string body = Lowered(Host({p}, Eval(Packed("f", {p}))));
  // Checks the branches that the filtered lines cannot show: a null p is marked 0 and any other
  // value 4, while the value store is the same for both.
  EXPECT_TRUE(Contains(body, "if vura.isnullptr(p):\n  vura.tvm_struct_set(stack_ffi_any, 0, 13, 0)\nelse:\n"
                             "  vura.tvm_struct_set(stack_ffi_any, 0, 13, 4)\n")) << body;
}

TEST(LowerTVMBuiltin, ShapesAndArraysLiveOnTheFramesStacks) {
  // The shape stack is sized like the argument stack, by the most entries in use at once. The
  // first call needs 2 + 3 = 5 and the second needs 1, which reuses entry 0 after the first call
  // is done.
  ir::Var n = Var("n"), data = tvm_lib::Pointer("data");
  // Two shapes in one call take entries 0-1 and 2-4; the next call starts
  // again at 0.
  Stmt shapes = Seq({Eval(Packed("f", {OpCall("vura.tvm_stack_make_shape", {n, Int(2)}, "handle"),
                                       OpCall("vura.tvm_stack_make_shape", {Int(3), n, Int(4)}, "handle")})),
                     Eval(Packed("g", {OpCall("vura.tvm_stack_make_shape", {n}, "handle")}))});
  // Entries are int64, so n is cast and literals are rebuilt as int64. Each shape is then passed
  // as the address of its first entry, 0 and 2 here, with the null check that pointers get.
  std::string body = Lowered(Host({n}, shapes));
  EXPECT_EQ(LinesWith(body, "stack_shape"),
            "decl_buffer(stack_shape, vura.tvm_stack_alloca(\"shape\", 5))\n"
            "stack_shape[0] = cast(int64, n)\n"
            "stack_shape[1] = int64(2)\n"
            "stack_shape[2] = int64(3)\n"
            "stack_shape[3] = cast(int64, n)\n"
            "stack_shape[4] = int64(4)\n"
            "if vura.isnullptr(vura.address_of(stack_shape[0])):\n"
            "vura.tvm_struct_set(stack_ffi_any, 0, 15, vura.address_of(stack_shape[0]))\n"
            "if vura.isnullptr(vura.address_of(stack_shape[2])):\n"
            "vura.tvm_struct_set(stack_ffi_any, 1, 15, vura.address_of(stack_shape[2]))\n"
            "stack_shape[0] = cast(int64, n)\n"
            "if vura.isnullptr(vura.address_of(stack_shape[0])):\n"
            "vura.tvm_struct_set(stack_ffi_any, 0, 15, vura.address_of(stack_shape[0]))\n")
      << body;

  // A DLTensor descriptor: ten fields, passed as a tensor.
  auto array = [&](Expr strides, Expr offset, std::vector<Expr> extra = {}) {
    std::vector<Expr> args = {data, OpCall("vura.tvm_stack_make_shape", {n}, "handle"), strides, Int(1),
                              ir::FloatImm::new_("float32", 0), offset};
    args.insert(args.end(), extra.begin(), extra.end());
    return Eval(Packed("f", {OpCall("vura.tvm_stack_make_array", args, "handle")}));
  };
  // The offset of 3 elements is stored in bytes as 3 * 4, and the literal 0 for the strides
  // becomes a null pointer. Device type 1 and id 0 from the surrounding attributes end in fields
  // 10 and 9.
  body = Lowered(Host({n, data}, OnDevice(Int(1), Int(0), array(Int(0), Int(3)))));
  EXPECT_EQ(LinesWith(body, "stack_array"),
            "stack_array = vura.tvm_stack_alloca(\"array\", 1)\n"
            "vura.tvm_struct_set(stack_array, 0, 1, data)\n"
            "vura.tvm_struct_set(stack_array, 0, 2, vura.address_of(stack_shape[0]))\n"
            "vura.tvm_struct_set(stack_array, 0, 3, vura.reinterpret(uint64(0)))\n"
            "vura.tvm_struct_set(stack_array, 0, 4, 1)\n"
            "vura.tvm_struct_set(stack_array, 0, 5, uint8(2))\n"
            "vura.tvm_struct_set(stack_array, 0, 6, uint8(32))\n"
            "vura.tvm_struct_set(stack_array, 0, 7, uint16(1))\n"
            "vura.tvm_struct_set(stack_array, 0, 8, cast(uint64, 3 * 4))\n"
            "vura.tvm_struct_set(stack_array, 0, 9, 0)\n"
            "vura.tvm_struct_set(stack_array, 0, 10, 1)\n"
            "vura.tvm_struct_set(stack_ffi_any, 0, 15, vura.tvm_struct_get(stack_array, 0, 0))\n")
      << body;
  // A descriptor has its own type mark, 7, where a shape or another pointer gets the mark 4 or,
  // when null, 0. No null check is needed for it.
  EXPECT_TRUE(Contains(body, "vura.tvm_struct_set(stack_ffi_any, 0, 13, 7)"));
  // A literal offset of 0 is stored directly as a uint64 zero, with no multiplication by the
  // element size.
  EXPECT_TRUE(Contains(Lowered(Host({n, data}, OnDevice(Int(1), Int(0), array(n, Int(0))))),
                       "vura.tvm_struct_set(stack_array, 0, 8, uint64(0))"));

  // A descriptor that fails leaves its stack entry in use, so the statement
  // reports the escape whatever the descriptor's own error was.
  const std::string escaped = "ValueError: stack shape/array allocations escaped their packed-call scope";
  const struct {
    const char* name;
    Stmt body;
    std::string error;
  } errors[] = {
      {"five arguments", OnDevice(Int(1), Int(0), Eval(Packed("f", {OpCall("vura.tvm_stack_make_array", {data, data, Int(0), Int(1), Int(0)}, "handle")}))),
       escaped},
      {"no device id", Attr(Any(tvm_ffi::String("default")), "device_type", Int(1), array(Int(0), Int(0))), escaped},
      {"no device type", Attr(Any(tvm_ffi::String("default")), "device_id", Int(0), array(Int(0), Int(0))), escaped},
      {"shape outside a packed call", Eval(OpCall("vura.tvm_stack_make_shape", {n}, "handle")), escaped},
      {"no function name", Eval(OpCall("vura.tvm_call_packed", {})), "ValueError: packed call has no function name"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    // Without a target there is no device type unless an attribute gives it.
    PrimFunc func = With(Func({n, data}, c.body), {{"vura.is_host_func", Any(true)}});
    // The first three cases fail on the descriptor: it needs at least six arguments, a device id
    // and a device type. The fourth has no packed call to give its entry back. The last takes no
    // stack entry, so its own message is reported.
    EXPECT_EQ(ErrorOf([&] { hd::lower_tvm_builtin_prim_func(func); }), c.error);
  }
}

TEST(LowerTVMBuiltin, AllocationsBecomeWorkspacesWhenTooLargeForTheStack) {
  ir::Var n = Var("n"), dev = Var("dev");
  // Allocates one float32 dimension, so the byte size is four times the extent: 255 gives 1020
  // bytes and 256 gives 1024, the two sides of the stack limit.
  auto alloc = [&](int64_t extent, std::string_view scope = "global") {
    return Alloc(tvm_lib::Buffer("B", "float32", {Int(extent)}, scope));
  };
  const struct {
    const char* name;
    Stmt body;
    // True when the allocation must turn into a runtime workspace. It stays on the stack if it has
    // a constant size below 1024 bytes, the global scope and a CPU device; failing one of these is
    // enough to move it.
    bool workspace;
  } cases[] = {
      {"255 float32 on the CPU", OnDevice(Int(1), dev, alloc(255)), false},
      {"256 float32 on the CPU", OnDevice(Int(1), dev, alloc(256)), true},
      {"255 float32 on CUDA", OnDevice(Int(2), dev, alloc(255)), true},
      {"255 float32 in shared scope", OnDevice(Int(1), dev, alloc(255, "shared")), true},
      {"variable extent", OnDevice(Int(1), dev, Alloc(FloatBuffer("B", {n}))), true},
      {"255 without a device id", Attr(Any(tvm_ffi::String("default")), "device_type", Int(1), alloc(255)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Lowered(Host({n, dev}, c.body));
    // The case without a device id passes because a stack allocation has no use for one. The same
    // attribute with 256 elements is an error further down.
    EXPECT_EQ(Contains(body, "vura.TVMBackendAllocWorkspace"), c.workspace) << body;
    // The device attributes are consumed.
    EXPECT_FALSE(Contains(body, "device_type")) << body;
  }
  // The size is printed as an unfolded uint64 product of 4 bytes and 256 elements, and the final 2
  // and 32 are float32's type code and bits. The null check comes before the first use of the
  // buffer, and the free comes after the last statement of the region with the same device type
  // and id.
  EXPECT_EQ(Lowered(Host({n, dev}, OnDevice(Int(2), dev, Seq({alloc(256), Eval(n)})))),
            "decl_buffer(B, vura.TVMBackendAllocWorkspace(2, dev, uint64(4) * uint64(256), 2, 32))\n"
            "if vura.isnullptr(B_data):\n"
            "  vura.tvm_throw_last_error()\n"
            "T.evaluate(n)\n"
            "if vura.TVMBackendFreeWorkspace(2, dev, B_data) != 0:\n"
            "  vura.tvm_throw_last_error()");
  // The type is given and the id is not. The workspace call needs both, so there is nothing to
  // fall back on for the id.
  EXPECT_EQ(ErrorOf([&] {
              hd::lower_tvm_builtin_prim_func(
                  Host({n}, Attr(Any(tvm_ffi::String("default")), "device_type", Int(1), alloc(256))));
            }),
            "ValueError: allocation requires a device id");
  // With neither a target nor an attribute, both values are missing, and the device type is the
  // one reported.
  EXPECT_EQ(ErrorOf([&] {
              hd::lower_tvm_builtin_prim_func(With(Func({n}, alloc(256)), {{"vura.is_host_func", Any(true)}}));
            }),
            "ValueError: allocation requires a device type");
}

TEST(LowerTVMBuiltin, FreesCloseTheirLifetimeRegionInReverseOrder) {
  ir::Var n = Var("n"), i = Var("i");
  // The extent n is no constant, so both buffers become workspaces whatever their size and every
  // case below has a free to look for.
  vura::BufferVar a = FloatBuffer("A", {n}), b = FloatBuffer("B", {n});
  auto lowered = [&](const Stmt& body) { return Lowered(Host({n}, OnDevice(Int(2), Int(0), body))); };
  auto frees = [](const std::string& body) { return LinesWith(body, "FreeWorkspace"); };
  // Two in one region: the last one made is released first.
  EXPECT_EQ(frees(lowered(Seq({Alloc(a), Alloc(b), Eval(n)}))),
            "if vura.TVMBackendFreeWorkspace(2, 0, B_data) != 0:\n"
            "if vura.TVMBackendFreeWorkspace(2, 0, A_data) != 0:\n");
  // A loop body releases at the end of each iteration, a branch at its end.
  std::string in_loop = lowered(Loop(i, Int(0), Int(4), Seq({Alloc(a), Eval(i)})));
  // The allocation is placed inside the loop with its free, so each iteration pairs one with the
  // other. Moving just the free after the loop would leave three of the four workspaces
  // unreleased.
  EXPECT_TRUE(Contains(in_loop, "for i in range(4):\n  decl_buffer(A")) << in_loop;
  EXPECT_TRUE(Contains(in_loop, "  T.evaluate(i)\n  if vura.TVMBackendFreeWorkspace(2, 0, A_data) != 0:\n")) << in_loop;
  std::string in_branch = lowered(If(Less(n, Int(2)), Seq({Alloc(a), Eval(n)}), Eval(Int(1))));
  // The free sits before the else, within the branch that allocated. On the other path B_data or
  // A_data would not exist, so a free after the whole if could not name it.
  EXPECT_TRUE(Contains(in_branch, "  T.evaluate(n)\n  if vura.TVMBackendFreeWorkspace(2, 0, A_data) != 0:\n"
                                  "    vura.tvm_throw_last_error()\nelse:\n")) << in_branch;
  // Any other attribute is a region of its own and stays.
  std::string in_attr = lowered(Attr(Any(tvm_ffi::String("x")), "pragma", Int(1), Seq({Alloc(a), Eval(n)})));
  // Only the "default" device attributes are taken off. This one is printed around its body, and
  // the workspace is both made and freed within it.
  EXPECT_TRUE(Contains(in_attr, "with attr(\"x\", \"pragma\", 1):\n  decl_buffer(A")) << in_attr;
  EXPECT_TRUE(Contains(in_attr, "  T.evaluate(n)\n  if vura.TVMBackendFreeWorkspace")) << in_attr;

  // The annotation that keeps an allocation, and scalable vectors.
  const struct {
    const char* name;
    Stmt alloc;
    // Whether the allocation comes through as written. A scalable vector counts as kept even on a
    // device, because its byte size is not a compile-time constant.
    bool kept;
  } kept[] = {
      {"disable_lower_builtin 1",
       vura::AllocBuffer::with_metadata(a, Annotation(1), std::nullopt),
       true},
      {"disable_lower_builtin 0",
       vura::AllocBuffer::with_metadata(a, Annotation(0), std::nullopt),
       false},
      {"scalable vector", Alloc(tvm_lib::Buffer("S", "float32xvscalex4", {Int(1024)})), true},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    PrimFunc func = Host({n}, OnDevice(Int(2), Int(0), c.alloc));
    // A kept allocation is the whole printed body: the device attributes are gone, and neither a
    // workspace call nor a free was added.
    EXPECT_EQ(Lowered(func) == Repr(c.alloc), c.kept) << Lowered(func);
  }
  // Kept even with no device attributes at all.
  PrimFunc bare = Host({n}, kept[0].alloc);
  // Nothing asks for the device of an allocation that is kept, so the missing id does not raise
  // the error that a workspace would.
  EXPECT_EQ(Lowered(bare), Repr(kept[0].alloc));
}

TEST(LowerTVMBuiltin, AParallelLoopHasAFrameOfItsOwn) {
  ir::Var x = Var("x"), i = Var("i");
  // Iterations of a parallel loop can run at the same time, and slots shared between them would be
  // overwritten while another call reads them. The call inside therefore gets a stack allocated in
  // the loop body, one for each iteration.
  std::string body = Lowered(Host({x}, Seq({Eval(Packed("f", {x})),
                                            Loop(i, Int(0), Int(4), Eval(Packed("g", {x, i, x})), vura::PARALLEL)})));
  // The function's frame counts the call outside the loop only.
  EXPECT_EQ(body.substr(0, body.find('\n')), "stack_ffi_any = vura.tvm_stack_alloca(\"tvm_ffi_any\", 2)");
  EXPECT_TRUE(Contains(body, "for i in parallel(4):\n  stack_ffi_any = vura.tvm_stack_alloca(\"tvm_ffi_any\", 4)\n"))
      << body;
  PrimFunc out = hd::lower_tvm_builtin_prim_func(Host({x}, Seq({Eval(Packed("f", {x})),
                                                                 Loop(i, Int(0), Int(4), Eval(Packed("g", {x})), vura::PARALLEL)})));
  // Statement 0 is the outer allocation, 1 to 6 are three stores for each of two slots, 7 is the
  // call and 8 the loop. The two stacks print under the same name but must be different variables,
  // so that each is bound once.
  EXPECT_FALSE(Same(At(Any(out), "body.stmts.0.var"), At(Any(out), "body.stmts.8.body.stmts.0.var").as<ObjectRef>()));
}

TEST(LowerTVMBuiltin, DeviceApiCallsContextIdsAndAnyLists) {
  ir::Var x = Var("x"), list = tvm_lib::Pointer("list");
  // DMA calls become packed calls of the device's API.
  std::string dma = Lowered(Host({x}, OnDevice(Int(2), Int(0), Eval(OpCall("vura.dma_copy", {x, Int(8)})))));
  EXPECT_TRUE(Contains(dma, "vura.tvm_call_packed_lowered(\"device_api.cuda.dma_copy\", stack_ffi_any, 0, 2)")) << dma;
  // A context id is 0 of its type, whatever its arguments.
  EXPECT_EQ(Lowered(Host({x}, Eval(OpCall("vura.tvm_context_id", {x}, "int64")))), "T.evaluate(int64(0))");
  // An any-list store calls first, then moves the result; its list and
  // index stay as they came.
  Expr store = OpCall("vura.anylist_setitem_call_packed",
                      {list, Packed("h", {}), Str("f"), OpCall("vura.anylist_getitem", {list, Int(1)})});
  std::string body = Lowered(Host({x, list}, Eval(store)));
  // An argument read from a list is copied straight into its slot by the runtime, so it gets none
  // of the typed stores that other arguments have.
  EXPECT_TRUE(Contains(body, "vura.TVMBackendAnyListSetPackedArg(list, 1, stack_ffi_any, 0)\n")) << body;
  EXPECT_TRUE(Contains(body, "vura.tvm_call_packed_lowered(\"f\", stack_ffi_any, 0, 1)\n")) << body;
  // The result of "f" is in slot 1, after its single argument, and is moved from there. This has
  // to follow the call, since the slot holds no result before it.
  EXPECT_TRUE(Contains(body, "vura.TVMBackendAnyListMoveFromPackedReturn(list, vura.tvm_call_packed(\"h\"), stack_ffi_any, 1)"))
      << body;

  const struct {
    const char* name;
    Stmt body;
    std::string error;
  } errors[] = {
      {"device type 5", OnDevice(Int(5), Int(0), Eval(OpCall("vura.dma_wait", {x}))), "ValueError: unknown device type"},
      {"device type 17", OnDevice(Int(17), Int(0), Eval(OpCall("vura.dma_wait", {x}))), "ValueError: unknown device type"},
      {"variable device type", OnDevice(x, Int(0), Eval(OpCall("vura.dma_wait", {x}))),
       "ValueError: device method requires a constant device type"},
      {"short any-list store", Eval(OpCall("vura.anylist_setitem_call_packed", {list, Int(0)})),
       "ValueError: anylist setitem packed call expects at least three arguments"},
      {"device attribute of no type", Attr(Any(tvm_ffi::String("default")), "device_id", Str("zero"), Eval(x)),
       "TypeError: Cannot convert from type `ir.StringImm` to `TypedExpr<ir.PrimType>`"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    // A list store needs at least a list, an index and a function name, so two arguments fall
    // short. The string given as device id fails on its type although nothing in its body uses the
    // device.
    EXPECT_EQ(ErrorOf([&] { hd::lower_tvm_builtin_prim_func(Host({x, list}, c.body)); }), c.error);
  }
}

TEST(LowerTVMBuiltin, NdAllocationsCallTheDeviceApi) {
  ir::Var p = tvm_lib::Pointer("p"), n = Var("n");
  // Typed as the pointer it binds.
  Stmt bind = vura::Bind::with_span(p, ir::Call::with_metadata(p->ty, ir::Op::get("vura.nd_mem_alloc_with_scope"),
                                                          {Str("global.texture"), n}, ObjectRef(), {}, std::nullopt),
                               std::nullopt);
  std::string body = Lowered(Host({n}, OnDevice(Int(2), Int(0), Seq({bind, Eval(p)}))));
  // The check on p stands directly after its Bind and before the statement that uses it, so a
  // failed allocation is reported first.
  EXPECT_TRUE(Contains(body, "p = vura.tvm_call_packed_lowered(\"device_api.cuda.alloc_nd\", stack_ffi_any, 0, 6)\n"
                             "if vura.isnullptr(p):\n  vura.tvm_throw_last_error()\nT.evaluate(p)\n")) << body;
  // The free takes four arguments and its result is compared with 0, in the same way as the free
  // of a plain workspace.
  EXPECT_TRUE(Contains(body, "if vura.tvm_call_packed_lowered(\"device_api.cuda.free_nd\", stack_ffi_any, 0, 4) != 0:\n"))
      << body;
  // The llvm target gives a device type even without attributes, so the id is the first thing
  // missing.
  EXPECT_EQ(ErrorOf([&] { hd::lower_tvm_builtin_prim_func(Host({n}, Seq({bind, Eval(p)}))); }),
            "ValueError: nd allocation requires a device id");
}

TEST(LowerTVMBuiltin, ThePassObjectRunsOnEachFunction) {
  ir::Var x = Var("x");
  tvm::transform::Pass pass = hd::lower_tvm_builtin_pass();
  // The registered name is what pass lists and configuration refer to, so it is checked as text.
  EXPECT_EQ(At(Any(pass), "pass_info.name").as<tvm_ffi::String>().str(), "vura.LowerTVMBuiltin");
  PrimFunc func = Host({x}, Eval(Packed("f", {x})));
  // Running the pass must give the same body as calling the function directly; the two are
  // compared as printed text, as each run makes new stack variables.
  EXPECT_EQ(Repr(At(RunPass(pass, Any(func)), "body")), Lowered(func));
  // A function without a body is refused with an error, although its CPU target would otherwise
  // have it lowered.
  EXPECT_EQ(ErrorOf([&] { hd::lower_tvm_builtin_prim_func(WithoutBody(func)); }), "RuntimeError: PrimFunc has no body");
}

}  // namespace
}  // namespace lower_tvm_builtin_test
}  // namespace host_device_test
