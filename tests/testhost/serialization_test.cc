// JSON object graphs: the exact text format, round trips of IR with shared
// nodes, and the errors of writing and reading.
#include <gtest/gtest.h>

#include <set>

#include "example_kernel.h"
#include "talvex_testhost/build.h"

namespace serialization_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

// Compares structure and not addresses, so it cannot tell a shared object from two equal ones.
// Tests that care about sharing compare object pointers as well.
bool StructEqual(const Any& a, const Any& c) {
  return CallGlobal("ffi.StructuralEqual", {a, c, Any::Bool(false), Any::Bool(false)}).as_bool();
}

// With the default metadata of None, the text has no "metadata" entry at all.
std::string ToText(const Any& value, const Any& metadata = Any()) {
  return std::string(CallGlobal("ffi.ToJSONGraphString", {value, metadata}).as_str());
}

// Input that cannot be read raises ffi_host::Error, which the error tests below rely on.
Any FromText(std::string_view text) { return CallGlobal("ffi.FromJSONGraphString", {Any::Str(text)}); }

TEST(JsonGraph, WritesTheReferenceFormat) {
  Any shared = b::Array({Any::Int(1), Any::Int(2)});
  Any value = b::Array({Any(), Any::Bool(true), Any::Int(3), Any::Float(1.0), Any::Str("hi"),
                        Any::Str("a longer string"), shared, shared,
                        b::Map({{Any::Str("k"), Any::Float(2.5)}}), Any::DType("float16x4"),
                        Any::Device(2, 1), Any::Bytes(std::string_view("ab\x01", 3)),
                        CallGlobal("ffi.Shape", {Any::Int(2), Any::Int(3)}), Any::Int(3)});
  Any metadata = b::Map({{Any::Str("v"), Any::Str("1")}});
  // Nodes are numbered in the order they are finished, children before their parent, so the root
  // comes last at 16. The array met twice is node 8 and appears as 8,8, and the second integer 3
  // reuses node 2. A map lists keys and values in turn, and the three bytes of "ab\x01" become the
  // base64 text YWIB.
  const char* expected =
      R"({"root_index":16,"nodes":[{"type":"None"},{"type":"bool","data":true},)"
      R"({"type":"int","data":3},{"type":"float","data":1.0},{"type":"ffi.String","data":"hi"},)"
      R"({"type":"ffi.String","data":"a longer string"},{"type":"int","data":1},)"
      R"({"type":"int","data":2},{"type":"ffi.Array","data":[6,7]},)"
      R"({"type":"ffi.String","data":"k"},{"type":"float","data":2.5},)"
      R"({"type":"ffi.Map","data":[9,10]},{"type":"DataType","data":"float16x4"},)"
      R"({"type":"Device","data":[2,1]},{"type":"ffi.Bytes","data":"YWIB"},)"
      R"({"type":"ffi.Shape","data":[2,3]},)"
      R"({"type":"ffi.Array","data":[0,1,2,3,4,5,8,8,11,12,13,14,15,2]}],"metadata":{"v":"1"}})";
  EXPECT_EQ(ToText(value, metadata), expected);

  Any back = FromText(expected);
  EXPECT_TRUE(StructEqual(back, value));
  // Structural equality would also accept two equal arrays here, so the addresses show that the
  // shared one was read back as a single object.
  EXPECT_EQ(ffi_host::ArrayAt(back.as_obj(), 6).v_obj, ffi_host::ArrayAt(back.as_obj(), 7).v_obj);
  EXPECT_EQ(ffi_host::CellString(ffi_host::ArrayAt(back.as_obj(), 11)), "ab\x01");
}

