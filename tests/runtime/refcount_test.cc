// Reference protocol of the object header.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tvm_ffi_rt/c_api.h"
#include "tvm_ffi_rt/host.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace refcount_test {
namespace {

// The header comes first, so a pointer to the Probe is also a pointer to its header, as the
// reference calls and the deleter's cast require.
struct Probe {
  TVMFFIObject header;
};

// A deleter is a plain function without context, so it finds the running test's vector here. It
// must be set before a count can reach zero.
std::vector<int>* g_flags = nullptr;

void RecordingDeleter(void* self, int flags) {
  g_flags->push_back(flags);
  // Only the weak flag frees the block; after a strong-only call, weak holders still need the
  // header for its count.
  if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) delete static_cast<Probe*>(self);
}

Probe* NewProbe() {
  auto* p = new Probe();
  // The low 32 bits count strong references, the high 32 bits weak ones. All strong references
  // together hold one weak reference, so a new object starts at 1 and 1.
  p->header.combined_ref_count = (uint64_t{1} << 32) + 1;
  p->header.type_index = kTVMFFIObject;
  p->header.deleter = &RecordingDeleter;
  return p;
}

std::atomic<uint64_t>& Count(Probe* p) {
  return *reinterpret_cast<std::atomic<uint64_t>*>(&p->header.combined_ref_count);
}

void IncWeak(Probe* p) { Count(p).fetch_add(uint64_t{1} << 32); }
void DecWeak(Probe* p) {
  uint64_t old = Count(p).fetch_sub(uint64_t{1} << 32);
  // fetch_sub returns the value before the subtraction: exactly one weak and no strong reference
  // means this was the last holder.
  if (old == (uint64_t{1} << 32)) RecordingDeleter(p, kTVMFFIObjectDeleterFlagBitMaskWeak);
}

TEST(RefCount, DeleterFlagSequences) {
  std::vector<int> flags;
  g_flags = &flags;

  Probe* only_strong = NewProbe();
  TVMFFIObjectIncRef(only_strong);
  TVMFFIObjectDecRef(only_strong);
  EXPECT_TRUE(flags.empty());
  TVMFFIObjectDecRef(only_strong);
  // With no other weak holder, the last strong release passes both flags in one call, 1 + 2 = 3.
  EXPECT_EQ(flags, (std::vector<int>{3}));

  flags.clear();
  Probe* with_weak = NewProbe();
  IncWeak(with_weak);
  TVMFFIObjectDecRef(with_weak);  // strong gone, weak holder remains
  EXPECT_EQ(flags, (std::vector<int>{1}));
  DecWeak(with_weak);
  EXPECT_EQ(flags, (std::vector<int>{1, 2}));
  g_flags = nullptr;
}

TEST(RefCount, NullDecRefIsIgnored) { EXPECT_EQ(TVMFFIObjectDecRef(nullptr), 0); }

// A chain of objects whose release drops the next one, each also held by a
// weak reference: the releases nest, so all but the first are queued while
// the first runs, and a queued release queues the next in turn.
struct Link {
  TVMFFIObject header;
  int id;
  Link* next;
};

std::vector<std::pair<int, int>>* g_link_events = nullptr;

// The event is recorded before the next link is dropped, and next is read before the block is
// freed. The last link's next is null, which TVMFFIObjectDecRef ignores.
void ReleaseLink(void* self, int flags) {
  auto* link = static_cast<Link*>(self);
  g_link_events->emplace_back(link->id, flags);
  if (flags & kTVMFFIObjectDeleterFlagBitMaskStrong) TVMFFIObjectDecRef(link->next);
  if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) delete link;
}

std::atomic<uint64_t>& LinkCount(Link* link) {
  return *reinterpret_cast<std::atomic<uint64_t>*>(&link->header.combined_ref_count);
}

void LinkDeleter(void* self, int flags) { ffi_host::ReleaseObject(self, flags, &ReleaseLink); }

TEST(RefCount, QueuedReleasesOfAChainKeepEachBlockUntilItsLastWeakReference) {
  std::vector<std::pair<int, int>> events;
  g_link_events = &events;
  constexpr int kLinks = 40;  // past the queue's inline room
  std::vector<Link*> links(kLinks);
  // Links are built from the tail so that each next already exists. Each link hands its only
  // strong reference to its predecessor, so dropping the head releases them all.
  for (int i = kLinks - 1; i >= 0; --i) {
    links[i] = new Link{{}, i, i + 1 < kLinks ? links[i + 1] : nullptr};
    links[i]->header.combined_ref_count = (uint64_t{2} << 32) + 1;  // one weak reference besides
    links[i]->header.type_index = kTVMFFIObject;
    links[i]->header.deleter = &LinkDeleter;
  }
  TVMFFIObjectDecRef(links[0]);
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < kLinks; ++i) expected.emplace_back(i, kTVMFFIObjectDeleterFlagBitMaskStrong);
  ASSERT_EQ(events, expected) << "every value released once, no block freed while weakly held";
  for (int i = 0; i < kLinks; ++i) {
    // The strong side has given up its weak share, 2 - 1 = 1, leaving the test's own.
    ASSERT_EQ(LinkCount(links[i]).load() >> 32, 1u) << "link " << i;
  }
  events.clear();
  expected.clear();
  for (int i = 0; i < kLinks; ++i) {
    LinkCount(links[i]).fetch_sub(uint64_t{1} << 32);
    // The count was just shown to be 1, so this drop is the last and the deleter is called by
    // hand. It frees the block, and links[i] must not be used afterwards.
    LinkDeleter(links[i], kTVMFFIObjectDeleterFlagBitMaskWeak);
    expected.emplace_back(i, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
  EXPECT_EQ(events, expected);
  g_link_events = nullptr;
}

}  // namespace
}  // namespace refcount_test
