#include "frontend/analyze/base/persistent_id_map.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <tuple>
#include <vector>

namespace frontend::analyze::detail {

// A slot holds a deeper node or a leaf, as the node's `leaves` bitmap
// says. Slots are one pointer each, so that changing a map that shares
// its nodes with a saved copy copies few bytes per level: each saved
// version of a map keeps its own copies of the nodes on one path.
struct TrieCore::Node {
  uint32_t bitmap = 0;  // the occupied slots
  uint32_t leaves = 0;  // the occupied slots that hold a leaf
  std::vector<std::shared_ptr<const void>> slots;  // one per set bit, in bit order
};

namespace {

using Node = TrieCore::Node;
using Slot = std::shared_ptr<const void>;

// One entry; never changed once stored, and shared between copies.
struct Leaf {
  tvm_ffi::ObjectRef key;
  TrieCore::Cell cell;
  uint64_t order;  // first insertion
};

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

const Node* node_in(const Slot& slot) noexcept { return static_cast<const Node*>(slot.get()); }
const Leaf* leaf_in(const Slot& slot) noexcept { return static_cast<const Leaf*>(slot.get()); }

// Puts `item` (a leaf when `leaf`) into the free slot `bit` of `node`.
void insert_slot(Node& node, uint32_t bit, Slot item, bool leaf) {
  node.slots.insert(node.slots.begin() + static_cast<std::ptrdiff_t>(slot_of(node, bit)), std::move(item));
  node.bitmap |= bit;
  if (leaf) node.leaves |= bit;
}

// The node holding two leaves whose hashes agree below `level`.
Slot split(Slot first, uint64_t first_hash, Slot second, uint64_t second_hash, int level) {
  auto node = std::make_shared<Node>();
  uint32_t a = bit_at(first_hash, level), b = bit_at(second_hash, level);
  if (a == b) {
    insert_slot(*node, a, split(std::move(first), first_hash, std::move(second), second_hash, level + 1), false);
  } else {
    insert_slot(*node, a, std::move(first), true);
    insert_slot(*node, b, std::move(second), true);
  }
  return node;
}

// The node behind `ref`, made private to this map first when another map
// shares it (the object is created non-const, so writing it is sound).
Node* writable(Slot& ref) {
  if (!ref) {
    ref = std::make_shared<Node>();
  } else if (ref.use_count() != 1) {
    ref = std::make_shared<Node>(*node_in(ref));
  }
  return const_cast<Node*>(node_in(ref));
}

// Sets `key` to `cell` below `ref`, a new key in order `order`; `added`
// tells whether the key is new.
void set_in(Slot& ref, uint64_t hash, int level, tvm_ffi::ObjectRef& key, TrieCore::Cell& cell, uint64_t order,
            bool& added) {
  Node* node = writable(ref);
  uint32_t bit = bit_at(hash, level);
  if (!(node->bitmap & bit)) {
    insert_slot(*node, bit, std::make_shared<Leaf>(Leaf{std::move(key), std::move(cell), order}), true);
    added = true;
    return;
  }
  Slot& present = node->slots[slot_of(*node, bit)];
  if (!(node->leaves & bit)) {
    set_in(present, hash, level + 1, key, cell, order, added);
    return;
  }
  const Leaf* leaf = leaf_in(present);
  if (leaf->key.get() == key.get()) {
    present = std::make_shared<Leaf>(Leaf{leaf->key, std::move(cell), leaf->order});
    added = false;
    return;
  }
  uint64_t present_hash = hash_of(leaf->key);
  Slot added_leaf = std::make_shared<Leaf>(Leaf{std::move(key), std::move(cell), order});
  present = split(std::move(present), present_hash, std::move(added_leaf), hash, level + 1);
  node->leaves &= ~bit;
  added = true;
}

const Leaf* find_leaf(const Node* node, uint64_t hash, const tvm_ffi::ObjectRef& key) {
  for (int level = 0; node != nullptr && level < kLevels; ++level) {
    uint32_t bit = bit_at(hash, level);
    if (!(node->bitmap & bit)) return nullptr;
    const Slot& slot = node->slots[slot_of(*node, bit)];
    if (node->leaves & bit) return leaf_in(slot)->key.get() == key.get() ? leaf_in(slot) : nullptr;
    node = node_in(slot);
  }
  return nullptr;
}

// Removes `key`, known to be present below `ref`; empties `ref` when nothing
// is left under it.
void remove_in(Slot& ref, uint64_t hash, int level, const tvm_ffi::ObjectRef& key) {
  Node* node = writable(ref);
  uint32_t bit = bit_at(hash, level);
  size_t slot = slot_of(*node, bit);
  if (!(node->leaves & bit)) {
    remove_in(node->slots[slot], hash, level + 1, key);
    if (node->slots[slot]) return;
  }
  node->bitmap &= ~bit;
  node->leaves &= ~bit;
  node->slots.erase(node->slots.begin() + static_cast<std::ptrdiff_t>(slot));
  if (node->slots.empty()) ref.reset();
}

void collect(const Node& node, std::vector<const Leaf*>& leaves) {
  uint32_t rest = node.bitmap;
  for (const Slot& slot : node.slots) {
    const uint32_t bit = rest & (~rest + 1);
    rest &= rest - 1;
    if (node.leaves & bit) {
      leaves.push_back(leaf_in(slot));
    } else {
      collect(*node_in(slot), leaves);  // at most kLevels deep
    }
  }
}

// Whether the entries below `a` and `b` (leaves when `leaf`) are the same
// keys with equal cells. Subtrees both tries share are skipped, so two
// copies of one trie compare in the size of what each changed since. No
// answer where the shapes part: a removal can leave a node that adding the
// same keys afresh would not make.
std::optional<bool> same_below(const Slot& a, const Slot& b, bool leaf, TrieCore::CellEqual equal) {
  if (a == b) return true;
  if (!a || !b) return std::nullopt;
  if (leaf) {
    const Leaf& x = *leaf_in(a);
    const Leaf& y = *leaf_in(b);
    return x.key.get() == y.key.get() && equal(x.cell.get(), y.cell.get());
  }
  const Node& x = *node_in(a);
  const Node& y = *node_in(b);
  if (x.bitmap != y.bitmap || x.leaves != y.leaves) return std::nullopt;
  uint32_t rest = x.bitmap;
  for (size_t i = 0; i < x.slots.size(); ++i) {
    const uint32_t bit = rest & (~rest + 1);
    rest &= rest - 1;
    std::optional<bool> same = same_below(x.slots[i], y.slots[i], (x.leaves & bit) != 0, equal);  // at most kLevels deep
    if (!same || !*same) return same;
  }
  return true;
}

}  // namespace

std::optional<bool> TrieCore::same_entries(const TrieCore& other, CellEqual equal) const {
  if (size_ != other.size_) return false;
  return same_below(root_, other.root_, false, equal);
}

const void* TrieCore::find(const tvm_ffi::ObjectRef& key) const noexcept {
  const Leaf* leaf = find_leaf(node_in(root_), hash_of(key), key);
  return leaf ? leaf->cell.get() : nullptr;
}

void TrieCore::set(tvm_ffi::ObjectRef key, Cell cell) {
  uint64_t hash = hash_of(key);
  bool added = false;
  set_in(root_, hash, 0, key, cell, next_order_, added);
  if (added) {
    ++size_;
    ++next_order_;
  }
}

bool TrieCore::remove(const tvm_ffi::ObjectRef& key) {
  uint64_t hash = hash_of(key);
  if (find_leaf(node_in(root_), hash, key) == nullptr) return false;
  remove_in(root_, hash, 0, key);
  --size_;
  return true;
}

void TrieCore::for_each(const Visit& visit) const {
  if (!root_) return;
  std::vector<const Leaf*> leaves;
  leaves.reserve(size_);
  collect(*node_in(root_), leaves);
  std::sort(leaves.begin(), leaves.end(), [](const Leaf* a, const Leaf* b) { return a->order < b->order; });
  for (const Leaf* leaf : leaves) visit(leaf->key, leaf->cell.get());
}

}  // namespace frontend::analyze::detail
