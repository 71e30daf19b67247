// The command line of the replay tools: the library to load (`--lib`), the
// texts that exclude an input (`--exclude`), switches of the tool's own and
// the directories it reads and writes.
#ifndef TALVEX_TESTS_E2E_REPLAY_ARGS_H_
#define TALVEX_TESTS_E2E_REPLAY_ARGS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ReplayArgs {
  std::string library;
  std::string against;  // --against: a second library, or none
  std::vector<std::string> dirs, excludes;
  std::vector<std::string> switches;  // those of the known switches given

  bool Has(std::string_view name) const;
};

// `argv` read with `library` as the default library; `switches` are the
// tool's own options without a value. Any other option leaves no
// directories (the caller prints its usage).
ReplayArgs ParseReplayArgs(int argc, char** argv, std::string library,
                           std::initializer_list<std::string_view> switches = {});

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_REPLAY_ARGS_H_
