#include "frontend/analyze/persistent_id_map.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <vector>

namespace frontend::analyze::detail {

struct TrieCore::Node {
  struct Entry {
    std::shared_ptr<const Node> child;  // a deeper level, or else a leaf:
    tvm_ffi::ObjectRef key;
    Cell cell;
    uint64_t order = 0;  // first insertion
  };
  uint32_t bitmap = 0;
  std::vector<Entry> entries;  // one per set bit, in bit order
};

namespace {

using Node = TrieCore::Node;
using Entry = Node::Entry;

constexpr int kBits = 5;
constexpr int kLevels = 13;  // 64 bits of hash, five at a time

// A bijection of the object address, so that distinct keys always part at
// some level.
uint64_t hash_of(const tvm_ffi::ObjectRef& key) noexcept {
  auto x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.get()));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

uint32_t bit_at(uint64_t hash, int level) noexcept {
  return uint32_t{1} << ((hash >> (kBits * level)) & 31);
}

size_t slot_of(const Node& node, uint32_t bit) noexcept {
  return static_cast<size_t>(std::popcount(node.bitmap & (bit - 1)));
}

// The node holding two leaves whose hashes agree below `level`.
std::shared_ptr<const Node> split(Entry first, uint64_t first_hash, Entry second, uint64_t second_hash,
                                  int level) {
  auto node = std::make_shared<Node>();
  uint32_t a = bit_at(first_hash, level), b = bit_at(second_hash, level);
  if (a == b) {
    node->bitmap = a;
    node->entries.push_back(
        Entry{split(std::move(first), first_hash, std::move(second), second_hash, level + 1), {}, {}, 0});
  } else {
    node->bitmap = a | b;
    if (a < b) {
      node->entries.push_back(std::move(first));
      node->entries.push_back(std::move(second));
    } else {
      node->entries.push_back(std::move(second));
      node->entries.push_back(std::move(first));
    }
  }
  return node;
}

// The node behind `ref`, made private to this map first when another map
// shares it (the object is created non-const, so writing it is sound).
Node* writable(std::shared_ptr<const Node>& ref) {
  if (!ref) {
    ref = std::make_shared<Node>();
  } else if (ref.use_count() != 1) {
    ref = std::make_shared<Node>(*ref);
  }
  return const_cast<Node*>(ref.get());
}

// Sets `leaf` below `ref`; `added` tells whether the key is new.
void set_in(std::shared_ptr<const Node>& ref, uint64_t hash, int level, Entry& leaf, bool& added) {
  Node* node = writable(ref);
  uint32_t bit = bit_at(hash, level);
  size_t slot = slot_of(*node, bit);
  if (!(node->bitmap & bit)) {
    node->bitmap |= bit;
    node->entries.insert(node->entries.begin() + static_cast<std::ptrdiff_t>(slot), std::move(leaf));
    added = true;
    return;
  }
  Entry& present = node->entries[slot];
  if (present.child) {
    set_in(present.child, hash, level + 1, leaf, added);
  } else if (present.key.get() == leaf.key.get()) {
    present.cell = std::move(leaf.cell);
    added = false;
  } else {
    uint64_t present_hash = hash_of(present.key);
    present = Entry{split(std::move(present), present_hash, std::move(leaf), hash, level + 1), {}, {}, 0};
    added = true;
  }
}

const Entry* find_leaf(const Node* node, uint64_t hash, const tvm_ffi::ObjectRef& key) {
  for (int level = 0; node != nullptr && level < kLevels; ++level) {
    uint32_t bit = bit_at(hash, level);
    if (!(node->bitmap & bit)) return nullptr;
    const Entry& entry = node->entries[slot_of(*node, bit)];
    if (!entry.child) return entry.key.get() == key.get() ? &entry : nullptr;
    node = entry.child.get();
  }
  return nullptr;
}

// Removes `key`, known to be present below `ref`; empties `ref` when nothing
// is left under it.
void remove_in(std::shared_ptr<const Node>& ref, uint64_t hash, int level, const tvm_ffi::ObjectRef& key) {
  Node* node = writable(ref);
  uint32_t bit = bit_at(hash, level);
  size_t slot = slot_of(*node, bit);
  Entry& present = node->entries[slot];
  if (present.child) {
    remove_in(present.child, hash, level + 1, key);
    if (present.child) return;
  }
  node->bitmap &= ~bit;
  node->entries.erase(node->entries.begin() + static_cast<std::ptrdiff_t>(slot));
  if (node->entries.empty()) ref.reset();
}

void collect(const Node& node, std::vector<const Entry*>& leaves) {
  for (const Entry& entry : node.entries) {
    if (entry.child) {
      collect(*entry.child, leaves);  // at most kLevels deep
    } else {
      leaves.push_back(&entry);
    }
  }
}

}  // namespace

const void* TrieCore::find(const tvm_ffi::ObjectRef& key) const noexcept {
  const Entry* leaf = find_leaf(root_.get(), hash_of(key), key);
  return leaf ? leaf->cell.get() : nullptr;
}

void TrieCore::set(tvm_ffi::ObjectRef key, Cell cell) {
  uint64_t hash = hash_of(key);
  Entry leaf{nullptr, std::move(key), std::move(cell), next_order_};
  bool added = false;
  set_in(root_, hash, 0, leaf, added);
  if (added) {
    ++size_;
    ++next_order_;
  }
}

bool TrieCore::remove(const tvm_ffi::ObjectRef& key) {
  uint64_t hash = hash_of(key);
  if (find_leaf(root_.get(), hash, key) == nullptr) return false;
  remove_in(root_, hash, 0, key);
  --size_;
  return true;
}

void TrieCore::for_each(const Visit& visit) const {
  if (!root_) return;
  std::vector<const Entry*> leaves;
  leaves.reserve(size_);
  collect(*root_, leaves);
  std::sort(leaves.begin(), leaves.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  for (const Entry* leaf : leaves) visit(leaf->key, leaf->cell.get());
}

}  // namespace frontend::analyze::detail
