#include "frontend/analyze/kernel/call_input.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "extra/occurrences.h"
#include "frontend/analyze/base/node_text.h"
#include "support/bounds.h"
#include "tvm/ir/node.h"

namespace frontend::analyze {
namespace {

using support::checked::kMaxCount;
using tvm::ir::Kind;
using tvm::ir::is_kind;

// Spans and operators are not entered: no node of the kernel is below them.
bool outside(int32_t index) { return is_kind(index, Kind::Span) || is_kind(index, Kind::Op); }

// The nodes written out at each occurrence: expressions and statements
// other than literals and variables, which every occurrence only names.
bool written(int32_t index) {
  return tvm_ffi::extra::is_expr_or_stmt(index) && !is_kind(index, Kind::IntImm) &&
         !is_kind(index, Kind::FloatImm) && !is_kind(index, Kind::StringImm);
}

// Literals and types (a buffer's aside) hold no node of the kernel: each is
// counted as an object without entering it, a literal with its type.
uint8_t leaf_objects(int32_t index) {
  if (is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) || is_kind(index, Kind::StringImm)) return 2;
  return is_kind(index, Kind::Type) && !is_kind(index, Kind::BufferType) ? 1 : 0;
}

// A variable writes its name at every occurrence; what its type holds is
// the kernel's once.
bool variable(int32_t index) { return is_kind(index, Kind::Var); }

std::optional<uint64_t> exact(uint64_t count) {
  if (count >= kMaxCount) return std::nullopt;
  return count;
}

}  // namespace

tvm_ffi::extra::OccurrenceCount kernel_node_measure() {
  tvm_ffi::extra::OccurrenceCount walk(&written, &outside);
  walk.kept = &tvm_ffi::extra::every_kind;
  walk.detached = &variable;
  walk.leaf_objects = &leaf_objects;
  walk.whole = &printed_whole;
  walk.whole_free = support::bounds::kPrintedFree;
  return walk;
}

CallInput::CallInput(const tvm_ffi::TypedArray<tvm::vura::stmt::PrimFunc>& kernels) {
  tvm_ffi::extra::OccurrenceCount walk = kernel_node_measure();
  // The most a node prints is kept over the call, not reset per kernel: the
  // walk enters a node once, so a later kernel that holds a node an earlier
  // one entered (through a body, a parameter or a buffer they share) meets
  // it without measuring it again, and would print it whole.
  for (int64_t i = 0; i < kernels.size(); ++i) {
    Result<std::monostate> counted = catch_host([&] {
      tvm_ffi::extra::count_occurrences(walk, tvm_ffi::AnyView(kernels[i]));
      return std::monostate{};
    });
    if (!counted.ok()) {
      failure_ = std::move(counted).failure();
      break;
    }
    through_.push_back(
        Through{walk.occurrences, walk.distinct, walk.whole_beyond, walk.whole_max > support::bounds::kMaxPrinted});
  }
  objects_ = walk.objects;
  references_ = walk.references;
  occurrences_ = walk.occurrences;
}

CallInput::CallInput(const tvm::vura::stmt::PrimFunc& kernel)
    : CallInput(tvm_ffi::TypedArray<tvm::vura::stmt::PrimFunc>(
          tvm_ffi::Array::from(std::vector<tvm_ffi::Any>{tvm_ffi::Any(kernel)}))) {}

std::optional<Failure> CallInput::failure(size_t i) const {
  if (i == through_.size()) return failure_;
  return std::nullopt;
}

std::optional<std::string> CallInput::sharing_refusal(size_t i) const {
  if (i >= through_.size()) return std::nullopt;
  const Through& counted = through_[i];
  const uint64_t measures[] = {references_};
  const uint64_t repeated = counted.occurrences - std::min(counted.occurrences, counted.distinct);
  return support::bounds::kSharedOccurrences.refusal(
      "shared expressions and statements, written once per occurrence",
      counted.occurrences < kMaxCount ? exact(repeated) : std::nullopt, measures);
}

std::optional<std::string> CallInput::refusal(size_t i) const {
  if (std::optional<std::string> refused = sharing_refusal(i)) return refused;
  if (i >= through_.size()) return std::nullopt;
  const uint64_t objects[] = {objects_};
  return support::bounds::kNodeTexts.refusal("node texts, each the host's print of the node with all under it",
                                             exact(through_[i].printed_beyond), objects);
}

bool CallInput::prints_too_much(size_t i) const { return i < through_.size() && through_[i].prints_too_much; }

}  // namespace frontend::analyze
