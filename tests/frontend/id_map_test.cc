// Identity maps: order, identity keys, copy-on-write and key lifetime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/op_ids.h"
#include "host_values.h"

namespace id_map_test {
namespace {

using frontend::analyze::IdMap;
using frontend::analyze::IdSet;
using tvm_ffi::ObjectRef;

// Makes a new object on each call, so two variables with the same name are still two different
// keys. The tests that put many variables named "v" in one table depend on this.
ObjectRef NewVar(const std::string& name) {
  return tvm_test::Var(name, "int32").as<ObjectRef>();
}

// Lists the entries in for_each order with each key as its address, so one vector comparison
// checks order, key identity and values together. The addresses hold no reference: the result is
// meaningful only while something else keeps the keys alive.
template <class V>
std::vector<std::pair<const TVMFFIObject*, V>> Entries(const IdMap<V>& map) {
  std::vector<std::pair<const TVMFFIObject*, V>> out;
  map.for_each([&](const ObjectRef& k, const V& v) { out.emplace_back(k.get(), v); });
  return out;
}

class IdMapTest : public ::testing::Test {
 protected:
  // Four distinct keys, made afresh for each test because gtest constructs a new fixture object
  // every time.
  ObjectRef a_ = NewVar("a"), b_ = NewVar("b"), c_ = NewVar("c"), d_ = NewVar("d");
  using E = std::vector<std::pair<const TVMFFIObject*, std::string>>;
};

TEST_F(IdMapTest, EmptyMap) {
  IdMap<std::string> m;
  EXPECT_EQ(m.get(a_), nullptr);
  EXPECT_EQ(m.get_mut(a_), nullptr);
  EXPECT_FALSE(m.contains(a_));
  EXPECT_FALSE(m.remove(a_).has_value());
  EXPECT_TRUE(m.equals(IdMap<std::string>()));
}

TEST_F(IdMapTest, InsertionOrderSetRemoveAndInsertAgain) {
  IdMap<std::string> m;
  EXPECT_TRUE(m.insert(a_, "x"));
  EXPECT_TRUE(m.insert(b_, "y"));
  EXPECT_TRUE(m.insert(c_, "z"));
  // Inserting a key that is present returns false and leaves its value alone, as the next line
  // shows.
  EXPECT_FALSE(m.insert(a_, "other"));
  EXPECT_EQ(*m.get(a_), "x");
  m.set(a_, "x2");
  // The parentheses around E{...} keep the preprocessor from splitting the macro argument at the
  // commas inside the braces. Here a_ is still first: set on a present key changes the value, not
  // the position.
  EXPECT_EQ(Entries(m), (E{{a_.get(), "x2"}, {b_.get(), "y"}, {c_.get(), "z"}}));
  EXPECT_EQ(m.remove(b_), "y");
  // c_ came after the removed b_, so this lookup fails if the removal leaves the index pointing at
  // the wrong entry.
  EXPECT_EQ(*m.get(c_), "z");
  EXPECT_TRUE(m.insert(d_, "w"));
  m.set(b_, "back");  // set of an absent key inserts at the end
  EXPECT_EQ(Entries(m),
            (E{{a_.get(), "x2"}, {c_.get(), "z"}, {d_.get(), "w"}, {b_.get(), "back"}}));
}

TEST_F(IdMapTest, StructurallyEqualObjectsAreTwoKeys) {
  ObjectRef twin1 = tvm_test::IntImm("int32", 7).as<ObjectRef>();
  ObjectRef twin2 = tvm_test::IntImm("int32", 7).as<ObjectRef>();
  // Without this precondition the test would prove nothing: the two literals must be equal in
  // content for the two inserts to show that only identity counts.
  ASSERT_TRUE(tvm_test::StructurallyEqual(tvm_ffi::Any(twin1), tvm_ffi::Any(twin2)));
  IdMap<int> m;
  EXPECT_TRUE(m.insert(twin1, 1));
  EXPECT_TRUE(m.insert(twin2, 2));
  EXPECT_EQ(m.size(), 2u);
}

TEST_F(IdMapTest, CopiesDoNotSeeEachOthersChanges) {
  // Every change, made on either side of the copy.
  using Change = void (*)(IdMap<std::string>&, const ObjectRef&, const ObjectRef&);
  // Each change receives a_, which is present, and d_, which is absent. With get_mut the write
  // happens after the call has returned, so the map must already be separate from its copy when it
  // hands out the pointer.
  const std::pair<const char*, Change> changes[] = {
      {"insert", [](IdMap<std::string>& m, const ObjectRef&, const ObjectRef& d) { m.insert(d, "new"); }},
      {"set", [](IdMap<std::string>& m, const ObjectRef& a, const ObjectRef&) { m.set(a, "new"); }},
      {"remove", [](IdMap<std::string>& m, const ObjectRef& a, const ObjectRef&) { m.remove(a); }},
      {"get_mut", [](IdMap<std::string>& m, const ObjectRef& a, const ObjectRef&) { *m.get_mut(a) = "new"; }},
  };
  for (const auto& [label, change] : changes) {
    for (bool change_copy : {true, false}) {
      SCOPED_TRACE(std::string(label) + (change_copy ? " on the copy" : " on the original"));
      IdMap<std::string> original;
      original.insert(a_, "x");
      original.insert(b_, "y");
      IdMap<std::string> copy = original;
      change(change_copy ? copy : original, a_, d_);
      const IdMap<std::string>& untouched = change_copy ? original : copy;
      EXPECT_EQ(Entries(untouched), (E{{a_.get(), "x"}, {b_.get(), "y"}}));
    }
  }
}

TEST_F(IdMapTest, EqualsIgnoresOrderAndComparesKeysAndValues) {
  IdMap<std::string> ab, ba;
  ab.insert(a_, "x");
  ab.insert(b_, "y");
  ba.insert(b_, "y");
  ba.insert(a_, "x");
  EXPECT_TRUE(ab.equals(ba));

  IdMap<std::string> shorter;
  shorter.insert(a_, "x");
  EXPECT_FALSE(ab.equals(shorter));
  // Same size as ab, so the sizes cannot decide it: the answer has to come from looking up the
  // keys.
  IdMap<std::string> other_key;
  other_key.insert(a_, "x");
  other_key.insert(c_, "y");
  EXPECT_FALSE(ab.equals(other_key));
  IdMap<std::string> other_value = ab;
  other_value.set(b_, "changed");
  EXPECT_FALSE(ab.equals(other_value));
}

TEST_F(IdMapTest, KeysLiveWhileTheyAreKeys) {
  ObjectRef key = NewVar("only");
  TVMFFIObject* raw = key.get();
  // The baseline for the counts below: the local variable is the sole owner.
  ASSERT_EQ(key.use_count(), 1u);
  IdMap<int> m;
  m.insert(key, 1);
  EXPECT_EQ(key.use_count(), 2u);  // the caller and the entry
  {
    IdMap<int> copy = m;  // shares both blocks: no new key references
    EXPECT_EQ(key.use_count(), 2u);
    copy.insert(a_, 2);  // now private copies of both blocks
    EXPECT_EQ(key.use_count(), 3u);
  }
  // The copy's entry released its reference at the end of the scope, taking the count from 3 back
  // to 2.
  EXPECT_EQ(key.use_count(), 2u);
  m.remove(key);
  EXPECT_EQ(key.use_count(), 1u);
  EXPECT_EQ(key.get(), raw);
}

// Enough keys to grow the index many times, a copy taken half way, then
// removals: every key is found at its value, copies keep what they had.
TEST_F(IdMapTest, ManyKeysThroughGrowthCopiesAndRemovals) {
  std::vector<ObjectRef> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(NewVar("v"));
  IdMap<int> m;
  IdMap<int> half;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(m.insert(keys[i], i));
    // At this point half holds keys 0 to 1499. The later inserts and removals go to m alone, so
    // key 1000 ends up absent from m but is still 1000 in half.
    if (i == 1499) half = m;
  }
  for (int i = 0; i < 3000; i += 2) ASSERT_TRUE(m.remove(keys[i]).has_value());
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    const int* now = m.get(keys[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(now, nullptr);
    } else {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(*now, i);
    }
    const int* before = half.get(keys[i]);
    if (i < 1500) {
      ASSERT_NE(before, nullptr);
      EXPECT_EQ(*before, i);
    } else {
      EXPECT_EQ(before, nullptr);
    }
  }
  std::vector<int> order;
  m.for_each([&](const ObjectRef&, const int& v) { order.push_back(v); });
  ASSERT_EQ(order.size(), 1500u);
  // The odd keys remain in insertion order: position 0 holds 1, position 1 holds 3 and position
  // 1499 holds 2999.
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], static_cast<int>(2 * k + 1));
  // A removed key counts as absent, so it goes in as new and the size becomes 1500 + 1.
  EXPECT_TRUE(m.insert(keys[0], -1));
  EXPECT_EQ(*m.get(keys[0]), -1);
  EXPECT_EQ(m.size(), 1501u);
}

