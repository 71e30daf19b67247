// Texts written once, held until each is used once, then let go: in blocks
// the library maps itself (support/large_block.h), so that a block is gone
// from the process as soon as every text in it has been let go, and the
// whole pages inside a text are given back as soon as it is. Held in the
// heap, texts freed while a large text is written beside them stay with the
// allocator, resident, until something else takes them up.
//
// Texts taken back (the newest ones, dropped to be written again) give their
// bytes to the next texts instead: a block emptied so stays for them, since
// mapping a fresh one costs its pages cleared again for each text. The
// blocks are on ordinary pages: a block fills from its start, and only what
// was written is resident.
#ifndef TALVEX_SUPPORT_HELD_TEXTS_H_
#define TALVEX_SUPPORT_HELD_TEXTS_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace support {

class HeldTexts {
 public:
  HeldTexts() = default;
  HeldTexts(const HeldTexts&) = delete;
  HeldTexts& operator=(const HeldTexts&) = delete;
  HeldTexts(HeldTexts&& other) noexcept;
  HeldTexts& operator=(HeldTexts&& other) noexcept;
  ~HeldTexts();

  // A copy of `text`, valid until it is let go or the texts are destroyed.
  std::string_view hold(std::string_view text);
  // Lets go of `text`, a copy hold() returned (an empty one is ignored).
  void let_go(std::string_view text) noexcept;
  // Lets go of `text` as let_go does; when it is the newest text held, its
  // bytes go to the next texts held, and its block stays even when empty.
  void take_back(std::string_view text) noexcept;
  // The bytes of the blocks held now.
  size_t mapped_bytes() const noexcept;

 private:
  struct Block {
    char* data;
    size_t size;
    size_t used;
    size_t let_go;
  };
  void free_blocks() noexcept;

  std::vector<Block> blocks_;  // freed ones have no data
  size_t open_ = 0;            // the block new texts go to, when it has data
};

}  // namespace support

#endif  // TALVEX_SUPPORT_HELD_TEXTS_H_
