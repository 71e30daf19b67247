/*
 * Rolls a session back by undoing its logged changes in reverse order.
 */
#include "analyzer/journal.h"

namespace testhost::analyzer {

void Journal::Restore(Mark mark) {
  while (changes_.size() > mark) {
    changes_.back()->UndoLast();
    changes_.pop_back();
  }
}

}  // namespace testhost::analyzer
