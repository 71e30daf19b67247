// Persistent stacks: a push or pop never shows in a copy, and a chain a
// million items long is released without recursing through its items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/small_stack.h"
#include "frontend/analyze/base/persistent_stack.h"

namespace persistent_stack_test {
namespace {

using frontend::analyze::PersistentStack;

TEST(PersistentStack, CopiesAreUntouchedByPushesAndPops) {
  PersistentStack<std::string> stack;
  EXPECT_TRUE(stack.empty());
  stack.push_back("a");
  stack.push_back("b");
  PersistentStack<std::string> saved = stack;
  stack.pop_back();
  stack.push_back("c");
  stack.push_back("d");
  EXPECT_EQ(stack.items(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(stack.back(), "d");
  EXPECT_TRUE(stack.contains("c"));
  EXPECT_FALSE(stack.contains("b"));
  EXPECT_EQ(saved.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(saved.contains("c"));

  stack = saved;  // the copy's items, shared
  EXPECT_EQ(stack.back(), "b");
  stack.pop_back();
  EXPECT_EQ(saved.back(), "b");
  PersistentStack<std::string> moved = std::move(saved);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(saved.empty());  // a moved-from stack is empty
  moved.pop_back();
  moved.pop_back();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.contains("a"));
}

TEST(PersistentStack, AMillionItemsAreReleasedOnASmallStack) {
  test_support::OnThread(test_support::kSmallStack, [] {
    PersistentStack<bool> stack;
    for (int i = 0; i < 1000000; ++i) stack.push_back(i % 2 == 0);
    PersistentStack<bool> saved = stack;
    for (int i = 0; i < 10; ++i) stack.pop_back();
    stack = PersistentStack<bool>();  // the saved copy still holds the chain
    EXPECT_EQ(saved.size(), 1000000u);
    saved = PersistentStack<bool>();  // now the whole chain goes
    PersistentStack<bool> dropped;
    for (int i = 0; i < 1000000; ++i) dropped.push_back(true);
  });  // and here, at the end of its scope
}

}  // namespace
}  // namespace persistent_stack_test