TEST_F(IdMapTest, IdentitySet) {
  IdSet s;
  EXPECT_TRUE(s.add(a_));
  EXPECT_FALSE(s.add(a_));
  EXPECT_TRUE(s.contains(a_));
  EXPECT_FALSE(s.remove(b_));
  EXPECT_TRUE(s.remove(a_));
  EXPECT_FALSE(s.contains(a_));
}

// Op ids by node identity: a node set again keeps the later id, and the
// table grows past its reserve without losing any.
TEST(OpIds, IdentityKeysLaterIdWinsAndGrowth) {
  std::vector<ObjectRef> nodes;
  for (int i = 0; i < 100; ++i) nodes.push_back(NewVar("v"));
  frontend::analyze::OpIds ids;
  EXPECT_EQ(ids.get(nodes[0]), nullptr);
  ids.reserve(4);
  for (size_t i = 0; i < nodes.size(); ++i) ids.set(nodes[i], static_cast<int64_t>(i));
  // Node 3 already has id 3. Setting it again overwrites that id without adding an entry, so the
  // size stays at 100.
  ids.set(nodes[3], 1000);
  EXPECT_EQ(ids.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_NE(ids.get(nodes[i]), nullptr) << i;
    EXPECT_EQ(*ids.get(nodes[i]), i == 3 ? 1000 : static_cast<int64_t>(i)) << i;
  }
  ObjectRef same_name = NewVar("v");
  EXPECT_FALSE(ids.contains(same_name));
}

}  // namespace
}  // namespace id_map_test
