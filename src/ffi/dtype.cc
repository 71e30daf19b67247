#include "ffi/dtype.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "ffi/error.h"
#include "ffi/string.h"

namespace tvm_ffi {

DataType DataType::parse(std::string_view text) {
  TVMFFIByteArray bytes{text.data(), text.size()};
  DLDataType out{};
  if (TVMFFIDataTypeFromString(&bytes, &out) != 0) {
    throw Error::from_raised("TVMFFIDataTypeFromString");
  }
  return DataType(out);
}

namespace {

std::string host_text(const DLDataType& dl) {
  TVMFFIAny out{};
  if (TVMFFIDataTypeToString(&dl, &out) != 0) throw Error::from_raised("TVMFFIDataTypeToString");
  return Any::adopt(out).as<String>().str();
}

// The host's texts of the data types asked for, kept for the life of the
// process in a table read without a lock: each made once and never freed,
// and at most kMaxKeptTexts of them, so that a stream of distinct types
// cannot grow the table without end.
struct KeptText {
  uint32_t key;
  std::string text;
};
constexpr size_t kKeptTextSlots = 2048;  // a power of two, twice the texts kept
constexpr size_t kMaxKeptTexts = 1024;
std::atomic<const KeptText*> g_kept_texts[kKeptTextSlots];
std::atomic<size_t> g_kept_text_count{0};

size_t home_slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - 11); }
static_assert(kKeptTextSlots == size_t{1} << 11);

}  // namespace

// The host's text of a data type depends on the type alone, and a kernel
// asks for the same few types at nearly every node.
const std::string* DataType::kept_str() const {
  const uint32_t key = uint32_t{dl_.code} | uint32_t{dl_.bits} << 8 | uint32_t{dl_.lanes} << 16;
  for (size_t probe = 0, i = home_slot(key); probe < kKeptTextSlots; ++probe, i = (i + 1) % kKeptTextSlots) {
    const KeptText* kept = g_kept_texts[i].load(std::memory_order_acquire);
    if (kept == nullptr) {
      if (g_kept_text_count.load(std::memory_order_relaxed) >= kMaxKeptTexts) return nullptr;
      auto made = std::make_unique<KeptText>(KeptText{key, host_text(dl_)});
      if (g_kept_texts[i].compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel)) {
        g_kept_text_count.fetch_add(1, std::memory_order_relaxed);
        return &made.release()->text;
      }
      // Another thread filled the slot first: `kept` is what it put there.
    }
    if (kept->key == key) return &kept->text;
  }
  return nullptr;
}

std::string DataType::str() const {
  if (const std::string* kept = kept_str()) return *kept;
  return host_text(dl_);
}

}  // namespace tvm_ffi
