// The registry's layouts against the byte offsets the IR layouts fix: each
// node is made by its creator, each field set through its reflected setter
// (to a value of its declared type) and read back at its offset with raw
// pointer arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "talvex_testhost/build.h"

namespace layout_test {
namespace {

using ffi_host::Any;
using ffi_host::ObjPtr;

// Says how a field is written and which C++ type is read back at its offset. R is an object
// pointer, S and A are whole TVMFFIAny cells of 16 bytes, B is read as one byte, and D is a
// DLDataType. A new kind needs a case in both switches of the test below.
enum Kind { R, S, A, I32, I64, B, F, D };

// The name must match the reflected field name exactly, and the offset counts from the start of
// the object, header included, which is why no row in the table starts below 24.
struct FieldAt {
  const char* name;
  int32_t offset;
  Kind kind;
};

// The key is the registered type key that the test resolves to a type index. A negative size skips
// the size check, but the offsets are still checked.
struct Layout {
  const char* key;
  int32_t size;  // -1: the host's choice
  // Only the fields listed here are checked, so a row may leave some out: "ir.SequentialSpan" goes
  // from line at 32 straight to end_column at 44.
  std::vector<FieldAt> fields;
};

// Gives every key the same shape: four 8-byte pointers after the first 24 bytes, so 24 + 4 * 8 =
// 56.
std::vector<Layout> Binary(std::initializer_list<const char*> keys) {
  std::vector<Layout> out;
  for (const char* key : keys) out.push_back({key, 56, {{"span", 24, R}, {"ty", 32, R}, {"lhs", 40, R}, {"rhs", 48, R}}});
  return out;
}

// Sizes include alignment padding. In "ir.TupleGetItem" the 4-byte index at 48 ends at 52 and the
// size rounds up to 56; in "vura.For" the 4-byte kind at 56 is followed by body at 64, because
// pointers are 8-byte aligned. An S or A field takes 16 bytes, so in "vura.AttrStmt" node at 32
// puts attr_key at 48 and value at 64.
std::vector<Layout> AllLayouts() {
  std::vector<Layout> rows = {
      {"ir.IntImm", 56, {{"span", 24, R}, {"ty", 32, R}, {"value", 40, A}}},
      {"ir.FloatImm", 48, {{"span", 24, R}, {"ty", 32, R}, {"value", 40, F}}},
      {"ir.StringImm", 56, {{"span", 24, R}, {"ty", 32, R}, {"value", 40, S}}},
      {"ir.Var", 56, {{"span", 24, R}, {"ty", 32, R}, {"name", 40, S}}},
      {"ir.GlobalVar", 56, {{"span", 24, R}, {"ty", 32, R}, {"name", 40, S}}},
      {"ir.PrimType", 40, {{"span", 24, R}, {"dtype", 32, D}}},
      {"ir.PointerType", 56, {{"span", 24, R}, {"element_type", 32, R}, {"storage_scope", 40, S}}},
      {"ir.TupleType", 40, {{"span", 24, R}, {"fields", 32, R}}},
      {"ir.StringType", 32, {{"span", 24, R}}},
      {"ir.Type", 32, {{"span", 24, R}}},
      {"ir.SourceName", -1, {{"name", 24, S}}},
      {"ir.Span", -1, {{"source_name", 24, R}, {"line", 32, I32}, {"column", 36, I32}, {"end_line", 40, I32}, {"end_column", 44, I32}}},
      {"ir.SequentialSpan", -1, {{"source_name", 24, R}, {"line", 32, I32}, {"end_column", 44, I32}, {"spans", 48, R}}},
      {"ir.Call", 72, {{"span", 24, R}, {"ty", 32, R}, {"op", 40, R}, {"args", 48, R}, {"attrs", 56, R}, {"type_list", 64, R}}},
      {"ir.Range", 48, {{"min", 24, R}, {"extent", 32, R}, {"span", 40, R}}},
      {"ir.Tuple", 48, {{"span", 24, R}, {"ty", 32, R}, {"fields", 40, R}}},
      {"ir.TupleGetItem", 56, {{"span", 24, R}, {"ty", 32, R}, {"tuple", 40, R}, {"index", 48, I32}}},
      {"ir.DictAttrs", 32, {{"dict", 24, R}}},
      {"te.Reduce", 88, {{"span", 24, R}, {"ty", 32, R}, {"combiner", 40, R}, {"source", 48, R}, {"init", 56, R}, {"axis", 64, R}, {"condition", 72, R}, {"value_index", 80, I32}}},
      {"te.CommReducer", 64, {{"lhs", 24, R}, {"rhs", 32, R}, {"result", 40, R}, {"identity_element", 48, R}, {"span", 56, R}}},
      {"vura.PrimFunc", 72, {{"span", 24, R}, {"ty", 32, R}, {"attrs", 40, R}, {"params", 48, R}, {"return_type", 56, R}, {"body", 64, R}}},
      {"ir.IRModule", 64, {{"functions", 24, R}, {"source_map", 32, R}, {"attrs", 40, R}, {"global_infos", 48, R}, {"global_vars_by_name", 56, R}}},
      {"prim.Ramp", 64, {{"span", 24, R}, {"ty", 32, R}, {"base", 40, R}, {"stride", 48, R}, {"lanes", 56, R}}},
      {"prim.Broadcast", 56, {{"span", 24, R}, {"ty", 32, R}, {"value", 40, R}, {"lanes", 48, R}}},
      {"prim.Shuffle", 56, {{"span", 24, R}, {"ty", 32, R}, {"vectors", 40, R}, {"indices", 48, R}}},
      {"prim.Cast", 48, {{"span", 24, R}, {"ty", 32, R}, {"value", 40, R}}},
      {"prim.Select", 64, {{"span", 24, R}, {"ty", 32, R}, {"condition", 40, R}, {"true_value", 48, R}, {"false_value", 56, R}}},
      {"prim.Let", 64, {{"span", 24, R}, {"ty", 32, R}, {"var", 40, R}, {"value", 48, R}, {"body", 56, R}}},
      {"prim.Not", 48, {{"span", 24, R}, {"ty", 32, R}, {"operand", 40, R}}},
      {"prim.BitwiseNot", 48, {{"span", 24, R}, {"ty", 32, R}, {"operand", 40, R}}},
      {"vura.Bind", 48, {{"span", 24, R}, {"var", 32, R}, {"value", 40, R}}},
      {"vura.AttrStmt", 80, {{"span", 24, R}, {"node", 32, A}, {"attr_key", 48, S}, {"value", 64, R}, {"body", 72, R}}},
      {"vura.SeqStmt", 40, {{"span", 24, R}, {"stmts", 32, R}}},
      {"vura.IfThenElse", 56, {{"span", 24, R}, {"condition", 32, R}, {"then_branch", 40, R}, {"else_branch", 48, R}}},
      {"vura.AssertStmt", 56, {{"span", 24, R}, {"condition", 32, R}, {"error_kind", 40, R}, {"message_parts", 48, R}}},
      {"vura.Evaluate", 40, {{"span", 24, R}, {"value", 32, R}}},
      {"vura.Return", 40, {{"span", 24, R}, {"value", 32, R}}},
      {"vura.Break", -1, {{"span", 24, R}}},
      {"vura.Continue", -1, {{"span", 24, R}}},
      {"vura.For", 96, {{"span", 24, R}, {"loop_var", 32, R}, {"min", 40, R}, {"extent", 48, R}, {"kind", 56, I32}, {"body", 64, R}, {"thread_binding", 72, R}, {"annotations", 80, R}, {"step", 88, R}}},
      {"vura.While", 48, {{"span", 24, R}, {"condition", 32, R}, {"body", 40, R}}},
      {"vura.BufferType", 104, {{"span", 24, R}, {"dtype", 32, R}, {"scope", 40, S}, {"shape", 56, R}, {"strides", 64, R}, {"elem_offset", 72, R}, {"data_alignment", 80, I32}, {"offset_factor", 84, I32}, {"layout", 88, R}, {"allocated_addr", 96, R}}},
      {"vura.BufferStore", 56, {{"span", 24, R}, {"buffer", 32, R}, {"value", 40, R}, {"indices", 48, R}}},
      {"vura.DeclBuffer", 48, {{"span", 24, R}, {"buffer", 32, R}, {"data", 40, R}}},
      {"vura.AllocBuffer", 48, {{"span", 24, R}, {"buffer", 32, R}, {"annotations", 40, R}}},
      {"ir.TensorLoad", 56, {{"span", 24, R}, {"ty", 32, R}, {"buffer", 40, R}, {"indices", 48, R}}},
      {"ir.TensorRegion", 56, {{"span", 24, R}, {"ty", 32, R}, {"buffer", 40, R}, {"region", 48, R}}},
      {"vura.Iter", 48, {{"extent", 24, R}, {"stride", 32, R}, {"axis", 40, R}}},
      {"vura.ExecScope", -1, {{"kind", 24, I32}}},
      {"vura.ScopeIdDef", 56, {{"vars", 24, R}, {"extents", 32, R}, {"binding", 40, I32}, {"preferred_extents", 48, R}}},
      {"vura.ScopeIdDefStmt", 40, {{"span", 24, R}, {"def", 32, R}}},
      {"vura.TilePrimitiveCall", 88, {{"span", 24, R}, {"op", 32, R}, {"args", 40, R}, {"workspace", 48, R}, {"config", 56, R}, {"dispatch", 64, S}, {"exec_scope", 80, R}}},
      {"vura.DispatchContext", 112, {{"target", 24, R}, {"exec_scope", 32, R}, {"launch_vars", 40, R}, {"var_ranges", 48, R}, {"flag", 56, B}, {"outputs", 64, R}, {"carried", 72, R}, {"split_first", 80, R}, {"split_second", 88, R}, {"scope_name", 96, S}}},
      {"vura.CallFFIKernelAttr", 32, {{"launch_info", 24, R}}},
      {"sym.ConstIntBound", -1, {{"lower_bound", 24, I64}, {"upper_bound", 32, I64}}},
      {"sym.ModularSet", -1, {{"coeff", 24, I64}, {"base", 32, I64}}},
  };
  // The range-for keeps the vector returned by Binary alive for the whole loop, so its elements
  // can be bound by non-const reference and moved out.
  for (Layout& l : Binary({"prim.Add", "prim.Sub", "prim.Mul", "prim.Div", "prim.Mod", "prim.FloorDiv",
                           "prim.FloorMod", "prim.Min", "prim.Max", "prim.EQ", "prim.NE", "prim.LT",
                           "prim.LE", "prim.GT", "prim.GE", "prim.And", "prim.Or", "prim.BitwiseAnd",
                           "prim.BitwiseOr", "prim.BitwiseXor", "prim.LShift", "prim.RShift"})) {
    rows.push_back(std::move(l));
  }
  return rows;
}

// Searches the type's own fields first and then those of each parent, so a field declared by a
// base type is found through the derived type's info. Returns null when no searched type has the
// name.
const TVMFFIFieldInfo* FindField(const TVMFFITypeInfo* info, std::string_view name) {
  for (const TVMFFITypeInfo* t = info;; t = t->type_ancestors[t->type_depth - 1]) {
    for (int32_t i = 0; i < t->num_fields; ++i) {
      // The name is a pointer with a length, so it is compared as a string_view and not as a
      // null-terminated string.
      if (std::string_view(t->fields[i].name.data, t->fields[i].name.size) == name) return &t->fields[i];
    }
    // The last entry of type_ancestors is the direct parent. At depth 1 that parent is the root
    // object, which is not searched; at depth 0 there is no parent, and the loop step would index
    // with -1.
    if (t->type_depth <= 1) return nullptr;
  }
}

// Copies the bytes out instead of casting the address, so neither alignment nor aliasing rules
// matter. T must be trivially copyable; reading a TVMFFIObject* this way takes no reference, so
// the node must outlive the use of the result.
template <typename T>
T Read(const void* obj, int32_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(obj) + offset, sizeof(T));
  return v;
}

// A value of the type that `schema` (a field's "type_schema", parsed)
// describes: an empty container, or a node of the kind made by its creator
// (setters check the kind, not the node's own fields).
Any ValueOfSchema(const Any& schema) {
  std::string key(ffi_host::MapGet(schema.as_obj(), Any::Str("type"))->as_str());
  if (key == "Optional" || key == "Variant") {
    // The first alternative is enough, since any one of them is an accepted value. The recursion
    // unwraps nesting: an Optional whose first argument is an ffi.Array ends as an empty array.
    return ValueOfSchema(Any::FromView(ffi_host::ArrayAt(ffi_host::MapGet(schema.as_obj(), Any::Str("args"))->as_obj(), 0)));
  }
  if (key == "ffi.Array") return testhost::build::Array({});
  if (key == "ffi.Map") return testhost::build::Map({});
  // A field declared as ffi.Object names no particular kind, so a node that needs no field values
  // serves.
  if (key == "ffi.Object") return testhost::build::Node("ir.StringType", {});
  // Every other schema type is taken to be a registered type key, whose creator builds a node
  // without arguments.
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(ffi_host::TypeIndexOf(key));
  TVMFFIObjectHandle handle = nullptr;
  // This has to be EXPECT and not ASSERT, because ASSERT returns without a value and so compiles
  // only in void functions.
  EXPECT_EQ(info->metadata->creator(&handle), 0) << key;
  return Any::Object(ObjPtr::Adopt(static_cast<TVMFFIObject*>(handle)));
}

// A value that the field's declared type accepts.
Any ValueOfField(const TVMFFIFieldInfo* field) {
  // The JSON is nested: the metadata text parses to a map whose "type_schema" entry is itself JSON
  // text, so it takes a second parse to reach the schema.
  Any metadata = ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(std::string_view(field->metadata.data, field->metadata.size))});
  Any schema_text = *ffi_host::MapGet(metadata.as_obj(), Any::Str("type_schema"));
  return ValueOfSchema(ffi_host::CallGlobal("ffi.json.Parse", {schema_text}));
}

