// The packed calling convention: the new signature and attributes, the
// argument checks and bindings, DLTensor checks, returns, subroutine calls,
// the module pass and its errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_device_fixtures.h"
#include "passes/host_device/make_packed_api.h"
#include "tvm/vura/buffer_type.h"

namespace host_device_test {
namespace make_packed_api_test {
namespace {

namespace hd = passes::host_device;

// Gives the function both attributes that make it a candidate for the rewrite: a target with a
// host half, here cuda hosted by llvm, and the symbol "main". Cases below replace one of them
// through With, or start from a bare Func to leave one out. The symbol is also the name that the
// quoted signatures begin with.
PrimFunc Main(std::vector<ir::Var> params, const Stmt& body, Any target = Target("cuda", "llvm")) {
  return With(Func(std::move(params), body), {{"target", target}, {"global_symbol", Any("main")}});
}

Stmt Return(const Expr& value) { return ir::make_node<vura::Return>(ir::OptionalRef<ir::Span>(), value); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A float32 buffer with every field of its type given.
vura::BufferVar BufferWith(std::string_view name, std::string_view dtype, std::vector<Expr> shape,
                           std::vector<Expr> strides, std::optional<Expr> elem_offset, int32_t offset_factor) {
  // Lets a case choose strides, offset and factor itself. An empty strides vector declares none.
  // The factor counts elements, not bytes: 16 with float32 asks for 16 * 4 = 64 bytes, the number
  // that the misalignment message prints.
  return tvm_lib::BufferOfType(
      name, vura::BufferType::normalize_and_allocate("global", ir::PrimType::new_(dtype), std::move(shape),
                                                     std::move(strides), std::move(elem_offset), 0,
                                                     offset_factor, tvm_ffi::ObjectRef(), {}, std::nullopt));
}

// The signature as error messages quote it. An int32 constant extent prints bare, as the 4 here,
// while an int64 one would print as T.int64(4).
constexpr const char* kMainSignature = "main(n: int32, A: Tensor([n, 4], float32))";

TEST(MakePackedAPI, TensorFunctionGetsThePackedSignatureAndItsChecks) {
  ir::Var n = Var("n");
  vura::BufferVar a = FloatBuffer("A", {n, Int(4)});
  // The body reads A[0, 1] and writes A[0, 0], but never uses n. The checks on n expected below
  // therefore come from the parameter list and the shape of A, not from the body.
  PrimFunc func = With(Main({n, a}, Store(a, Load(a, {Int(0), Int(1)}), {Int(0), Int(0)})),
                       {{"vura.noalias", Any(true)}});
  PrimFunc out = hd::make_packed_api_prim_func(func);
  // The target loses its device half (cuda/llvm becomes llvm), the symbol gains the prefix
  // "__tvm_ffi_", and an attribute the pass has no interest in survives. The comparison also fixes
  // the order: the three attributes that the pass sets follow the untouched one, although target
  // and global_symbol came first in the input.
  EXPECT_EQ(AttrsOf(Any(out)), "vura.noalias=true\ncalling_conv=1\ntarget=llvm\nglobal_symbol=\"__tvm_ffi_main\"\n");
  EXPECT_EQ(Repr(At(Any(out), "return_type")), "int32");
  // The whole body, from the outside in: count, null and type checks with
  // the bindings in program order, the device attributes, the equality
  // checks, the declaration, the set-device call, the compute scope and the
  // return of 0.
  const std::string sig = kMainSignature;
  // These two fragments recur in the expected messages. They are raw strings, so the \n stays a
  // backslash and an n, which is how the printed form escapes a line break inside a literal. Each
  // fragment opens and closes in the middle of the list, so the quotes only balance once it is
  // joined to its neighbours.
  const std::string when = R"(" when calling:\n  `", ")" + sig + R"(")";
  const std::string at = R"(, "`,\n  expected ", )";
  // The order matters because each read relies on the checks before it: args is tested for null
  // before a slot is read, A.handle before its fields, and ndim before the shape is indexed. For
  // the shape [n, 4] compact strides are 4 and 1. The outer one is excused when n == 1, since a
  // dimension of one element never steps. Null strides skip that check altogether, and a null data
  // pointer passes only when n * 4 is 0.
  EXPECT_EQ(Repr(out),
            "def prim_func(self_handle: ir.PointerType(span=None, element_type=, storage_scope=\"global\"), "
            "args: ir.PointerType(span=None, element_type=, storage_scope=\"global\"), num_args: int32, "
            "result: ir.PointerType(span=None, element_type=, storage_scope=\"global\")):\n"
            R"(  assert num_args == 2, "TypeError", ["Expected ", "2", " arguments", )" + when + R"(, "`"])" "\n"
            R"(  assert not vura.isnullptr(args), "TypeError", ["args pointer is NULL", )" + when + R"(, "`"])" "\n"
            "  n.type_index = vura.tvm_struct_get(args, 0, 13)\n"
            R"(  assert (n.type_index == 1) or (n.type_index == 2), "TypeError", ["Mismatched type on argument #", "0", )" + when + at + R"("int"])" "\n"
            "  n = cast(int32, vura.tvm_struct_get(args, 0, 15))\n"
            "  A.type_index = vura.tvm_struct_get(args, 1, 13)\n"
            R"(  assert (((A.type_index == 0) or (A.type_index == 4)) or (A.type_index == 7)) or (A.type_index >= 64), "TypeError", ["Mismatched type on argument #", "1", )" + when + at + R"("Tensor"])" "\n"
            "  A.handle = prim.if_then_else(A.type_index == 70, vura.handle_add_byte_offset(vura.tvm_struct_get(args, 1, 15), 24), vura.tvm_struct_get(args, 1, 15))\n"
            R"(  assert not vura.isnullptr(A.handle), "TypeError", ["Mismatched type on argument #", "1", )" + when + at + R"("Tensor"])" "\n"
            R"(  assert 2 == vura.tvm_struct_get(A.handle, 0, 4), "ValueError", ["Mismatched ", "A", ".ndim on argument #", "1", )" + when + at + R"("2"])" "\n"
            R"(  assert ((vura.tvm_struct_get(A.handle, 0, 5) == uint8(2)) and (vura.tvm_struct_get(A.handle, 0, 6) == uint8(32))) and (vura.tvm_struct_get(A.handle, 0, 7) == uint16(1)), "TypeError", ["Mismatched ", "A", ".dtype on argument #", "1", )" + when + at + R"("float32"])" "\n"
            "  main.A_shape = vura.tvm_struct_get(A.handle, 0, 2)\n"
            "  main.A_strides = vura.tvm_struct_get(A.handle, 0, 3)\n"
            R"(  assert vura.tvm_struct_get(A.handle, 0, 10) == 2, "ValueError", ["Mismatched ", "A", ".device_type on argument #", "1", )" + when + at + R"("cuda"])" "\n"
            "  dev_id = vura.tvm_struct_get(A.handle, 0, 9)\n"
            "  with attr(A, \"storage_alignment\", 64):\n"
            "    with attr(\"default\", \"device_id\", dev_id):\n"
            "      with attr(\"default\", \"device_type\", 2):\n"
            R"(        assert cast(int32, vura.tvm_struct_get(args, 0, 15)) == cast(int32, vura.tvm_struct_get(main.A_shape, 0, 17)), "ValueError", ["Mismatched value"])" "\n"
            "        if not vura.isnullptr(main.A_strides):\n"
            R"(          assert (1 == cast(int32, vura.tvm_struct_get(main.A_strides, 1, 17))) and ((n == 1) or (4 == cast(int32, vura.tvm_struct_get(main.A_strides, 0, 17)))), "ValueError", ["Mismatched ", "A", ".strides on argument #", "1", )" + when + R"(, "`,\n  expected to be compact array"])" "\n"
            R"(        assert ((n * 4) == 0) or (not vura.isnullptr(vura.reinterpret(vura.tvm_struct_get(A.handle, 0, 1)))), "ValueError", ["A", " data pointer is NULL on argument #", "1", )" + when + R"(, "`,\n  expected non-NULL data pointer"])" "\n"
            R"(        assert cast(int32, vura.tvm_struct_get(main.A_shape, 1, 17)) == 4, "ValueError", ["Invalid ", "A.shape[1]", " on argument #", "1", )" + when + at + R"("4"])" "\n"
            R"(        assert uint64(0) == vura.tvm_struct_get(A.handle, 0, 8), "ValueError", ["Invalid ", "A.byte_offset", " on argument #", "1", )" + when + at + R"("0"])" "\n"
            "        decl_buffer(A, vura.reinterpret(vura.tvm_struct_get(A.handle, 0, 1)))\n"
            "        vura.tvm_call_packed(\"__tvm_set_device\", 2, dev_id)\n"
            "        with attr(0, \"compute_scope\", \"main_compute_\"):\n"
            "          A[0, 0] = A[0, 1]\n"
            "        return 0");
  // Every message shares the two literals of the function.
  Any first = At(Any(out), "body.stmts.0.message_parts");
  // The shared literals sit at different places. The count message has three parts of its own
  // ("Expected ", "2", " arguments"), so they follow at 3 and 4; the null message has one part, so
  // they follow at 1 and 2.
  Any second = At(Any(out), "body.stmts.1.message_parts");
  // Compares the literal nodes themselves, because equal text would also pass if each message had
  // built its own copy.
  EXPECT_TRUE(Same(At(first, "3"), At(second, "1").as<ObjectRef>()));
  EXPECT_TRUE(Same(At(first, "4"), At(second, "2").as<ObjectRef>()));
  // The data pointer is typed as the buffer's element pointer, and the
  // declaration is of the parameter itself.
  Any decl = At(Any(out), "body.stmts.15.body.body.body.stmts.5");
  // The path follows the printed body. Fifteen statements, 0 to 14, come before the
  // storage_alignment scope, three nested attribute scopes are then entered, and five checks
  // precede the declaration. Adding or removing a check in the pass shifts these indices as well
  // as the long text above.
  EXPECT_TRUE(Same(At(decl, "buffer"), a));
  EXPECT_EQ(Repr(At(decl, "data.ty")), R"(ir.PointerType(span=None, element_type=float32, storage_scope="global"))");
  // The input is left as it was.
  EXPECT_EQ(AttrsOf(Any(func)), "target=cuda/llvm\nglobal_symbol=\"main\"\nvura.noalias=true\n");
}

// A function qualifies when it has a symbol, a target with a host, and a calling_conv that is
// absent or zero. The boolean cases show that the attribute is read as an integer: false counts as
// 0 and is rewritten, true counts as non-zero and is skipped.
TEST(MakePackedAPI, OnlyQualifyingHostFunctionsAreRewritten) {
  ir::Var n = Var("n");
  PrimFunc plain = Func({n}, Eval(n));
  const struct {
    const char* name;
    PrimFunc func;
    bool rewritten;
  } cases[] = {
      {"no global_symbol", With(plain, {{"target", Target("cuda", "llvm")}}), false},
      {"calling_conv 2", With(Main({n}, Eval(n)), {{"calling_conv", Any(int64_t{2})}}), false},
      {"calling_conv true", With(Main({n}, Eval(n)), {{"calling_conv", Any(true)}}), false},
      {"target without host", Main({n}, Eval(n), Target("cuda")), false},
      {"calling_conv 0", With(Main({n}, Eval(n)), {{"calling_conv", Any(int64_t{0})}}), true},
      {"calling_conv false", With(Main({n}, Eval(n)), {{"calling_conv", Any(false)}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrimFunc out = hd::make_packed_api_prim_func(c.func);
    // A skipped function must come back as the very same object, not as an equal copy.
    EXPECT_EQ(out.same_as(c.func), !c.rewritten);
    if (c.rewritten) {
      // The earlier 0 or false is replaced by the integer 1, so running the pass on its own result
      // would find a non-zero convention and skip it.
      EXPECT_EQ(Repr(AttrOf(Any(out), "calling_conv")), "1");
    }
  }
}

// The device id and type are taken from a tensor argument, so a function with scalars alone gets
// neither scope, even when its target is cuda. The set-device call needs a tensor too, and in
// addition a device other than the CPU.
TEST(MakePackedAPI, DeviceAttributesComeFromTensorArguments) {
  ir::Var n = Var("n");
  vura::BufferVar a = FloatBuffer("A", {Int(4)});
  const struct {
    const char* name;
    PrimFunc func;
    bool attrs;
    bool set_device;
  } cases[] = {
      {"cpu tensor", Main({a}, Eval(Int(1)), Target("llvm", "llvm")), true, false},
      {"cuda tensor", Main({a}, Eval(Int(1))), true, true},
      {"no tensor", Main({n}, Eval(n)), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Repr(hd::make_packed_api_prim_func(c.func));
    EXPECT_EQ(Contains(body, R"(with attr("default", "device_id", dev_id):)"), c.attrs);
    EXPECT_EQ(Contains(body, R"(with attr("default", "device_type", )"), c.attrs);
    EXPECT_EQ(Contains(body, "__tvm_set_device"), c.set_device);
    // The compute scope does not depend on the arguments, so it is expected in all three cases.
    EXPECT_TRUE(Contains(body, R"(with attr(0, "compute_scope", "main_compute_"):)"));
  }
}

// A return turns into three stores to the result slot, followed by a return of 0. The first store
// is the kind of the value: 1 for an integer, 2 for a bool, 3 for a float and 4 for a pointer. The
// value itself goes last and is widened: int32 and bool to int64, float16 to float64. The
// function's own return value is thus free to carry the status.
TEST(MakePackedAPI, ReturnsStoreTheirValueAndKindInTheResultSlot) {
  ir::Var x = Var("x");
  const struct {
    const char* name;
    Expr value;
    std::string stores;  // "" when the pass fails
    std::string error;
  } cases[] = {
      {"int32", x, "13, 1)|14, 0)|15, cast(int64, x))", ""},
      {"float16", ir::FloatImm::new_("float16", 1.5), "13, 3)|14, 0)|15, float64(1.5))", ""},
      {"bool", ir::IntImm::new_("bool", 1), "13, 2)|14, 0)|15, int64(1))", ""},
      {"pointer", tvm_lib::Pointer("p"), "13, 4)|14, 0)|15, p)", ""},
      {"bfloat16", ir::FloatImm::new_("bfloat16", 1.0), "", "ValueError: MakePackedAPI does not support this return type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ir::Var> params = {x};
    // A returned pointer variable has to be a parameter as well, or the pass would reject the
    // function for using a variable that is not passed in. Since x is in the list already, it is
    // excluded here and not added twice.
    if (auto pointer = tvm_ffi::try_convert<ir::Var>(tvm_ffi::AnyView(c.value)); pointer && !pointer->same_as(x)) {
      params.push_back(*pointer);
    }
    PrimFunc func = Main(params, Return(c.value));
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf([&] { hd::make_packed_api_prim_func(func); }), c.error);
      continue;
    }
    std::string body = Repr(At(Any(hd::make_packed_api_prim_func(func)), "body"));
    std::string expected;
    size_t start = 0;
    // Splits the expected text at '|' and completes each piece to a full store, so "13, 1)"
    // becomes "vura.tvm_struct_set(result, 0, 13, 1)". The comma expression finds the next bar
    // before the bound is tested. The last piece has no bar and must leave through the break: npos
    // + 1 wraps to 0 and would start the scan again.
    for (size_t bar; (bar = c.stores.find('|', start)), start <= c.stores.size(); start = bar + 1) {
      std::string store = c.stores.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      expected += "  vura.tvm_struct_set(result, 0, " + store + "\n";
      if (bar == std::string::npos) break;
    }
    // Two returns are expected. The inner one replaces the original return after the stores, and
    // the outer one ends the body for paths that reach its end without returning.
    EXPECT_TRUE(Contains(body, "with attr(0, \"compute_scope\", \"main_compute_\"):\n" + expected + "  return 0\nreturn 0"))
        << body;
  }
}

// What counts is whether any enclosing loop is parallel, not just the nearest one, so a serial
// loop in between does not help. The third case guards the way out: once the parallel loop has
// ended, a return is allowed again.
TEST(MakePackedAPI, ReturnsInsideParallelLoopsAreRefused) {
  ir::Var x = Var("x"), i = Var("i"), j = Var("j");
  const struct {
    const char* name;
    Stmt body;
    bool refused;
  } cases[] = {
      {"in a parallel loop", Loop(i, Int(0), Int(4), Return(x), vura::PARALLEL), true},
      {"in a serial loop in a parallel loop",
       Loop(i, Int(0), Int(4), Loop(j, Int(0), Int(4), Return(x)), vura::PARALLEL), true},
      {"after a parallel loop", Seq({Loop(i, Int(0), Int(4), Eval(i), vura::PARALLEL), Return(x)}), false},
      {"in a serial loop", Loop(i, Int(0), Int(4), Return(x)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ErrorOf gives an empty string when nothing is thrown, so the accepted cases also prove that
    // the whole pass ran through.
    EXPECT_EQ(ErrorOf([&] { hd::make_packed_api_prim_func(Main({x}, c.body)); }),
              c.refused ? "ValueError: Return cannot be used in parallel scope" : "");
  }
}

// The kinds a parameter accepts are wider than its own type. A float also takes an integer or a
// bool (3, or 1 and 2), and a bool also takes an integer. A pointer takes the kinds 0, 4, 7 and
// everything from 64 up, and for kind 70 the handle is moved on by 24 bytes before use. Types with
// no packed form fail while the pass runs, not when the function is called.
TEST(MakePackedAPI, ScalarAndPointerArgumentsAreDecodedByTheirType) {
  const struct {
    const char* name;
    ir::Var param;
    std::string decoded;  // the binding statements after the type check
    std::string error;
  } cases[] = {
      {"float32", ir::Var::new_("f", "float32"),
       "(f.type_index == 3) or ((f.type_index == 1) or (f.type_index == 2)), \"TypeError\", [\"Mismatched type on argument #\", \"0\", \" when calling:\\n  `\", \"main(f: float32)\", \"`,\\n  expected \", \"float\"]\n"
       "f = prim.if_then_else(f.type_index == 3, cast(float32, vura.tvm_struct_get(args, 0, 15)), cast(float32, vura.tvm_struct_get(args, 0, 15)))",
       ""},
      {"bool", ir::Var::new_("b", "bool"),
       "(b.type_index == 2) or (b.type_index == 1), \"TypeError\", [\"Mismatched type on argument #\", \"0\", \" when calling:\\n  `\", \"main(b: bool)\", \"`,\\n  expected \", \"boolean\"]\n"
       "b = cast(bool, vura.tvm_struct_get(args, 0, 15))",
       ""},
      {"pointer", tvm_lib::Pointer("p"),
       "(((p.type_index == 0) or (p.type_index == 4)) or (p.type_index == 7)) or (p.type_index >= 64), \"TypeError\", [\"Mismatched type on argument #\", \"0\", \" when calling:\\n  `\", \"main(p: pointer)\", \"`,\\n  expected \", \"pointer\"]\n"
       "p = vura.reinterpret(prim.if_then_else(p.type_index == 70, vura.handle_add_byte_offset(vura.tvm_struct_get(args, 0, 15), 24), vura.tvm_struct_get(args, 0, 15)))",
       ""},
      {"int32x4", ir::Var::new_("v", "int32x4"), "", "ValueError: Cannot pass vector type through packed API"},
      {"bfloat16", ir::Var::new_("h", "bfloat16"), "", "ValueError: unsupported packed parameter type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrimFunc func = Main({c.param}, Eval(Int(0)), Target("llvm", "llvm"));
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf([&] { hd::make_packed_api_prim_func(func); }), c.error);
      continue;
    }
    std::string body = Repr(At(Any(hd::make_packed_api_prim_func(func)), "body"));
    // The joined text pins three neighbouring statements: the kind is read, then asserted, then
    // the value is bound. Nothing may come between them, because the binding interprets the slot
    // on the strength of that assert.
    EXPECT_TRUE(Contains(body, "type_index = vura.tvm_struct_get(args, 0, 13)\nassert " + c.decoded + "\n")) << body;
  }
}

TEST(MakePackedAPI, CountChecksAndRepeatedParameters) {
  // No parameters: the count check alone, no null check of args.
  std::string none = Repr(At(Any(hd::make_packed_api_prim_func(Main({}, Eval(Int(0))))), "body"));
  // The line break inside the message is printed escaped, so the first real newline is the end of
  // the assert and the substring holds just the count check.
  EXPECT_EQ(none.substr(0, none.find('\n')),
            R"~(assert num_args == 0, "TypeError", ["Expected ", "0", " arguments", " when calling:\n  `", "main()", "`"])~");
  EXPECT_FALSE(Contains(none, "args pointer is NULL"));
  // The same variable twice is bound once and then checked.
  ir::Var n = Var("n");
  // The second slot is not ignored: a caller who passes 3 and 4 for the same n must get an error
  // instead of having 3 used silently.
  std::string twice = Repr(At(Any(hd::make_packed_api_prim_func(Main({n, n}, Eval(n)))), "body"));
  EXPECT_TRUE(Contains(twice, "n = cast(int32, vura.tvm_struct_get(args, 0, 15))\n"));
  EXPECT_FALSE(Contains(twice, "n = cast(int32, vura.tvm_struct_get(args, 1, 15))\n"));
  EXPECT_TRUE(Contains(twice, R"(assert cast(int32, vura.tvm_struct_get(args, 0, 15)) == cast(int32, vura.tvm_struct_get(args, 1, 15)), "ValueError", ["Mismatched value"])"));
}

// The checks follow from the buffer type alone, as the bodies below use none of the tensors. The
// first place where a variable occurs binds it and later places are compared with it: A.shape[0]
// gives n and A gives dev_id, so B only adds two equality checks.
TEST(MakePackedAPI, TensorShapesStridesAndOffsetsByTheirBufferType) {
  // With declared strides {s, 1}, s is bound from the tensor. If its strides pointer is null, the
  // compact value is used instead, which for the shape [n, 4] is shape[1] * 1, hence the read of
  // shape[1]. The test for a compact array then has no place, since the type allows other strides.
  ir::Var n = Var("n"), s = Var("s"), off = Var("off");
  // A rank 0 tensor has an extent product of 1, so its data must not be null, while a zero extent
  // gives 0 == 0 and lets a null pointer through. A variable offset is recovered from the byte
  // offset divided by the 4 bytes of a float32, so 64 bytes bind off = 16. A factor of 1 divides
  // every offset and therefore emits no alignment check.
  const struct {
    const char* name;
    std::vector<ir::Var> params;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"a second tensor over n checks n and dev_id",
       {FloatBuffer("A", {n}), FloatBuffer("B", {n})},
       {R"(assert cast(int32, vura.tvm_struct_get(main.A_shape, 0, 17)) == cast(int32, vura.tvm_struct_get(main.B_shape, 0, 17)), "ValueError", ["Mismatched value"])",
        R"(assert vura.tvm_struct_get(A.handle, 0, 9) == vura.tvm_struct_get(B.handle, 0, 9), "ValueError", ["Mismatched value"])"},
       {}},
      {"int4 is neither dtype nor shape checked",
       {n, tvm_lib::Buffer("Q", "int4", {n})},
       {"main.Q_shape = vura.tvm_struct_get(Q.handle, 0, 2)"},
       {".dtype on argument", "main.Q_shape, 0, 17"}},
      {"rank 0",
       {FloatBuffer("R", {})},
       {R"(assert 0 == vura.tvm_struct_get(R.handle, 0, 4))",
        R"(assert (int64(1) == int64(0)) or (not vura.isnullptr(vura.reinterpret(vura.tvm_struct_get(R.handle, 0, 1)))))"},
       {".strides on argument"}},
      {"zero extent",
       {FloatBuffer("Z", {Int(0)})},
       {R"(assert (0 == 0) or (not vura.isnullptr()"},
       {}},
      {"declared strides",
       {BufferWith("S", "float32", {n, Int(4)}, {s, Int(1)}, std::nullopt, 1)},
       {R"(assert prim.if_then_else(vura.isnullptr(main.S_strides), 1, cast(int32, vura.tvm_struct_get(main.S_strides, 1, 17))) == 1, "ValueError", ["Invalid ", "S.strides[1]")",
        "s = prim.if_then_else(vura.isnullptr(main.S_strides), cast(int32, vura.tvm_struct_get(main.S_shape, 1, 17)), cast(int32, vura.tvm_struct_get(main.S_strides, 0, 17)))"},
       {"expected to be compact array"}},
      {"variable offset with factor 16",
       {BufferWith("O", "float32", {Int(8)}, {}, Expr(off), 16)},
       {"off = cast(int32, vura.tvm_struct_get(O.handle, 0, 8) / uint64(4))",
        R"~(assert (off % 16) == 0, "ValueError", ["Misaligned Tensor data on argument #", "0", " when calling:\n  `", "main(O: Tensor([8], float32))", "`,\n  expected data alignment=", "64", " bytes"])~"},
       {}},
      {"variable offset with factor 1",
       {BufferWith("P", "float32", {Int(8)}, {}, Expr(off), 1)},
       {"off = cast(int32, vura.tvm_struct_get(P.handle, 0, 8) / uint64(4))"},
       {"Misaligned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Repr(At(Any(hd::make_packed_api_prim_func(Main(c.params, Eval(Int(0))))), "body"));
    for (const std::string& part : c.present) EXPECT_TRUE(Contains(body, part)) << part << "\n" << body;
    // The absent parts are short pieces of text, so that a check reworded elsewhere in its message
    // is still caught.
    for (const std::string& part : c.absent) EXPECT_FALSE(Contains(body, part)) << part;
  }
  // A tensor of an unknown device type names it "device"; the signature
  // shows non-int32 constants with their dtype.
  std::string body = Repr(At(Any(hd::make_packed_api_prim_func(
                                 Main({FloatBuffer("A", {n, ir::IntImm::new_("int64", 4)})}, Eval(Int(0)),
                                      Target("hexagon", "llvm")))),
                             "body"));
  EXPECT_TRUE(Contains(body, R"~("main(A: Tensor([n, T.int64(4)], float32))", "`,\n  expected ", "device"])~")) << body;
}

// A function that has a symbol but no target is an error here, whereas one without a symbol is
// returned as it was. Attributes of the wrong type raise a conversion error too and are not
// treated as absent.
TEST(MakePackedAPI, Errors) {
  ir::Var n = Var("n"), loose = Var("loose");
  const struct {
    const char* name;
    PrimFunc func;
    std::string error;
  } cases[] = {
      {"no target", With(Func({n}, Eval(n)), {{"global_symbol", Any("main")}}),
       "ValueError: MakePackedAPI requires the target attribute"},
      {"undefined variable", Main({n}, Eval(Add(n, loose))),
       "ValueError: In PrimFunc main variables (loose) are used, but are not passed in as API arguments"},
      {"no body", WithoutBody(Main({n}, Eval(n))), "RuntimeError: PrimFunc has no body"},
      {"calling_conv text", With(Main({n}, Eval(n)), {{"calling_conv", Any("packed")}}),
       "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {"target text", With(Main({n}, Eval(n)), {{"target", Any("llvm")}}),
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { hd::make_packed_api_prim_func(c.func); }), c.error);
  }
}

// Two decisions are made apart. Whether a function gets the new signature depends on its host
// target, but whether calls to it become packed calls does not. Hence h is left alone and still
// called packed.
TEST(MakePackedAPI, ModuleCallsOfPackedFunctionsBecomeCPackedCalls) {
  ir::Var a = Var("a"), b = Var("b");
  ir::GlobalVar g = Global("g"), h = Global("h"), main = Global("main");
  // Needs both attributes, so it is rewritten itself and its callers change too. Its two int32
  // parameters are handed over by the packed call as plain arguments.
  PrimFunc callee = With(Func({a, b}, Eval(Add(a, b))), {{"target", Target("llvm", "llvm")}, {"global_symbol", Any("g")}});
  // h qualifies but has no host: it keeps its signature, its callers still
  // call it packed.
  PrimFunc hostless = With(Func({a}, Eval(a)), {{"target", Target("cuda")}, {"global_symbol", Any("h")}});
  // An internal function is rewritten only in its calls.
  PrimFunc internal = With(Func({a}, Seq({Eval(CallOf(g, {a, Int(1)}, "int32")), Eval(CallOf(h, {a}, "int32"))})),
                           {{"target", Target("llvm", "llvm")}});
  ir::IRModule module = ModuleOf({{g, callee}, {h, hostless}, {main, internal}});
  ir::IRModule out = hd::make_packed_api_module(module);
  auto functions = NamedFunctions(out);
  ASSERT_EQ(functions.size(), 3u);
  // The call names the symbol "g", not the prefixed "__tvm_ffi_g" that the rewritten function
  // carries. A null handle is appended after the arguments.
  EXPECT_EQ(Repr(At(functions[2].second, "body")),
            "vura.tvm_call_cpacked(\"g\", a, 1, vura.reinterpret(uint64(0)))\n"
            "vura.tvm_call_cpacked(\"h\", a, vura.reinterpret(uint64(0)))");
  // The new call keeps the int32 type of the call it replaces, so expressions around it would
  // still be well typed.
  EXPECT_EQ(Repr(At(functions[2].second, "body.stmts.0.value.ty")), "int32");
  EXPECT_EQ(AttrOf(functions[0].second, "global_symbol").as<tvm_ffi::String>().str(), "__tvm_ffi_g");
  EXPECT_TRUE(functions[1].second.as<ObjectRef>().same_as(hostless));
  // The input module is unchanged.
  EXPECT_TRUE(FunctionNamed(module, "main").as<ObjectRef>().same_as(internal));

  // The pass object runs the module pass.
  tvm::transform::Pass pass = hd::make_packed_api_pass();
  EXPECT_EQ(At(Any(pass), "pass_info.name").as<tvm_ffi::String>().str(), "vura.MakePackedAPI");
  ir::IRModule run = RunPass(pass, Any(module)).as<ir::IRModule>();
  EXPECT_EQ(Repr(At(FunctionNamed(run, "main"), "body")), Repr(At(functions[2].second, "body")));
  // Without a symbol this function would keep its signature, yet the module pass still demands a
  // body from it.
  EXPECT_EQ(ErrorOf([&] { hd::make_packed_api_module(ModuleOf({{g, WithoutBody(internal)}})); }),
            "RuntimeError: PrimFunc has no body");
}

}  // namespace
}  // namespace make_packed_api_test
}  // namespace host_device_test
