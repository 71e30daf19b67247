// Every export of the pass library on a node shared by many parents, loaded
// with dlopen and called as a host calls it (the `*_pass` forms run by the
// host's pipeline runner), each in a kernel it has work to do in
// (shared_inputs.h): the shared expression e_k = e_{k-1} + e_{k-1} and the
// shared statement s_k = SeqStmt[s_{k-1}, s_{k-1}], and e_k as a value
// that statements compute and bind. Six levels deep the
// answer is structurally equal to the export's answer on the same IR
// written as a tree; forty levels deep (2^40 paths) the call answers, which
// a pass that works once per path never does: that call runs in a child
// process with a processor-time cap, so that such a pass fails its case
// instead of holding the suite. An export whose answer holds a node per
// occurrence of the shared statement (shared_inputs.h) may instead be
// refused by the pass's node net, within the same cap.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <tuple>

#include "frontend_host.h"
#include "shared_inputs.h"

namespace shared_inputs_e2e_test {
namespace {

using ffi_host::Any;
using namespace e2e::shared_inputs;  // NOLINT: the rows, their inputs and calls

constexpr int64_t kComparedLevels = 6;
constexpr int64_t kDeepLevels = 40;
// Whether a sanitizer runs with the tests (it reserves the address space
// for itself, and the calls take several times as long).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// A pass linear in its input answers the deep case in milliseconds, and
// one whose answer is per occurrence is refused by its node net within a
// few seconds; under a sanitizer within the suite's limit of a minute.
constexpr rlim_t kCpuSeconds = kSanitized ? 40 : 10;
constexpr unsigned kWallSeconds = kSanitized ? 50 : 120;
// Unless a sanitizer reserves the address space for itself, a child that
// builds per path stops here rather than taking the machine's memory.
constexpr rlim_t kAddressSpaceBytes = kSanitized ? 0 : rlim_t{4} << 30;

// The row's index among PassRows() and the shared part.
using Case = std::tuple<size_t, Part>;

const PassRow& RowOf(const Case& c) { return PassRows()[std::get<0>(c)]; }

Part TreeOf(Part shared) {
  switch (shared) {
    case Part::kSharedExpression: return Part::kTreeExpression;
    case Part::kSharedValue: return Part::kTreeValue;
    default: return Part::kTreeStatement;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Part part = std::get<1>(info.param);
  return std::string(RowOf(info.param).export_name) +
         (part == Part::kSharedExpression ? "_expression" : part == Part::kSharedValue ? "_value" : "_statement");
}

// The call of `row` on `part` `kDeepLevels` deep, in a child process under
// the caps: "" when it answered, else why not.
std::string DeepCallInAChild(const PassRow& row, Part part) {
  e2e::FrontendWithTestHost();
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    close(out[0]);
    const rlimit no_core{0, 0}, cpu{kCpuSeconds, kCpuSeconds + 1};
    setrlimit(RLIMIT_CORE, &no_core);
    setrlimit(RLIMIT_CPU, &cpu);
    if (kAddressSpaceBytes != 0) {
      const rlimit space{kAddressSpaceBytes, kAddressSpaceBytes};
      setrlimit(RLIMIT_AS, &space);
    }
    sigset_t caps;
    sigemptyset(&caps);
    sigaddset(&caps, SIGXCPU);
    sigaddset(&caps, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &caps, nullptr);
    signal(SIGXCPU, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    alarm(kWallSeconds);
    std::string why;
    try {
      const Answer answer = Run(row, Inputs(row)(part, kDeepLevels));
      if (!answer.ok) why = "refused: " + answer.error;
    } catch (const std::exception& e) {
      why = std::string("threw: ") + e.what();
    }
    for (size_t at = 0; at < why.size();) {
      const ssize_t n = write(out[1], why.data() + at, why.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(why.empty() ? 0 : 1);
  }
  close(out[1]);
  std::string why;
  char chunk[512];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) why.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : why;
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    return "still working after " + std::to_string(kCpuSeconds) + " s of processor time";
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return "still working after " + std::to_string(kWallSeconds) + " s";
  }
  return "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : status);
}

class PassOnSharedInput : public ::testing::TestWithParam<Case> {};

TEST_P(PassOnSharedInput, AnswersAsOnTheSameTree) {
  const PassRow& row = RowOf(GetParam());
  SCOPED_TRACE(std::string(row.export_name) + " over " + row.kernel);
  const Part shared = std::get<1>(GetParam());
  const InputMaker inputs = Inputs(row);
  const Answer on_shared = e2e::shared_inputs::Run(row, inputs(shared, kComparedLevels));
  const Answer on_tree = e2e::shared_inputs::Run(row, inputs(TreeOf(shared), kComparedLevels));
  ASSERT_TRUE(on_tree.ok) << on_tree.error;
  ASSERT_TRUE(on_shared.ok) << on_shared.error;
  EXPECT_TRUE(StructurallyEqual(on_shared.value, on_tree.value));
}

// Whether `why` is a refusal of an answer too large to build: the node
// net's count past the call's allowance, or the inliner's count of the
// module it would make past its bound.
bool IsSizeRefusal(const std::string& why) {
  if (!why.starts_with("refused: RuntimeError: ")) return false;
  const bool net = why.find(" nodes built, more than the ") != std::string::npos &&
                   why.find(" nodes of the call's allowance ") != std::string::npos;
  const bool inlined = why.find("vura.InlinePrivateFunctions: the module would hold ") != std::string::npos &&
                       why.find(" once inlined, past the bound of ") != std::string::npos;
  return net || inlined;
}

TEST_P(PassOnSharedInput, AnswersFortyLevelsDeep) {
  const PassRow& row = RowOf(GetParam());
  SCOPED_TRACE(std::string(row.export_name) + " over " + row.kernel);
  const Part part = std::get<1>(GetParam());
  const std::string why = DeepCallInAChild(row, part);
  if (part == Part::kSharedStatement && row.shared_statement == SharedStatement::kPerOccurrence) {
    // A node per occurrence: an answer, or a size refusal within the cap.
    EXPECT_TRUE(why.empty() || IsSizeRefusal(why)) << why;
    return;
  }
  EXPECT_EQ(why, "");
}

INSTANTIATE_TEST_SUITE_P(EveryPassExport, PassOnSharedInput,
                         ::testing::Combine(::testing::Range(size_t{0}, PassRows().size()),
                                            ::testing::Values(Part::kSharedExpression, Part::kSharedStatement,
                                                              Part::kSharedValue)),
                         CaseName);

}  // namespace
}  // namespace shared_inputs_e2e_test