// A failed ASSERT ends the whole test and leaves the later layouts unchecked, while a failed
// EXPECT lets them run. The SCOPED_TRACE lines name the type and field, since all rows share the
// same assertions.
TEST(Layout, FieldsSitAtTheirOffsets) {
  // At 34 bytes the text is too long for the inline form, which holds up to seven, so it is a heap
  // string whose pointer can be compared after the write.
  Any long_text = Any::Str("scope text longer than seven bytes");
  for (const Layout& layout : AllLayouts()) {
    SCOPED_TRACE(layout.key);
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(ffi_host::TypeIndexOf(layout.key));
    if (layout.size >= 0) {
      EXPECT_EQ(info->metadata->total_size, layout.size);
    }
    TVMFFIObjectHandle handle = nullptr;
    ASSERT_EQ(info->metadata->creator(&handle), 0);
    // Keeps the object alive until the end of this iteration; handle stays in use below as its raw
    // address.
    ObjPtr node = ObjPtr::Adopt(static_cast<TVMFFIObject*>(handle));
    EXPECT_EQ(node.type_index(), info->type_index);
    for (const FieldAt& f : layout.fields) {
      SCOPED_TRACE(f.name);
      const TVMFFIFieldInfo* field = FindField(info, f.name);
      ASSERT_NE(field, nullptr);
      // The write below goes to the reflected offset and the read to the table's offset, so a
      // mismatch here usually makes the value check fail as well.
      EXPECT_EQ(field->offset, f.offset);
      Any value;
      switch (f.kind) {
        case R: value = ValueOfField(field); break;
        case S: value = long_text; break;
        case A: value = Any::Int(-77); break;
        // Any::Int carries 64 bits and the setter has to narrow them. The value is negative and
        // needs more than 16 bits, so a lost sign or a shorter store would show.
        case I32: value = Any::Int(-123456); break;
        // 2^40 does not fit in 32 bits, so a field stored too narrowly cannot read back equal. The
        // int64_t matters: shifting a plain int by 40 is undefined.
        case I64: value = Any::Int(int64_t{1} << 40); break;
        case B: value = Any::Bool(true); break;
        case F: value = Any::Float(2.5); break;
        case D: value = Any::DType("float16x4"); break;
      }
      auto setter = reinterpret_cast<TVMFFIFieldSetter>(field->setter);
      // The setter takes the address of the field, not of the object, so the offset is added
      // first. It returns 0 on success.
      ASSERT_EQ(setter(static_cast<char*>(handle) + field->offset, &value.raw()), 0);
      switch (f.kind) {
        // Comparing pointers shows that the slot refers to the very object that was passed in, not
        // to a converted or copied one.
        case R: EXPECT_EQ(Read<TVMFFIObject*>(handle, f.offset), value.as_obj()); break;
        case S: {
          // Both halves of the cell are checked: the type index, which says how to read the
          // payload, and the payload itself.
          auto cell = Read<TVMFFIAny>(handle, f.offset);
          EXPECT_EQ(cell.type_index, kTVMFFIStr);
          EXPECT_EQ(cell.v_obj, long_text.as_obj());
          break;
        }
        case A: {
          auto cell = Read<TVMFFIAny>(handle, f.offset);
          EXPECT_EQ(cell.type_index, kTVMFFIInt);
          EXPECT_EQ(cell.v_int64, -77);
          break;
        }
        case I32: EXPECT_EQ(Read<int32_t>(handle, f.offset), -123456); break;
        case I64: EXPECT_EQ(Read<int64_t>(handle, f.offset), int64_t{1} << 40); break;
        // Read as uint8_t and not bool, because a byte other than 0 or 1 is not a valid bool
        // value.
        case B: EXPECT_EQ(Read<uint8_t>(handle, f.offset), 1); break;
        case F: EXPECT_EQ(Read<double>(handle, f.offset), 2.5); break;
        case D: {
          // "float16x4" splits into the type code, 16 bits per lane and 4 lanes, each held in its
          // own member.
          auto t = Read<DLDataType>(handle, f.offset);
          EXPECT_EQ(t.code, kDLFloat);
          EXPECT_EQ(t.bits, 16);
          EXPECT_EQ(t.lanes, 4);
          break;
        }
      }
    }
  }
}

// The counterpart of the long text above. Offset 40 is where the table places the name of
// "ir.Var"; a one-byte name lives in the cell itself, with its length in small_str_len and a zero
// byte after it, so there is no string object to point to.
TEST(Layout, SmallStringsAreHeldInline) {
  Any var = testhost::build::Var("i", "int32");
  auto cell = Read<TVMFFIAny>(var.as_obj(), 40);
  EXPECT_EQ(cell.type_index, kTVMFFISmallStr);
  EXPECT_EQ(cell.small_str_len, 1u);
  EXPECT_EQ(cell.v_bytes[0], 'i');
  EXPECT_EQ(cell.v_bytes[1], '\0');
}

}  // namespace
}  // namespace layout_test
