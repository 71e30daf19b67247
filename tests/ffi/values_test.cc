// String forms, data types, and the Array and Map containers.
#include <gtest/gtest.h>

#include <vector>

#include "ffi/array.h"
#include "ffi/array_take.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "ffi/map_bulk.h"
#include "ffi/string.h"
#include "test_objects.h"

namespace values_test {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::String;

// A taken text keeps its buffer (no copy) past seven bytes; both forms
// read, convert and outlive the source the same.
TEST(String, TakenTextKeepsItsBuffer) {
  const std::string cases[] = {"", "7 bytes", "8 bytes!", std::string(100000, 'y') + std::string("a\0b", 3)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    std::string source = text;
    source.reserve(text.size() + 64);
    const char* buffer = source.data();
    String s = String::take(std::move(source));
    EXPECT_EQ(s.any().type_index(), text.size() <= 7 ? kTVMFFISmallStr : kTVMFFIStr);
    if (text.size() > 15) {
      EXPECT_EQ(s.c_str(), buffer);
    }
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    Any held(s);
    s = String();
    EXPECT_EQ(held.as<String>().view(), text);
  }
}

TEST(String, SmallUpToSevenBytesHeapBeyondBothReadTheSame) {
  struct Case {
    std::string text;
    int32_t form;
  };
  const Case cases[] = {
      {"", kTVMFFISmallStr},
      {"abc", kTVMFFISmallStr},
      {"7 bytes", kTVMFFISmallStr},
      {std::string("a\0b", 3), kTVMFFISmallStr},
      {"8 bytes!", kTVMFFIStr},
      {std::string(1000, 'x'), kTVMFFIStr},
  };
  for (const Case& c : cases) {
    String s(c.text);
    EXPECT_EQ(s.any().type_index(), c.form) << c.text.size();
    EXPECT_EQ(s.view(), c.text);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    EXPECT_EQ(Any(s).as<String>().view(), c.text);
  }
  String abc("abc");
  const TVMFFIAny& small = abc.any().raw();
  EXPECT_EQ(small.small_str_len, 3u);
  EXPECT_EQ(small.v_uint64, 0x636261u);  // content, then zero bytes
}

// The runtime prints data types as string objects even when short.
TEST(DataType, ParseAndPrintThroughTheRuntime) {
  tvm_ffi::DataType f16x4 = tvm_ffi::DataType::parse("float16x4");
  EXPECT_EQ(f16x4, tvm_ffi::DataType(kDLFloat, 16, 4));
  EXPECT_EQ(f16x4.str(), "float16x4");
  EXPECT_EQ(tvm_ffi::DataType::parse("int").str(), "int32");
  EXPECT_EQ(tvm_ffi::DataType(kDLBool, 8, 1).str(), "bool");
  EXPECT_EQ(tvm_ffi::DataType::parse("float32xvscalex4").lanes(), -4);
  try {
    tvm_ffi::DataType::parse("abc");
    FAIL();
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
  }
}

TEST(Array, BuiltInTheHostLayoutAndReadInPlace) {
  tvm_ffi::Array a{1, "two", tvm_ffi::Array{}};
  EXPECT_EQ(a.type_index(), kTVMFFIArray);
  ASSERT_EQ(a.size(), 3);
  EXPECT_EQ(a[0].as<int64_t>(), 1);
  EXPECT_EQ(a[1].as<String>().view(), "two");
  EXPECT_TRUE(a[2].as<tvm_ffi::Array>().empty());
  const auto* seq = reinterpret_cast<const TVMFFISeqCell*>(reinterpret_cast<char*>(a.get()) + 24);
  EXPECT_EQ(seq->data, reinterpret_cast<char*>(a.get()) + 56);
  EXPECT_EQ(seq->capacity, 3);
  int64_t n = 0;
  for (AnyView v : a) n += v.type_index() == kTVMFFIInt;
  EXPECT_EQ(n, 1);
  try {
    (void)a.at(3);
    FAIL();
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "IndexError");
  }
}

// A sole holder's elements move out (nothing is left for the array to
// release); a shared array stays whole for its other holders.
TEST(Array, TakeItemsMovesOnlyFromASoleHolder) {
  tvm_ffi::Array element{1};
  tvm_ffi::Array shared{element, "text"};
  tvm_ffi::Array other_holder = shared;
  std::vector<Any> copied = tvm_ffi::take_items(std::move(shared));
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(other_holder.size(), 2);
  EXPECT_EQ(element.use_count(), 3u);  // here, in the array, in the copy

  std::vector<Any> moved = tvm_ffi::take_items(std::move(other_holder));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(element.use_count(), 3u);  // here and in the two vectors
  EXPECT_TRUE(moved[0].as<tvm_ffi::Array>().same_as(element));
  EXPECT_EQ(moved[1].as<String>().view(), "text");
  copied.clear();
  moved.clear();
  EXPECT_EQ(element.use_count(), 1u);
}

