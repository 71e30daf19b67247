// Reference protocol of the object header.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tvm_ffi_rt/c_api.h"
#include "tvm_ffi_rt/host.h"

namespace {

struct Probe {
  TVMFFIObject header;
};

std::vector<int>* g_flags = nullptr;

void RecordingDeleter(void* self, int flags) {
  g_flags->push_back(flags);
  if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) delete static_cast<Probe*>(self);
}

Probe* NewProbe() {
  auto* p = new Probe();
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

}  // namespace