// Enough distinct values that the writer's index of written nodes grows
// several times: equal values (heap strings equal by content, objects met
// again, found by their address) still share one node, in the text and the
// value alike.
TEST(JsonGraph, LargeGraphsShareEqualValues) {
  constexpr int kDistinct = 700;
  // The value -1 lies outside the range of the boxes, so this array and its integer need nodes of
  // their own.
  Any shared = b::Array({Any::Int(-1)});
  std::vector<Any> boxes;  // objects made one after another, each met once per round
  for (int i = 0; i < kDistinct; ++i) boxes.push_back(b::Array({Any::Int(i)}));
  std::vector<Any> items;
  for (int round = 0; round < 3; ++round) {
    // The strings are built anew in each round, so they can share a node only by content.
    for (int i = 0; i < kDistinct; ++i) items.push_back(Any::Str("a longer string " + std::to_string(i)));
    items.push_back(shared);
    // Makes a new array each round around the same boxes. Containers are matched by address, so
    // this gives three array nodes, while each box still has one.
    items.push_back(b::Array(boxes));
  }
  Any value = b::Array(items);
  // With 700 distinct values the graph must come to 700 + 1403 + 2 + 1 = 2106 nodes, although the
  // three rounds add 2106 items to the root and each box array lists 700 more.
  Any graph = CallGlobal("ffi.ToJSONGraph", {value, Any()});
  Any nodes = CallGlobal("ffi.MapGetItem", {graph, Any::Str("nodes")});
  // The strings; the boxes, their ints and the three arrays of them; the
  // shared array and its int; the root.
  EXPECT_EQ(ffi_host::ArraySize(nodes.as_obj()), kDistinct + (2 * kDistinct + 3) + 2 + 1);
  EXPECT_EQ(ToText(value), CallGlobal("ffi.json.Stringify", {graph, Any()}).as_str());

  Any back = FromText(ToText(value));
  EXPECT_TRUE(StructEqual(back, value));
  for (int round = 1; round < 3; ++round) {
    SCOPED_TRACE(round);
    // One round adds 700 strings, the shared array and the array of boxes, 702 items in all. Round
    // 2 therefore starts at 1404, and its string 5 is item 1409.
    const size_t at = static_cast<size_t>(round) * (kDistinct + 2);
    EXPECT_EQ(ffi_host::ArrayAt(back.as_obj(), 5).v_obj, ffi_host::ArrayAt(back.as_obj(), at + 5).v_obj);
    EXPECT_EQ(ffi_host::ArrayAt(back.as_obj(), kDistinct).v_obj,
              ffi_host::ArrayAt(back.as_obj(), at + kDistinct).v_obj);
    TVMFFIObject* first_boxes = ffi_host::ArrayAt(back.as_obj(), kDistinct + 1).v_obj;
    TVMFFIObject* boxes_again = ffi_host::ArrayAt(back.as_obj(), at + kDistinct + 1).v_obj;
    EXPECT_NE(first_boxes, boxes_again);  // equal arrays, distinct objects
    // The first, middle and last box stand for the rest: 0, 350 and 699.
    for (int64_t i : {int64_t{0}, int64_t{kDistinct / 2}, int64_t{kDistinct - 1}}) {
      EXPECT_EQ(ffi_host::ArrayAt(first_boxes, i).v_obj, ffi_host::ArrayAt(boxes_again, i).v_obj);
    }
  }
}

TEST(JsonGraph, ObjectFieldsInlinePodsAndIndexTheRest) {
  Any literal = b::IntImm("int64", -5);
  // The dtype is written in place as text, while span, ty and value are node indices. Both spans
  // are None and share node 0, ty is node 1, and the value -5 is node 2.
  EXPECT_EQ(ToText(literal),
            R"({"root_index":3,"nodes":[{"type":"None"},{"type":"ir.PrimType","data":)"
            R"({"span":0,"dtype":"int64"}},{"type":"int","data":-5},{"type":"ir.IntImm","data":)"
            R"({"span":0,"ty":1,"value":2}}]})");
}