// An array held alone grows itself: into a new one with room to spare when
// it is full, then in place (its elements' references move, none is taken
// again); a shared one is copied and stays as it was for its other holder.
TEST(Array, AppendItemsGrowsOnlyASoleHolder) {
  tvm_ffi::Array element{1};
  tvm_ffi::Array a{element, 2, 3, 4};
  std::vector<Any> one{Any(int64_t{5})};
  tvm_ffi::Array grown = tvm_ffi::append_items(std::move(a), one);
  ASSERT_EQ(grown.size(), 5);
  EXPECT_EQ(element.use_count(), 2u);  // here and in the grown array
  const TVMFFIObject* grown_at = grown.get();
  std::vector<Any> three{Any(int64_t{6}), Any(int64_t{7}), Any(int64_t{8})};
  grown = tvm_ffi::append_items(std::move(grown), three);
  EXPECT_EQ(grown.get(), grown_at);
  ASSERT_EQ(grown.size(), 8);
  for (int64_t i = 1; i < 8; ++i) EXPECT_EQ(grown[i].as<int64_t>(), i + 1);

  tvm_ffi::Array other_holder = grown;
  std::vector<Any> last{Any("nine")};
  tvm_ffi::Array copy = tvm_ffi::append_items(std::move(grown), last);
  EXPECT_NE(copy.get(), grown_at);
  ASSERT_EQ(copy.size(), 9);
  EXPECT_EQ(copy[8].as<String>().view(), "nine");
  EXPECT_EQ(other_holder.size(), 8);
  EXPECT_EQ(element.use_count(), 3u);  // here, in the grown array, in the copy
  EXPECT_TRUE(copy[0].as<tvm_ffi::Array>().same_as(element));
}

TEST(Map, BuiltAndReadThroughTheHost) {
  tvm_ffi::Map m{{"a", 1}, {"a longer key", "v"}, {"a", 3}};
  EXPECT_EQ(m.type_index(), kTVMFFIMap);
  EXPECT_EQ(m.size(), 2);
  EXPECT_TRUE(m.contains(String("a")));
  EXPECT_EQ(m.get(String("a"))->as<int64_t>(), 3);
  EXPECT_EQ(m.get(String("zz")), std::nullopt);
  auto items = m.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first.as<String>().view(), "a");
  EXPECT_EQ(items[1].second.as<String>().view(), "v");
  try {
    (void)m.at(String("zz"));
    FAIL();
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "KeyError");
  }
  tvm_ffi::Map empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_TRUE(empty.items().empty());
}

// Keys are found by their text in the small layout (up to four entries) and
// the dense one alike, inline and heap strings both; other keys never match.
TEST(Map, StringKeysFoundInPlaceInBothLayouts) {
  for (int extra : {0, 6}) {
    SCOPED_TRACE(extra);
    std::vector<tvm_ffi::Map::Entry> entries = {
        {Any(7), Any("int key")}, {Any("a"), Any(1)}, {Any("a longer key"), Any(2)}};
    for (int i = 0; i < extra; ++i) entries.emplace_back(Any("k" + std::to_string(i)), Any(10 + i));
    tvm_ffi::Map m = tvm_ffi::Map::from(entries);
    struct Case {
      const char* key;
      int64_t value;  // -1: absent
    };
    const Case cases[] = {{"a", 1}, {"a longer key", 2}, {"7", -1}, {"", -1}, {"a longer", -1}};
    for (const Case& c : cases) {
      const TVMFFIAny* cell = tvm_ffi::find_string_key(AnyView(m), c.key);
      if (c.value < 0) {
        EXPECT_EQ(cell, nullptr) << c.key;
      } else {
        ASSERT_NE(cell, nullptr) << c.key;
        EXPECT_EQ(Any(AnyView(*cell)).as<int64_t>(), c.value) << c.key;
      }
    }
    if (extra != 0) {
      EXPECT_EQ(Any(AnyView(*tvm_ffi::find_string_key(AnyView(m), "k5"))).as<int64_t>(), 15);
    }
  }
}

// A host whose "ffi.Map" fails cannot build maps: a RuntimeError with the
// fixed message, the host's error as its cause.
TEST(Map, HostThatCannotBuildAMapIsAHostFault) {
  if (!ffi_test::StandInRuntime()) GTEST_SKIP() << "needs the stand-in runtime's fault switches";
  tvm_ffi::GlobalFunction set_fault("ffi.testing.SetGlobalFault");
  tvm_ffi::GlobalFunction clear_fault("ffi.testing.ClearGlobalFault");
  set_fault(String("ffi.Map"), String("InternalError"), String("no maps today"));
  struct Case {
    std::function<void()> build;
    const char* message;
  };
  const Case cases[] = {
      {[] { tvm_ffi::Map m; }, "ffi.Map() failed to construct an empty map"},
      {[] { tvm_ffi::Map m{{"k", 1}}; }, "ffi.Map() failed to construct a map"},
      {[] { tvm_ffi::Map::from({}); }, "ffi.Map() failed to construct a map"},
      {[] { tvm_ffi::MapBuilder()({}); }, "ffi.Map() failed to construct a map"},
  };
  for (const Case& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const tvm_ffi::Error& e) {
      EXPECT_EQ(e.kind(), "RuntimeError");
      EXPECT_EQ(e.message(), c.message);
      ASSERT_TRUE(e.cause().defined());
      tvm_ffi::Error cause = Any(e.cause()).as<tvm_ffi::Error>();
      EXPECT_EQ(cause.kind(), "InternalError");
      EXPECT_EQ(cause.message(), "no maps today");
    }
  }
  clear_fault(String("ffi.Map"));
  EXPECT_EQ(tvm_ffi::Map({{"k", 1}}).size(), 1);
}

}  // namespace
}  // namespace values_test
