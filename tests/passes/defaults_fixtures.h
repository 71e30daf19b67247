// Shared pieces of the tests of the default mutators and visits: a mutator
// that overrides one kind and leaves the rest to the defaults, a mutator that
// swaps chosen objects of any kind, and builders of test-host nodes.
#ifndef TALVEX_TESTS_PASSES_DEFAULTS_FIXTURES_H_
#define TALVEX_TESTS_PASSES_DEFAULTS_FIXTURES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "frame_fixtures.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/mutate.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/buffer_type.h"

namespace defaults_test {

using namespace frame_test;  // NOLINT: the frame tests' vocabulary
namespace defaults = passes::defaults;
using tvm_ffi::ObjectRef;

// Overrides only "ir.IntImm": a literal whose value is a key of `replace` is
// answered by the mapped value, any other by itself; every literal offered is
// recorded. Every other value goes to the type's default hook.
struct Rewriter : frame::Mutator {
  explicit Rewriter(const frame::MutatorType& type = kType) : Mutator(type) {}
  static const frame::MutatorType kType;             // mutate_stmt_expr_default
  static const frame::MutatorType kRemapType;        // buffer_remaps_default
  static const frame::MutatorType kNestedRemapType;  // the same, values in runs of their own

  std::map<int64_t, Any> replace;
  std::vector<int64_t> offered;
  defaults::BufferRemaps remaps;

  MutateResult mutate_literal(tvm::ir::IntImm literal, uint32_t kind);
  // Runs `body` inside a run of this mutator.
  void run_inside(std::function<void(uint32_t kind)> body);

 private:
  std::function<void(uint32_t kind)> inside_;
  Any marker_;
};

// Every value reaches its default hook: an object that is a key of `swaps` is
// answered by the mapped value, any other goes on to
// mutate_stmt_expr_default. Records the objects offered.
struct Swapper : frame::Mutator {
  Swapper() : Mutator(kType) {}
  static const frame::MutatorType kType;

  std::unordered_map<const TVMFFIObject*, Any> swaps;
  std::vector<Any> offered;

  void swap(const Any& from, Any to) { swaps[from.object()] = std::move(to); }
  void run_inside(std::function<void(uint32_t kind)> body);
  static MutateResult swap_or_default(frame::Mutator& self, AnyView value, uint32_t kind);

 private:
  std::function<void(uint32_t kind)> inside_;
  Any marker_;
};

// The literals offered, in order, and the kinds offered.
std::vector<std::string> Offered(const Swapper& swapper);

// A node rewritten by a Rewriter through its defaults: unchanged, the
// literals `offered` reach the mutator in order and the node itself comes
// back; with literal `changed_value` replaced, a new node of the same kind
// comes back whose `changed_field` differs and whose `kept_fields` are the
// same objects (no field changes when `changed_field` is null).
struct RewriteCase {
  const char* label;
  Any node;
  std::vector<int64_t> offered;
  int64_t changed_value = -1;
  const char* changed_field = nullptr;
  std::vector<const char*> kept_fields = {};
};
void ExpectRewrites(const RewriteCase& c);

Any Eval(int64_t value);  // Evaluate of an int32 literal
Any Str(std::string_view text);
Any Config(std::initializer_list<tvm_ffi::Map::Entry> entries);
// A buffer variable "B" of int32 elements with the given type fields.
Any Buffer(std::vector<Any> shape, std::vector<Any> strides = {}, Any elem_offset = Int(0),
           std::vector<Any> allocated_addr = {}, Any layout = Any());
Any Range(const Any& min, const Any& extent);
Any Region(const Any& buffer, std::vector<Any> ranges);
// A "vura.copy" tile-primitive call.
Any TileCall(std::vector<Any> args, std::initializer_list<tvm_ffi::Map::Entry> config = {});
// A literal's value, else the value's type name.
std::string Describe(AnyView value);
// "Kind: message" of what `run` throws.
using tvm_test::ErrorOf;

}  // namespace defaults_test

#endif  // TALVEX_TESTS_PASSES_DEFAULTS_FIXTURES_H_