// The text is written as the nodes are met; it must be the text of the
// graph value, whatever the node kinds, escapes and metadata.
TEST(JsonGraph, TextIsTheStringifiedGraph) {
  testhost_tests::ExampleKernel k;
  // The length is given explicitly and counts bytes: the last character takes two in UTF-8. The
  // string mixes characters that JSON must escape, such as the quote, backslash, newline and
  // control byte, with a slash, a DEL and a non-ASCII character.
  Any escaped = Any::Str(std::string_view("q\"b\\s/\n\x01\x7f\xc3\xa9", 11));
  struct Case {
    const char* name;
    Any value;
    Any metadata;
  };
  // The escaped string is used as an element, a map key, a map value and a metadata key, so each
  // place that writes strings is covered. The last row has a root that is no object and metadata
  // that is no map.
  const Case cases[] = {
      {"kernel", k.func, Any()},
      {"kernel with metadata", k.func, b::Map({{Any::Str("tvm_version"), Any::Str("0.21")}})},
      {"escaped strings", b::Array({escaped, b::Map({{escaped, escaped}})}), b::Map({{escaped, Any::Float(0.1)}})},
      {"inline float field", b::FloatImm("float32", -2.5e-300), Any()},
      {"plain root", Any::Int(7), b::Array({Any::Int(1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any graph = CallGlobal("ffi.ToJSONGraph", {c.value, c.metadata});
    // The expected text comes from the other route, building the graph value and then printing it,
    // so a change to either writer alone shows up here.
    EXPECT_EQ(ToText(c.value, c.metadata), CallGlobal("ffi.json.Stringify", {graph, Any()}).as_str());
  }
}

TEST(JsonGraph, IrRoundTripKeepsStructureAndSharing) {
  testhost_tests::ExampleKernel k;
  Any back = FromText(ToText(k.func));
  EXPECT_TRUE(StructEqual(back, k.func));
  // A different tree must compare unequal; otherwise the check before it would prove nothing.
  EXPECT_FALSE(StructEqual(back, FromText(ToText(k.body))));
  Any loop = b::Field(back, "body");
  Any seq = b::Field(loop, "body");
  Any store = Any::FromView(ffi_host::ArrayAt(b::Field(seq, "stmts").as_obj(), 0));
  Any load = b::Field(store, "value");
  Any let = Any::FromView(ffi_host::ArrayAt(b::Field(store, "indices").as_obj(), 0));
  Any load_index = Any::FromView(ffi_host::ArrayAt(b::Field(load, "indices").as_obj(), 0));
  // The index of the load is the same expression that the let binds and that the let body uses on
  // its right side. All three must come back as one object, not as equal copies.
  EXPECT_EQ(b::Field(let, "value").as_obj(), load_index.as_obj());
  EXPECT_EQ(b::Field(b::Field(let, "body"), "rhs").as_obj(), load_index.as_obj());
  // The variable used in the index must be the very object the loop defines, or the use would no
  // longer refer to the loop.
  EXPECT_EQ(b::Field(loop, "loop_var").as_obj(), b::Field(load_index, "lhs").as_obj());
  // Operators come back as the host's own object.
  Any call = b::Field(Any::FromView(ffi_host::ArrayAt(b::Field(seq, "stmts").as_obj(), 1)), "value");
  EXPECT_EQ(b::Field(call, "op").as_obj(), CallGlobal("ir.GetOp", {Any::Str("prim.vscale")}).as_obj());
}

// The value form's field maps: objects of up to four fields get the small
// layout (four slots at most), larger ones the dense layout; both kinds are
// found by key and read back.
TEST(JsonGraph, FieldMapsOfUpToFourFieldsAreSmall) {
  testhost_tests::ExampleKernel k;
  Any graph = CallGlobal("ffi.ToJSONGraph", {k.func, Any()});
  Any nodes = CallGlobal("ffi.MapGetItem", {graph, Any::Str("nodes")});
  std::set<int64_t> sizes;
  for (int64_t i = 0; i < ffi_host::ArraySize(nodes.as_obj()); ++i) {
    Any node = Any::FromView(ffi_host::ArrayAt(nodes.as_obj(), i));
    // Some nodes, such as None, consist of a type alone, and asking them for "data" would find
    // nothing.
    if (CallGlobal("ffi.MapCount", {node, Any::Str("data")}).as_int() == 0) continue;
    Any data = CallGlobal("ffi.MapGetItem", {node, Any::Str("data")});
    // Only objects store their fields as a map. Arrays and maps of the graph keep a list of
    // indices here, and plain values keep the value.
    if (data.type_index() != kTVMFFIMap) continue;
    const int64_t size = CallGlobal("ffi.MapSize", {data}).as_int();
    // Reads the slot word directly from the map object at byte 40, so this test depends on the
    // memory layout of the map. The top bit marks the small layout and the remaining bits are the
    // slot count.
    const uint64_t slots = *reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(data.as_obj()) + 40);
    const bool small = (slots >> 63) != 0;
    SCOPED_TRACE(ToText(node));
    EXPECT_EQ(small, size <= 4);
    if (small) {
      EXPECT_LE(slots & ~(uint64_t{1} << 63), 4u);
    }
    for (const auto& [key, value] : ffi_host::MapItems(data.as_obj())) {
      Any found = CallGlobal("ffi.MapGetItem", {data, key});
      EXPECT_EQ(found.raw().type_index, value.raw().type_index);
      // Compares the raw payload, so for a heap object the lookup has to return the same object
      // and not just an equal one.
      EXPECT_EQ(found.raw().v_int64, value.raw().v_int64);
    }
    sizes.insert(size);
  }
  // Makes sure the kernel really has objects on both sides of the limit, with 3 fields, exactly 4
  // and more than 4. The set is ordered, so rbegin is the largest size.
  EXPECT_TRUE(sizes.contains(3) && sizes.contains(4) && *sizes.rbegin() > 4);
  EXPECT_TRUE(StructEqual(CallGlobal("ffi.FromJSONGraph", {graph}), k.func));
}

TEST(JsonGraph, MissingOptionalFieldsTakeTheirDefault) {
  // The span is left out of the data and must read as None. Leaving out dtype is an error instead,
  // as a row of ReadErrors shows.
  Any back = FromText(R"({"root_index":0,"nodes":[{"type":"ir.PrimType","data":{"dtype":"bool"}}]})");
  EXPECT_TRUE(b::Field(back, "span").is_none());
  EXPECT_EQ(b::Field(back, "dtype").as_dtype().code, kDLBool);
}

TEST(JsonGraph, ReadErrors) {
  struct Case {
    const char* text;
    const char* kind;
    const char* message;
  };
  // Each row breaks one rule. Index 5 is past the single node, "abc" has three characters where
  // base64 needs groups of four, and "a*bc" has the right length but a character outside the
  // alphabet. A map with one index has a key without a value.
  const Case cases[] = {
      {"[1]", "ValueError", "root_index"},
      {R"({"root_index":0})", "ValueError", "root_index"},
      {R"({"root_index":5,"nodes":[{"type":"None"}]})", "ValueError", "out of range"},
      {R"({"root_index":0,"nodes":[{"type":"ffi.Array","data":[0]}]})", "ValueError", "refers to itself"},
      {R"({"root_index":0,"nodes":[{"data":1}]})", "ValueError", "\"type\""},
      {R"({"root_index":0,"nodes":[{"type":"no.SuchType","data":{}}]})", "InternalError", "Cannot find type `no.SuchType`"},
      {R"({"root_index":0,"nodes":[{"type":"ir.PrimType","data":{}}]})", "TypeError",
       "Required field `dtype` not set in type `ir.PrimType`"},
      {R"({"root_index":0,"nodes":[{"type":"ffi.Bytes","data":"abc"}]})", "ValueError", "multiple of 4"},
      {R"({"root_index":0,"nodes":[{"type":"ffi.Bytes","data":"a*bc"}]})", "ValueError", "base64"},
      {R"({"root_index":1,"nodes":[{"type":"None"},{"type":"ffi.Map","data":[0]}]})", "ValueError", "even"},
      {R"({"root_index":0,"nodes":[{"type":"Device","data":[1]}]})", "ValueError", "Device"},
      {R"({"root_index":0,"nodes":[{"type":"ir.Op","data":"no.such_op"}]})", "ValueError", "not registered"},
      {"{", "ValueError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      FromText(c.text);
      // Reached only when the read returned normally. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "no error";
    } catch (const ffi_host::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // The kind must match exactly, but the message only has to contain the given part, which
      // leaves its wording free.
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
}

// What a read decoded before a later node failed is released with the
// failure: the interned operator is held as often as before.
TEST(JsonGraph, FailedReadReleasesWhatItDecoded) {
  Any op = CallGlobal("ir.GetOp", {Any::Str("vura.copy")});
  // The combined counter keeps the strong count in its lower 32 bits, and the cast cuts off the
  // weak count above them.
  auto strong_count = [&] { return static_cast<uint32_t>(op.as_obj()->combined_ref_count); };
  const uint32_t before = strong_count();
  // Node 0 is valid and gives the operator, while index 9 does not exist. In the array row the bad
  // index follows two good ones, so references already taken must be given back.
  const char* cases[] = {
      R"({"root_index":1,"nodes":[{"type":"ir.Op","data":"vura.copy"},{"type":"ffi.Array","data":[0,0,9]}]})",
      R"({"root_index":1,"nodes":[{"type":"ir.Op","data":"vura.copy"},{"type":"ffi.Map","data":[0,0,9]}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(FromText(text), ffi_host::Error);
    // Checked after each row, so a leaked reference is reported for the text that caused it.
    EXPECT_EQ(strong_count(), before);
  }
}

TEST(JsonGraph, WriteErrors) {
  Any list = CallGlobal("ffi.List", {Any::Int(1)});
  CallGlobal("ffi.ListAppend", {list, list});
  // A cycle through another container, below a node met twice before it.
  Any outer = CallGlobal("ffi.List", {});
  Any shared = b::Array({Any::Int(2)});
  // Together with the appends below, outer holds shared and inner, and inner holds shared and
  // outer. The writer thus meets the finished node shared a second time before it comes back to
  // the unfinished outer.
  Any inner = b::Array({shared, outer});
  CallGlobal("ffi.ListAppend", {outer, shared});
  CallGlobal("ffi.ListAppend", {outer, inner});
  struct Case {
    Any value;
    const char* kind;
    const char* message;  // null: not checked
  };
  const Case cases[] = {
      {Any::OpaquePtr(nullptr), "RuntimeError", nullptr},
      {Any::Object(ffi_host::MakeFunction([](ffi_host::Args) { return Any(); })), "TypeError", nullptr},
      {list, "ValueError", "Cannot serialize `ffi.List`: it contains itself"},
      {b::Array({Any::Int(0), outer}), "ValueError", "Cannot serialize `ffi.List`: it contains itself"},
  };
  // Both writers must refuse the same values with the same errors, since one builds text directly
  // and the other builds a graph value.
  for (const char* writer : {"ffi.ToJSONGraphString", "ffi.ToJSONGraph"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer) + " " + c.kind);
      try {
        CallGlobal(writer, {c.value, Any()});
        ADD_FAILURE() << "no error";
      } catch (const ffi_host::Error& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.message();
        if (c.message != nullptr) {
          EXPECT_EQ(e.message(), c.message);
        }
      }
    }
  }
  // The same values met again, not inside themselves, are shared nodes.
  Any twice = b::Array({shared, b::Array({shared}), shared});
  // Meeting a finished node again is no cycle. The integer is node 0, shared is node 1 and the
  // array around it is node 2, so the root lists 1,2,1.
  EXPECT_EQ(ToText(twice),
            R"({"root_index":3,"nodes":[{"type":"int","data":2},{"type":"ffi.Array","data":[0]},)"
            R"({"type":"ffi.Array","data":[1]},{"type":"ffi.Array","data":[1,2,1]}]})");
  CallGlobal("ffi.ListClear", {list});  // break the cycles
  CallGlobal("ffi.ListClear", {outer});
}

}  // namespace
}  // namespace serialization_test
