// Nodes the library allocates and hands to the host: the host releases them
// through the library's deleter, which releases every field the node owns.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "host_values.h"
#include "tvm/ir/literal.h"

namespace node_lifecycle_test {
namespace {

constexpr uint64_t kOneWeak = uint64_t{1} << 32;

// Sits between the header and the library's deleter to record the flags the
// host calls it with.
class DeleterRecorder {
 public:
  explicit DeleterRecorder(TVMFFIObject* node) {
    library_deleter_ = node->deleter;
    node->deleter = &Record;
    calls().clear();
  }
  static std::vector<int>& calls() {
    static std::vector<int> recorded;
    return recorded;
  }

 private:
  static void Record(void* self, int flags) {
    calls().push_back(flags);
    library_deleter_(self, flags);
  }
  static inline void (*library_deleter_)(void*, int) = nullptr;
};

TVMFFIObject* HeaderOf(const tvm_ffi::ObjectRef& ref) { return ref.tvm_ffi::ObjectRef::get(); }

// A string literal of a long text, so both the type and the value field hold
// objects; `type` and `text` watch them.
struct WatchedLiteral {
  std::optional<tvm::ir::StringImm> literal = tvm::ir::StringImm::new_("longer than seven");
  tvm_ffi::ObjectRef type = (*literal)->ty;
  tvm_ffi::ObjectRef text = tvm_ffi::ObjectRef::borrow((*literal)->value.any().object());
};

TEST(NodeLifecycle, HostReleasesTheLastReference) {
  WatchedLiteral w;
  TVMFFIObject* node = HeaderOf(*w.literal);
  EXPECT_EQ(node->combined_ref_count, kOneWeak + 1);
  EXPECT_EQ(node->zero_padding, 0u);
  EXPECT_EQ(node->type_index, tvm::ir::StringImmObj::type_index());
  DeleterRecorder recorder(node);
  EXPECT_EQ(w.type.use_count(), 2u);
  EXPECT_EQ(w.text.use_count(), 2u);

  // An array the library does not own: the host holds the node from here.
  std::optional<tvm_ffi::Any> held_by_host = tvm_test::CallGlobal("ffi.Array", {tvm_ffi::Any(*w.literal)});
  w.literal.reset();
  EXPECT_TRUE(DeleterRecorder::calls().empty());
  held_by_host.reset();
  EXPECT_EQ(DeleterRecorder::calls(), std::vector<int>{3});
  EXPECT_EQ(w.type.use_count(), 1u);
  EXPECT_EQ(w.text.use_count(), 1u);
}

TEST(NodeLifecycle, WeakReferenceKeepsTheBlockUntilItGoes) {
  WatchedLiteral w;
  TVMFFIObject* node = HeaderOf(*w.literal);
  DeleterRecorder recorder(node);
  std::atomic_ref<uint64_t> counts(node->combined_ref_count);
  counts.fetch_add(kOneWeak);  // the host's weak reference

  std::optional<tvm_ffi::Any> held_by_host = tvm_test::CallGlobal("ffi.Array", {tvm_ffi::Any(*w.literal)});
  w.literal.reset();
  held_by_host.reset();
  EXPECT_EQ(DeleterRecorder::calls(), std::vector<int>{1});
  EXPECT_EQ(w.type.use_count(), 1u);  // fields released at once
  EXPECT_EQ(w.text.use_count(), 1u);
  EXPECT_EQ(counts.load(), kOneWeak);

  // The host drops its weak reference, by the protocol.
  if (counts.fetch_sub(kOneWeak) == kOneWeak) node->deleter(node, kTVMFFIObjectDeleterFlagBitMaskWeak);
  EXPECT_EQ(DeleterRecorder::calls(), (std::vector<int>{1, 2}));
}

// Optional fields and plain fields: a null span is skipped, a present one
// released.
TEST(NodeLifecycle, OptionalReferencesAreReleasedWhenPresent) {
  auto span = tvm_test::Span(1).as<tvm::ir::Span>();
  {
    tvm::ir::FloatImm with_span = tvm::ir::FloatImm::from_dtype_with_span(
        tvm_ffi::DataType(kDLFloat, 32), span, 2.0);
    tvm::ir::FloatImm without = tvm::ir::FloatImm::new_("float32", 2.0);
    EXPECT_EQ(span.use_count(), 2u);
  }
  EXPECT_EQ(span.use_count(), 1u);
}

}  // namespace
}  // namespace node_lifecycle_test
