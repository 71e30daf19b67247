// The kept-capture check (kept_capture_check.h): linked into the checking
// library only, where this definition replaces the library's own, which
// checks nothing.
#include "frontend/emit/render/kept_capture_check.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ffi/error.h"
#include "support/checked_int.h"

namespace frontend::emit {

namespace {

// The first line at which two texts differ, with both versions.
std::string first_difference(std::string_view a, std::string_view b) {
  size_t line = 1, at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) {
    if (a[at] == '\n') ++line;
    ++at;
  }
  auto line_of = [](std::string_view text, size_t at) {
    const size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t start = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(text.substr(start, text.find('\n', start) - start));
  };
  return "line " + std::to_string(line) + ": " + line_of(a, at) + " | without: " + line_of(b, at);
}

// The caps on split nesting the check lowers at: two that small kernels
// reach (at 3 and 4 a nest of a few levels meets the cap and the level just
// under it), and the normal one.
constexpr size_t kCheckedCaps[] = {3, 4, kMaxSplitNesting};

// The kernel lowered with `options` as the check's own work: the call's net
// neither counts nor stops it, and the call's budget gets back what it
// spent. `before` is what the call had spent before its own lowering.
std::unique_ptr<Emitter> check_lowering(const analyze::Ctx& ctx, const analyze::KernelPlan& plan, size_t index,
                                        size_t count, const EmitOptions& options,
                                        const analyze::CallBudget::Spent& before, support::LargeString& body) {
  const std::string at = "at split cap " + std::to_string(options.split_cap) +
                         (options.keep_declined ? " keeping declined captures" : "");
  analyze::LineNet& net = ctx.budget.lines();
  const analyze::LineNet call_net = std::exchange(net, analyze::LineNet(support::checked::kMaxCount, 0, 0));
  const analyze::CallBudget::Spent call_spent = ctx.budget.spent();
  ctx.budget.give_back(before);
  Result<std::unique_ptr<Emitter>> emitter = Emitter::new_(ctx, plan, index, count, options);
  std::optional<Result<support::LargeString>> lowered;
  if (emitter.ok()) lowered.emplace(emitter.value()->emit());
  net = call_net;
  ctx.budget.give_back(call_spent);
  if (!emitter.ok()) throw tvm_ffi::Error("RuntimeError", "kept captures: the emitter " + at + " failed");
  if (!lowered->ok()) throw tvm_ffi::Error("RuntimeError", "kept captures: the lowering " + at + " failed");
  body = std::move(*lowered).value();
  return std::move(emitter).value();
}

}  // namespace

// At each checked cap, the kernel lowered without keeping declined captures
// in place gives the same body and helpers as with them kept; at the
// normal cap, those with them kept are the call's own (`kept`, `body`).
void check_kept_captures(const analyze::Ctx& ctx, const analyze::KernelPlan& plan, size_t index, size_t count,
                         const EmitOptions& call_options, const analyze::CallBudget::Spent& before,
                         const Emitter& kept, std::string_view body) {
  // A call of the lowering-counts instrument measures the library's own
  // lowering, at the library's speed: the compiles it stands for are
  // checked where they are made.
  if (call_options.lowering_counts != nullptr) return;
  EmitOptions options = call_options;
  options.lowering_counts = nullptr;
  options.check_nesting = true;
  const size_t call_cap = options.split_cap;
  for (size_t cap : kCheckedCaps) {
    options.split_cap = cap;
    std::unique_ptr<Emitter> kept_at_cap;
    support::LargeString kept_body;
    if (cap != call_cap) {
      options.keep_declined = true;
      kept_at_cap = check_lowering(ctx, plan, index, count, options, before, kept_body);
    }
    const Emitter& a_emitter = kept_at_cap ? *kept_at_cap : kept;
    const std::string_view a_body = kept_at_cap ? std::string_view(kept_body) : body;
    options.keep_declined = false;
    support::LargeString b_body;
    const std::unique_ptr<Emitter> b_emitter = check_lowering(ctx, plan, index, count, options, before, b_body);
    auto fail = [cap](const std::string& what) {
      throw tvm_ffi::Error("RuntimeError", "kept captures changed at split cap " + std::to_string(cap) + ": " + what);
    };
    if (a_body != std::string_view(b_body)) fail("the body, " + first_difference(a_body, b_body));
    const support::LargeVector<SplitHelper>& a = a_emitter.split_helpers;
    const support::LargeVector<SplitHelper>& b = b_emitter->split_helpers;
    if (a.size() != b.size()) fail("the number of helpers");
    for (size_t h = 0; h < a.size(); ++h) {
      if (a[h].name != b[h].name || a[h].arguments != b[h].arguments || a[h].is_async != b[h].is_async) {
        fail("helper " + a[h].name);
      }
      if (a[h].body() != b[h].body()) fail("helper " + a[h].name + ", " + first_difference(a[h].body(), b[h].body()));
    }
  }
}

}  // namespace frontend::emit
