// Persistent identity maps: a change never shows in a copy, order follows
// first insertion, and thousands of keys (many trie levels) stay findable
// through changes and removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/analyze/base/persistent_id_map.h"
#include "host_values.h"

namespace persistent_id_map_test {
namespace {

using frontend::analyze::PersistentIdMap;
using frontend::analyze::PersistentIdSet;
using tvm_ffi::ObjectRef;

// Exercises maps and sets keyed by object identity: each call here gives a distinct key, even
// though the variables look alike. The tests copy a map, change one side and check that the other
// keeps its entries, that iteration follows insertion order, and that equality depends on the
// entries and not on how or in what order they were built.
ObjectRef NewVar() { return tvm_test::Var("v", "int32").as<ObjectRef>(); }

std::vector<int> Values(const PersistentIdMap<int>& map) {
  std::vector<int> out;
  map.for_each([&](const ObjectRef&, const int& v) { out.push_back(v); });
  return out;
}

TEST(PersistentIdMap, CopiesAreUntouchedByChanges) {
  ObjectRef a = NewVar(), b = NewVar(), c = NewVar();
  PersistentIdMap<int> map;
  map.set(a, 1);
  map.set(b, 2);
  PersistentIdMap<int> saved = map;
  map.set(a, 10);
  map.set(c, 3);
  // The result tells whether the key was there, so removing b a second time gives false.
  EXPECT_TRUE(map.remove(b));
  EXPECT_FALSE(map.remove(b));
  EXPECT_EQ(Values(map), (std::vector<int>{10, 3}));
  EXPECT_EQ(Values(saved), (std::vector<int>{1, 2}));
  EXPECT_EQ(*saved.get(a), 1);
  EXPECT_FALSE(saved.contains(c));
  EXPECT_FALSE(map.equals(saved));
  // Undoes the three changes. Setting a overwrites in place, while b was removed and so goes in
  // again behind a.
  map.set(b, 2);
  map.set(a, 1);
  map.remove(c);
  EXPECT_TRUE(map.equals(saved));
  EXPECT_EQ(Values(map), (std::vector<int>{1, 2}));  // a kept its place, b came back last

  PersistentIdSet set;
  // The result tells whether the key was new.
  EXPECT_TRUE(set.add(a));
  EXPECT_FALSE(set.add(a));
  PersistentIdSet before = set;
  set.add(b);
  EXPECT_FALSE(before.contains(b));
  EXPECT_EQ(set.size(), 2u);
}

TEST(PersistentIdMap, ManyKeysThroughChangesAndRemovals) {
  std::vector<ObjectRef> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back(NewVar());
  PersistentIdMap<int> map;
  std::vector<PersistentIdMap<int>> versions;
  for (int i = 0; i < 5000; ++i) {
    map.set(keys[i], i);
    // Saves a copy after 1000, 2000 and so on up to 5000 keys, before the removals start.
    if (i % 1000 == 999) versions.push_back(map);
  }
  for (int i = 0; i < 5000; i += 2) ASSERT_TRUE(map.remove(keys[i]));
  for (int i = 0; i < 5000; ++i) {
    const int* value = map.get(keys[i]);
    ASSERT_EQ(value != nullptr, i % 2 == 1) << i;
    if (value) {
      ASSERT_EQ(*value, i);
    }
  }
  EXPECT_EQ(map.size(), 2500u);
  std::vector<int> odd = Values(map);
  ASSERT_EQ(odd.size(), 2500u);
  // Values went in ascending, so a sorted result shows that 2500 removals left the order of the
  // remaining keys alone.
  EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
  for (size_t v = 0; v < versions.size(); ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(versions[v].size(), (v + 1) * 1000);
    // The first key has been removed from the live map by now, but the saved copies still hold it.
    EXPECT_EQ(*versions[v].get(keys[0]), 0);
    EXPECT_FALSE(versions[v].contains(keys[(v + 1) * 1000]));
  }
}

// Equality skips what two copies share: every way two maps can come to
// hold the same entries, or to differ in one, over a trie many levels deep.
TEST(PersistentIdMap, EqualityOfCopiesAndOfMapsBuiltApart) {
  std::vector<ObjectRef> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(NewVar());
  PersistentIdMap<int> map;
  for (int i = 0; i < 3000; ++i) map.set(keys[i], i);
  // Holds the same entries inserted backwards, in a map that was never copied from the other, so
  // the comparison has no common history to rely on.
  PersistentIdMap<int> reversed;
  for (int i = 2999; i >= 0; --i) reversed.set(keys[i], i);
  const PersistentIdMap<int> saved = map;
  EXPECT_TRUE(map.equals(reversed));

  struct Case {
    const char* change;
    bool equal;
  };
  const Case cases[] = {{"a value changed", false},     {"a value changed and put back", true},
                        {"a key added and removed", true}, {"a key swapped for another", false},
                        {"every other key removed and put back", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    PersistentIdMap<int> copy = saved;
    // A std::string makes the comparisons below go by text; two const char pointers would be
    // compared by address.
    const std::string change = c.change;
    const ObjectRef extra = NewVar();
    if (change == "a value changed") copy.set(keys[1234], -1);
    if (change == "a value changed and put back") {
      copy.set(keys[1234], -1);
      copy.set(keys[1234], 1234);
    }
    if (change == "a key added and removed") {
      copy.set(extra, 7);
      copy.remove(extra);
    }
    // The size stays 3000 and the value 17 is still present, so only the key tells the maps apart.
    if (change == "a key swapped for another") {
      copy.remove(keys[17]);
      copy.set(extra, 17);
    }
    // The 1500 keys that return now stand behind the odd ones, and the maps must still be equal.
    if (change == "every other key removed and put back") {
      for (int i = 0; i < 3000; i += 2) copy.remove(keys[i]);
      for (int i = 0; i < 3000; i += 2) copy.set(keys[i], i);
    }
    // Equality is checked from both sides, then against the map that was built apart.
    EXPECT_EQ(copy.equals(saved), c.equal);
    EXPECT_EQ(saved.equals(copy), c.equal);
    EXPECT_EQ(copy.equals(reversed), c.equal);
  }
}

}  // namespace
}  // namespace persistent_id_map_test
