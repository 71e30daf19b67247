/*
 * Reads the words once, left to right, into one struct: a later --lib or --against replaces an
 * earlier one, while excludes, switches and directories add up in order.
 */
#include "replay_args.h"

#include <algorithm>
#include <utility>

namespace e2e {

bool ReplayArgs::Has(std::string_view name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end();
}

ReplayArgs ParseReplayArgs(int argc, char** argv, std::string library,
                           std::initializer_list<std::string_view> switches) {
  ReplayArgs args;
  args.library = std::move(library);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last word, --lib has no value to take, so it fails this test and falls through to the
    // unknown-option branch.
    if (arg == "--lib" && i + 1 < argc) {
      args.library = argv[++i];
    } else if (arg.starts_with("--lib=")) {
      args.library = arg.substr(6);
    } else if (arg == "--against" && i + 1 < argc) {
      args.against = argv[++i];
    } else if (arg.starts_with("--against=")) {
      args.against = arg.substr(10);
    } else if (arg == "--exclude" && i + 1 < argc) {
      args.excludes.push_back(argv[++i]);
    } else if (arg.starts_with("--exclude=")) {
      args.excludes.push_back(arg.substr(10));
    } else if (std::find(switches.begin(), switches.end(), arg) != switches.end()) {
      args.switches.push_back(arg);
    } else if (arg.starts_with("-")) {
      // Without the break, directories after the bad option would refill the emptied list.
      args.dirs.clear();
      break;
    } else {
      args.dirs.push_back(arg);
    }
  }
  return args;
}

}  // namespace e2e
