// The one switch of the library's memos. Every memo that answers a host
// question or a rewrite from an answer made earlier in the call (the pass
// frame's kept answers and visited sets, buffer flattening's folds and kept
// reads, the door's kept counts, unrolling's and SSA verification's kept
// items, the front end's layout proofs and decodes) asks it before it
// looks: off, every answer is made again, as a memo must never change one.
//
// The library's own definition (memo_switch.cc) keeps them on. A build of
// the library for the tests links memos_off.cc, whose definition replaces
// it (target talvex_frontend_memos_off), so that the tests and CI can
// compare every answer with the memos and without them.
#ifndef TALVEX_SUPPORT_MEMO_SWITCH_H_
#define TALVEX_SUPPORT_MEMO_SWITCH_H_

namespace support {

bool memos_on() noexcept;

}  // namespace support

#endif  // TALVEX_SUPPORT_MEMO_SWITCH_H_
