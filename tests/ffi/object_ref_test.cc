// The reference protocol as ObjectRef, Any and Array carry it out, read from
// the object header (strong count in the low 32 bits, weak in the high 32).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "../support/small_stack.h"
#include "ffi/any.h"
#include "ffi/array.h"
#include "test_objects.h"

namespace object_ref_test {
namespace {

using tvm_ffi::ObjectRef;

constexpr uint64_t kOneWeak = uint64_t{1} << 32;

class ObjectRefProtocol : public ::testing::Test {
 protected:
  void SetUp() override { ffi_test::DeleterCalls().clear(); }

  static uint64_t Counts(const ObjectRef& ref) { return ref.get()->combined_ref_count; }
  static uint64_t Counts(TVMFFIObject* obj) { return obj->combined_ref_count; }
};

TEST_F(ObjectRefProtocol, CreationHoldsOneStrongAndOneWeak) {
  ObjectRef a = ffi_test::MakeThing();
  EXPECT_EQ(Counts(a), kOneWeak + 1);
  EXPECT_EQ(a.use_count(), 1u);
}

TEST_F(ObjectRefProtocol, CopiesAddAndReleaseStrongReferences) {
  ObjectRef a = ffi_test::MakeThing();
  {
    ObjectRef b = a;
    EXPECT_EQ(Counts(a), kOneWeak + 2);
    ObjectRef c;
    c = b;
    EXPECT_EQ(Counts(a), kOneWeak + 3);
    ObjectRef& alias = c;
    c = alias;  // self-assignment keeps the count
    EXPECT_EQ(Counts(a), kOneWeak + 3);
  }
  EXPECT_EQ(Counts(a), kOneWeak + 1);
  EXPECT_TRUE(ffi_test::DeleterCalls().empty());
}

TEST_F(ObjectRefProtocol, MovesTransferWithoutTouchingTheCount) {
  ObjectRef a = ffi_test::MakeThing();
  TVMFFIObject* obj = a.get();
  ObjectRef b = std::move(a);
  EXPECT_FALSE(a.defined());
  EXPECT_EQ(Counts(obj), kOneWeak + 1);
  ObjectRef c = ffi_test::MakeThing();
  c = std::move(b);  // releases c's old object
  EXPECT_EQ(ffi_test::DeleterCalls(), std::vector<int>{3});
  EXPECT_EQ(Counts(obj), kOneWeak + 1);
  ObjectRef& alias = c;
  c = std::move(alias);
  EXPECT_TRUE(c.defined());
  EXPECT_EQ(Counts(obj), kOneWeak + 1);
}

TEST_F(ObjectRefProtocol, LastReferenceRunsTheDeleterOnceWithBoth) {
  {
    ObjectRef a = ffi_test::MakeThing();
    ObjectRef b = a;
  }
  EXPECT_EQ(ffi_test::DeleterCalls(), std::vector<int>{3});
}

// A weak reference held elsewhere (the host's) keeps the memory: the last
// strong release only destroys, and the block stays with one weak count.
TEST_F(ObjectRefProtocol, WeakReferenceDefersTheFree) {
  ObjectRef a = ffi_test::MakeThing();
  TVMFFIObject* obj = a.get();
  obj->combined_ref_count += kOneWeak;
  a = ObjectRef();
  EXPECT_EQ(ffi_test::DeleterCalls(), std::vector<int>{1});
  EXPECT_EQ(Counts(obj), kOneWeak);
  EXPECT_EQ(tvm_ffi::weak_count(obj), 1u);
  obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
}

TEST_F(ObjectRefProtocol, BorrowAdoptAndRelease) {
  ObjectRef a = ffi_test::MakeThing();
  ObjectRef b = ObjectRef::borrow(a.get());
  EXPECT_EQ(Counts(a), kOneWeak + 2);
  TVMFFIObject* raw = b.release();
  EXPECT_EQ(Counts(a), kOneWeak + 2);
  ObjectRef c = ObjectRef::adopt(raw);
  EXPECT_EQ(Counts(a), kOneWeak + 2);
  EXPECT_TRUE(c.same_as(a));
}

TEST_F(ObjectRefProtocol, ValuesAndArraysHoldStrongReferences) {
  ObjectRef thing = ffi_test::MakeThing();
  {
    tvm_ffi::Any held(thing);
    EXPECT_EQ(Counts(thing), kOneWeak + 2);
    tvm_ffi::Any copy = held;
    EXPECT_EQ(Counts(thing), kOneWeak + 3);
    tvm_ffi::Any moved = std::move(copy);
    EXPECT_EQ(Counts(thing), kOneWeak + 3);
    tvm_ffi::AnyView view(thing);
    EXPECT_EQ(Counts(thing), kOneWeak + 3);
    tvm_ffi::Array array{held, held};
    EXPECT_EQ(Counts(thing), kOneWeak + 5);
    EXPECT_EQ(array.use_count(), 1u);
    TVMFFIAny cell = moved.release();
    EXPECT_EQ(Counts(thing), kOneWeak + 5);
    tvm_ffi::Any::adopt(cell);
  }
  EXPECT_EQ(Counts(thing), kOneWeak + 1);
  EXPECT_TRUE(ffi_test::DeleterCalls().empty());
}

// ---------------------------------------------------------------- release
// Objects holding the next one of a chain, released through release_object;
// each release of the fields records +id when it starts and -id when it ends.
struct Link {
  TVMFFIObject header;
  ObjectRef next;
  int id;
};

std::vector<int>& ReleaseEvents() {
  static std::vector<int> events;
  return events;
}

void ReleaseLink(void* self, int flags) noexcept {
  auto* link = static_cast<Link*>(self);
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) {
    const int id = link->id;
    if (id > 0) ReleaseEvents().push_back(id);
    link->~Link();
    if (id > 0) ReleaseEvents().push_back(-id);
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
}

void DeleteLink(void* self, int flags) { tvm_ffi::release_object(self, flags, &ReleaseLink); }

// A link to `next`; ids of 0 are not recorded.
ObjectRef MakeLink(ObjectRef next, int id) {
  auto* link = ::new (std::malloc(sizeof(Link))) Link{TVMFFIObject{}, std::move(next), id};
  tvm_ffi::init_object_header(&link->header, ffi_test::ThingIndex(), &DeleteLink);
  return ObjectRef::adopt(&link->header);
}

class Release : public ObjectRefProtocol {
 protected:
  void SetUp() override { ReleaseEvents().clear(); }
};

TEST_F(Release, ReleasesStartedInsideAReleaseRunAfterIt) {
  ObjectRef chain = MakeLink(MakeLink(MakeLink(ObjectRef(), 3), 2), 1);
  chain = ObjectRef();
  EXPECT_EQ(ReleaseEvents(), (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

// A weak reference to a queued object keeps its block until it goes.
TEST_F(Release, AQueuedObjectWithAWeakReferenceKeepsItsBlock) {
  ObjectRef inner = MakeLink(ObjectRef(), 2);
  TVMFFIObject* obj = inner.get();
  obj->combined_ref_count += kOneWeak;
  ObjectRef outer = MakeLink(std::move(inner), 1);
  outer = ObjectRef();
  EXPECT_EQ(ReleaseEvents(), (std::vector<int>{1, -1, 2, -2}));
  EXPECT_EQ(Counts(obj), kOneWeak);
  obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
}

TEST_F(Release, AMillionNestedObjectsAreReleasedOnASmallStack) {
  ObjectRef chain;
  for (int i = 0; i < 1000000; ++i) chain = MakeLink(std::move(chain), 0);
  test_support::OnThread(test_support::kSmallStack, [&] { chain = ObjectRef(); });
  EXPECT_FALSE(chain.defined());
}

}  // namespace
}  // namespace object_ref_test
