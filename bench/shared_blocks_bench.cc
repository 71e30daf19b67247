// Tokenizing, call rewriting and shared-block factoring of generated text of
// 1k, 10k and 100k lines, each beside a plain copy and scan of the same text
// measured in the same run. Time per line should stay flat as the text grows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "frontend/emit/render/shared_blocks.h"
#include "frontend/emit/render/text_tokens.h"

namespace {

using frontend::emit::SplitArgument;
using frontend::emit::SplitHelper;
namespace sb = frontend::emit::shared_blocks;

constexpr size_t kLinesPerHelper = 20;

// Helpers of kLinesPerHelper lines that come in pairs differing only in
// literals and names, plus the kernel body that calls each of them.
struct Kernel {
  std::vector<SplitHelper> helpers;
  std::string body;
  size_t bytes = 0;
};

Kernel make_kernel(size_t lines) {
  Kernel kernel;
  for (size_t h = 0; h * kLinesPerHelper < lines; ++h) {
    SplitHelper helper;
    helper.name = "kernel_0_root_sync_" + std::to_string(h);
    std::string v = "v" + std::to_string(h);
    helper.arguments.push_back(SplitArgument{v, "u32", v, false});
    std::string kind = std::to_string(h / 2 % 50);  // pairs of helpers alike
    for (size_t l = 0; l < kLinesPerHelper; ++l) {
      std::string lit = std::to_string(h * 7 + l);
      helper.lines.push("    let t" + std::to_string(l) + " = warp.op_" + kind + "(&mut ctx, " + v +
                             ", " + lit + "_u64, buffers.buffers[" + std::to_string(l % 4) +
                             "], \"anonymous_buffer_" + lit + "\")?; // step " + lit);
      kernel.bytes += helper.lines.back().size() + 1;
    }
    kernel.body += "    ctx = " + helper.name + "(ctx, warp, " + v + ".clone())?;\n";
    kernel.helpers.push_back(std::move(helper));
  }
  kernel.bytes += kernel.body.size();
  return kernel;
}

std::string all_text(const Kernel& kernel) {
  std::string text = kernel.body;
  for (const SplitHelper& helper : kernel.helpers) {
    for (std::string_view line : helper.lines) (text += line) += "\n";
  }
  return text;
}

void set_counters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["per_line"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Baseline: copy the text and look at every byte once.
void BM_CopyAndScan(benchmark::State& state) {
  std::string text = all_text(make_kernel(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string copy = text;
    size_t parens = 0;
    for (char c : copy) parens += c == '(';
    benchmark::DoNotOptimize(parens);
  }
  set_counters(state, text.size());
}

// The token views the factoring reads helper bodies through.
void BM_TokenViews(benchmark::State& state) {
  std::string text = all_text(make_kernel(static_cast<size_t>(state.range(0))));
  std::vector<sb::TokView> views;
  for (auto _ : state) {
    sb::token_views(text, views);
    benchmark::DoNotOptimize(views.data());
  }
  set_counters(state, text.size());
}

// Every helper call of the text redirected with one extra argument.
void BM_Rewrite(benchmark::State& state) {
  Kernel kernel = make_kernel(static_cast<size_t>(state.range(0)));
  std::string text = all_text(kernel);
  sb::CallRewrites calls;
  for (const SplitHelper& helper : kernel.helpers) {
    calls.emplace(helper.name, sb::CallRewrite{helper.name + "_shared", {"&[1_u64]"}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(sb::rewrite(text, calls));
  set_counters(state, text.size());
}

void BM_ShareSplitHelpers(benchmark::State& state) {
  Kernel kernel = make_kernel(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto shared = sb::share_split_helpers(kernel.helpers, support::LargeString(kernel.body));
    benchmark::DoNotOptimize(shared);
  }
  set_counters(state, kernel.bytes);
}

#define TEXT_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CopyAndScan) TEXT_SIZES;
BENCHMARK(BM_TokenViews) TEXT_SIZES;
BENCHMARK(BM_Rewrite) TEXT_SIZES;
BENCHMARK(BM_ShareSplitHelpers) TEXT_SIZES;

}  // namespace

BENCHMARK_MAIN();
