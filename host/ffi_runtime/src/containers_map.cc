// Map and Dict storage. Header code in a host reads and builds these maps
// inline, so both layouts (small and dense) and the dense insertion and
// erase algorithms are reproduced exactly; any difference would make a map
// built here unsearchable there, or the reverse.
#include <algorithm>
#include <bit>

#include "containers.h"

namespace ffirt {
namespace {

constexpr uint64_t kSmallFlag = uint64_t{1} << 63;
constexpr uint64_t kMinSmallSlots = 2;
constexpr uint64_t kMaxSmallSlots = 4;
// Small maps leave room for the dense fields so a Dict can switch in place.
constexpr size_t kMinMapBytes = 120;
constexpr uint64_t kFibonacciMultiplier = 11400714819323198485ULL;
constexpr double kMaxLoadFactor = 0.99;

constexpr uint8_t kEmptySlot = 0xFF;
constexpr uint8_t kProtectedSlot = 0xFE;
constexpr uint8_t kChainHead = 0x00;
constexpr uint8_t kChainMember = 0x80;
constexpr uint8_t kJumpMask = 0x7F;
constexpr int kNumJumps = 126;
constexpr uint64_t kSlotsPerBlock = 16;

// Distance to the next chain member for each jump index of a metadata byte.
constexpr uint64_t kProbe[kNumJumps] = {
    0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 5ULL, 6ULL, 7ULL, 8ULL, 9ULL, 10ULL, 11ULL, 12ULL, 13ULL, 14ULL,
    15ULL, 21ULL, 28ULL, 36ULL, 45ULL, 55ULL, 66ULL, 78ULL, 91ULL, 105ULL, 120ULL, 136ULL, 153ULL,
    171ULL, 190ULL, 210ULL, 231ULL, 253ULL, 276ULL, 300ULL, 325ULL, 351ULL, 378ULL, 406ULL, 435ULL,
    465ULL, 496ULL, 528ULL, 561ULL, 595ULL, 630ULL, 666ULL, 703ULL, 741ULL, 780ULL, 820ULL, 861ULL,
    903ULL, 946ULL, 990ULL, 1035ULL, 1081ULL, 1128ULL, 1176ULL, 1225ULL, 1275ULL, 1326ULL, 1378ULL,
    1431ULL, 1485ULL, 1540ULL, 1596ULL, 1653ULL, 1711ULL, 1770ULL, 1830ULL, 1891ULL, 1953ULL,
    2016ULL, 2080ULL, 2145ULL, 2211ULL, 2278ULL, 2346ULL, 2415ULL, 2485ULL, 2556ULL, 2628ULL,
    8515ULL, 19110ULL, 42778ULL, 96141ULL, 216153ULL, 486591ULL, 1092981ULL, 2458653ULL,
    5532801ULL, 12442566ULL, 27993903ULL, 62983476ULL, 141717030ULL, 318844378ULL, 717352503ULL,
    1614057336ULL, 3631522476ULL, 8170957530ULL, 18384510628ULL, 41364789378ULL, 93070452520ULL,
    209408356380ULL, 471168559170ULL, 1060128894105ULL, 2385289465695ULL, 5366898840628ULL,
    12075518705635ULL, 27169915244790ULL, 61132312065111ULL, 137547689707000ULL,
    309482283181501ULL, 696335127828753ULL, 1566753995631385ULL, 3525196511162271ULL,
    7931691992677701ULL, 17846306936293605ULL, 40154190677507445ULL, 90346928918121501ULL,
    203280589587557251ULL, 457381325854679626ULL, 1029107982097042876ULL,
    2315492959180353330ULL, 5209859154120846435ULL,
};

struct Item {
  KVCell kv;
  uint64_t prev;  // insertion order, slot indices
  uint64_t next;
};
struct Block {
  uint8_t meta[kSlotsPerBlock];
  Item items[kSlotsPerBlock];
};
static_assert(sizeof(Item) == 48 && sizeof(Block) == 784);

// Everything after the object header. Small maps use only the first four
// fields; their pairs may live right where the dense fields would be.
struct MapBody {
  void* data;
  uint64_t size;
  uint64_t slots;
  void (*data_deleter)(void*);
  uint32_t fib_shift;
  uint32_t padding;
  uint64_t head;
  uint64_t tail;
};
static_assert(sizeof(MapBody) == 56);

void DestroyContents(MapBody* b);

struct MapObj {
  TVMFFIObject header;
  MapBody body;
  ~MapObj() { DestroyContents(&body); }
};
static_assert(offsetof(MapObj, body) == 24 && sizeof(MapObj) == 80);

MapBody* Body(TVMFFIObject* map) { return &reinterpret_cast<MapObj*>(map)->body; }
bool IsSmall(const MapBody* b) { return (b->slots & kSmallFlag) != 0; }
uint64_t SmallSlots(const MapBody* b) { return b->slots & ~kSmallFlag; }
KVCell* Pairs(const MapBody* b) { return static_cast<KVCell*>(b->data); }

void ReleasePair(KVCell* kv) {
  ReleaseCell(&kv->key);
  ReleaseCell(&kv->value);
}

// ---------------------------------------------------------------- dense
void DeleteBlocks(void* data) { delete[] static_cast<Block*>(data); }

uint8_t& Meta(const MapBody* t, uint64_t slot) {
  return static_cast<Block*>(t->data)[slot / kSlotsPerBlock].meta[slot % kSlotsPerBlock];
}
Item& ItemAt(const MapBody* t, uint64_t slot) {
  return static_cast<Block*>(t->data)[slot / kSlotsPerBlock].items[slot % kSlotsPerBlock];
}
bool IsLive(uint8_t meta) { return meta != kEmptySlot && meta != kProtectedSlot; }
bool IsHead(uint8_t meta) { return (meta & kChainMember) == 0; }

uint64_t HomeSlot(const MapBody* t, uint64_t hash) {
  return t->fib_shift >= 64 ? 0 : (kFibonacciMultiplier * hash) >> t->fib_shift;
}

uint64_t ChainNext(const MapBody* t, uint64_t slot) {
  uint8_t jump = Meta(t, slot) & kJumpMask;
  return jump == 0 ? kNoPos : (slot + kProbe[jump]) & (t->slots - 1);
}

void SetJump(const MapBody* t, uint64_t slot, int jump) {
  uint8_t& meta = Meta(t, slot);
  meta = static_cast<uint8_t>((meta & kChainMember) | jump);
}

// The first empty slot reachable from `from` in probe order: its jump index
// (0 when none) and the slot in `*out`.
int FindEmpty(const MapBody* t, uint64_t from, uint64_t* out) {
  for (int jump = 1; jump < kNumJumps; ++jump) {
    uint64_t slot = (from + kProbe[jump]) & (t->slots - 1);
    if (Meta(t, slot) == kEmptySlot) {
      *out = slot;
      return jump;
    }
  }
  return 0;
}

// Chain member whose jump leads to `slot`, or kNoPos for a broken chain.
uint64_t ChainPredecessor(const MapBody* t, uint64_t slot) {
  uint64_t at = HomeSlot(t, AnyHash(ItemAt(t, slot).kv.key));
  while (at != kNoPos) {
    uint64_t next = ChainNext(t, at);
    if (next == slot) return at;
    at = next;
  }
  return kNoPos;
}

void LinkLast(MapBody* t, uint64_t slot) {
  Item& item = ItemAt(t, slot);
  item.prev = t->tail;
  item.next = kNoPos;
  if (t->tail != kNoPos) {
    ItemAt(t, t->tail).next = slot;
  } else {
    t->head = slot;
  }
  t->tail = slot;
}

void Unlink(MapBody* t, uint64_t slot) {
  const Item& item = ItemAt(t, slot);
  if (item.prev != kNoPos) {
    ItemAt(t, item.prev).next = item.next;
  } else {
    t->head = item.next;
  }
  if (item.next != kNoPos) {
    ItemAt(t, item.next).prev = item.prev;
  } else {
    t->tail = item.prev;
  }
}

// Moves an entry to another slot, keeping its place in insertion order.
void MoveEntry(MapBody* t, uint64_t from, uint64_t to) {
  Item& moved = ItemAt(t, to);
  moved = ItemAt(t, from);
  if (moved.prev != kNoPos) {
    ItemAt(t, moved.prev).next = to;
  } else {
    t->head = to;
  }
  if (moved.next != kNoPos) {
    ItemAt(t, moved.next).prev = to;
  } else {
    t->tail = to;
  }
}

void Place(MapBody* t, uint64_t slot, uint8_t meta, const KVCell& kv) {
  Meta(t, slot) = meta;
  ItemAt(t, slot).kv = kv;
  LinkLast(t, slot);
  ++t->size;
}

void InitDense(MapBody* t, uint64_t slots, uint32_t fib_shift) {
  uint64_t num_blocks = (slots + kSlotsPerBlock - 1) / kSlotsPerBlock;
  // Items are read only behind live metadata, so only the metadata is set.
  Block* blocks = new Block[num_blocks];
  for (uint64_t i = 0; i < num_blocks; ++i) std::memset(blocks[i].meta, kEmptySlot, kSlotsPerBlock);
  t->data = blocks;
  t->size = 0;
  t->slots = slots;
  t->data_deleter = &DeleteBlocks;
  t->fib_shift = fib_shift;
  t->padding = 0;
  t->head = kNoPos;
  t->tail = kNoPos;
}

// Table for `n` expected entries: the next power of two above n, doubled
// when that leaves less than half the table free.
void InitDenseFor(MapBody* t, uint64_t n) {
  int bits = std::bit_width(n);
  uint64_t slots = uint64_t{1} << bits;
  uint32_t shift = 64 - bits;
  if (slots < 2 * n) {
    slots *= 2;
    shift -= 1;
  }
  InitDense(t, slots, shift);
}

// Moves the chain that passes through `home` (not its head) out of the way:
// each member from `home` to the chain's end goes to the first empty slot
// reachable from the previous writer. False when some member finds no slot;
// the insertion-order list stays intact either way, which is all a rehash
// needs.
bool RelocateChain(MapBody* t, uint64_t home) {
  uint64_t writer = ChainPredecessor(t, home);
  if (writer == kNoPos) return false;
  uint64_t cur = home;
  uint64_t next = ChainNext(t, home);
  Meta(t, home) = kProtectedSlot;
  while (true) {
    uint64_t slot = 0;
    int jump = FindEmpty(t, writer, &slot);
    if (jump == 0) return false;
    MoveEntry(t, cur, slot);
    Meta(t, slot) = kChainMember;
    SetJump(t, writer, jump);
    if (cur != home) Meta(t, cur) = kEmptySlot;
    if (next == kNoPos) return true;
    writer = slot;
    cur = next;
    next = ChainNext(t, cur);
  }
}

enum class InsertResult { kDone, kNeedsRehash };

// Inserts an owned pair. On kNeedsRehash the pair was not consumed.
InsertResult TryInsert(MapBody* t, const KVCell& kv, uint64_t hash) {
  bool full = static_cast<double>(t->size + 1) > static_cast<double>(t->slots) * kMaxLoadFactor;
  uint64_t home = HomeSlot(t, hash);
  uint8_t meta = Meta(t, home);
  if (meta == kEmptySlot) {
    Place(t, home, kChainHead, kv);
    return InsertResult::kDone;
  }
  if (!IsHead(meta)) {
    if (full || !RelocateChain(t, home)) return InsertResult::kNeedsRehash;
    Place(t, home, kChainHead, kv);
    return InsertResult::kDone;
  }
  uint64_t tail = home;
  for (uint64_t slot = home; slot != kNoPos; slot = ChainNext(t, slot)) {
    Item& item = ItemAt(t, slot);
    if (AnyEqual(item.kv.key, kv.key)) {
      // An overwritten entry counts as inserted last.
      ReleaseCell(&item.kv.value);
      item.kv.value = kv.value;
      TVMFFIAny key = kv.key;
      ReleaseCell(&key);
      Unlink(t, slot);
      LinkLast(t, slot);
      return InsertResult::kDone;
    }
    tail = slot;
  }
  if (full) return InsertResult::kNeedsRehash;
  uint64_t slot = 0;
  int jump = FindEmpty(t, tail, &slot);
  if (jump == 0) return InsertResult::kNeedsRehash;
  SetJump(t, tail, jump);
  Place(t, slot, kChainMember, kv);
  return InsertResult::kDone;
}

// Doubles the table, re-inserting the entries in insertion order.
void Grow(MapBody* t) {
  std::vector<KVCell> entries;
  entries.reserve(t->size);
  for (uint64_t slot = t->head; slot != kNoPos; slot = ItemAt(t, slot).next) {
    entries.push_back(ItemAt(t, slot).kv);
  }
  uint64_t slots = t->slots * 2;
  uint32_t shift = t->fib_shift - 1;
  MapBody fresh{};
  while (true) {
    InitDense(&fresh, slots, shift);
    bool placed_all = std::all_of(entries.begin(), entries.end(), [&](const KVCell& kv) {
      return TryInsert(&fresh, kv, AnyHash(kv.key)) == InsertResult::kDone;
    });
    if (placed_all) break;
    // The entries were only copied into the abandoned table; ownership
    // stayed with `entries`.
    DeleteBlocks(fresh.data);
    slots *= 2;
    shift -= 1;
  }
  if (t->data_deleter != nullptr) t->data_deleter(t->data);
  *t = fresh;
}

void DenseInsert(MapBody* t, const KVCell& kv) {
  uint64_t hash = AnyHash(kv.key);
  while (TryInsert(t, kv, hash) == InsertResult::kNeedsRehash) Grow(t);
}

uint64_t DenseFindSlot(const MapBody* t, const TVMFFIAny& key) {
  if (t->size == 0) return kNoPos;
  uint64_t slot = HomeSlot(t, AnyHash(key));
  if (!IsHead(Meta(t, slot))) return kNoPos;
  for (; slot != kNoPos; slot = ChainNext(t, slot)) {
    if (AnyEqual(ItemAt(t, slot).kv.key, key)) return slot;
  }
  return kNoPos;
}

// Removes the entry at `slot`; the chain's last member fills the hole so the
// chain stays contiguous in jump order.
void DenseEraseAt(MapBody* t, uint64_t slot) {
  uint64_t next = ChainNext(t, slot);
  uint64_t pred = kNoPos;
  if (next == kNoPos && !IsHead(Meta(t, slot))) pred = ChainPredecessor(t, slot);
  Unlink(t, slot);
  ReleasePair(&ItemAt(t, slot).kv);
  if (next == kNoPos) {
    if (pred != kNoPos) SetJump(t, pred, 0);
    Meta(t, slot) = kEmptySlot;
  } else {
    uint64_t last_pred = slot;
    uint64_t last = next;
    for (uint64_t after = ChainNext(t, last); after != kNoPos; after = ChainNext(t, last)) {
      last_pred = last;
      last = after;
    }
    MoveEntry(t, last, slot);
    Meta(t, last) = kEmptySlot;
    SetJump(t, last_pred, 0);
  }
  --t->size;
}

void ForEachLiveSlot(const MapBody* t, void (*fn)(Item&)) {
  for (uint64_t slot = 0; slot < t->slots; ++slot) {
    if (IsLive(Meta(t, slot))) fn(ItemAt(t, slot));
  }
}

// ---------------------------------------------------------------- small
uint64_t SmallFindIndex(const MapBody* b, const TVMFFIAny& key) {
  for (uint64_t i = 0; i < b->size; ++i) {
    if (AnyEqual(Pairs(b)[i].key, key)) return i;
  }
  return kNoPos;
}

// Sets an owned pair in place; false (pair not consumed) when the key is new
// and every slot is taken.
bool SmallInsert(MapBody* b, const KVCell& kv) {
  uint64_t i = SmallFindIndex(b, kv.key);
  if (i != kNoPos) {
    ReleaseCell(&Pairs(b)[i].value);
    Pairs(b)[i].value = kv.value;
    TVMFFIAny key = kv.key;
    ReleaseCell(&key);
    return true;
  }
  if (b->size >= SmallSlots(b)) return false;
  Pairs(b)[b->size++] = kv;
  return true;
}

// ---------------------------------------------------------------- objects
void DestroyContents(MapBody* b) {
  if (IsSmall(b)) {
    for (uint64_t i = 0; i < b->size; ++i) ReleasePair(&Pairs(b)[i]);
  } else if (b->data != nullptr) {
    ForEachLiveSlot(b, [](Item& item) { ReleasePair(&item.kv); });
  }
  if (b->data_deleter != nullptr) b->data_deleter(b->data);
}

MapObj* AllocMap(int32_t type_index, size_t bytes) {
  return NewObject<MapObj>(type_index, std::max(bytes, kMinMapBytes) - sizeof(MapObj));
}

TVMFFIObject* NewSmall(int32_t type_index, uint64_t slots) {
  MapObj* obj = AllocMap(type_index, 56 + sizeof(KVCell) * std::max(slots, kMinSmallSlots));
  obj->body.data = reinterpret_cast<char*>(obj) + 56;
  obj->body.size = 0;
  obj->body.slots = slots | kSmallFlag;
  obj->body.data_deleter = nullptr;
  return &obj->header;
}

// A Dict that adopted a donor's inline storage keeps the donor alive through
// this data deleter; the donor itself holds no entries any more.
void ReleaseDonor(void* data) { TVMFFIObjectDecRef(static_cast<char*>(data) - 56); }

void SwitchToLargerSmall(TVMFFIObject* dict, uint64_t slots) {
  MapBody* b = Body(dict);
  TVMFFIObject* donor = NewSmall(dict->type_index, slots);
  MapBody* d = Body(donor);
  std::memcpy(d->data, b->data, sizeof(KVCell) * b->size);
  void* old_data = b->data;
  void (*old_deleter)(void*) = b->data_deleter;
  b->data = d->data;
  b->slots = d->slots;
  b->data_deleter = &ReleaseDonor;
  if (old_deleter != nullptr) old_deleter(old_data);
}

// Rewrites a full small Dict in place as a dense one holding its entries
// plus `kv`.
void SwitchToDense(TVMFFIObject* dict, const KVCell& kv) {
  MapBody* b = Body(dict);
  std::vector<KVCell> entries(b->size);
  std::memcpy(entries.data(), b->data, sizeof(KVCell) * b->size);
  MapBody dense{};
  InitDenseFor(&dense, entries.size());
  for (const KVCell& entry : entries) DenseInsert(&dense, entry);
  DenseInsert(&dense, kv);
  if (b->data_deleter != nullptr) b->data_deleter(b->data);
  *b = dense;
}

}  // namespace

TVMFFIObject* BuildMap(int32_t type_index, std::vector<KVCell>& owned_pairs) {
  uint64_t n = owned_pairs.size();
  if (n < kMaxSmallSlots) {
    TVMFFIObject* obj = NewSmall(type_index, std::max(n, kMinSmallSlots));
    for (const KVCell& kv : owned_pairs) SmallInsert(Body(obj), kv);
    return obj;
  }
  MapObj* obj = AllocMap(type_index, sizeof(MapObj));
  InitDenseFor(&obj->body, n);
  for (const KVCell& kv : owned_pairs) DenseInsert(&obj->body, kv);
  return &obj->header;
}

TVMFFIObject* BuildCompactMap(int32_t type_index, std::span<KVCell> owned_pairs) {
  const uint64_t n = owned_pairs.size();
  bool distinct = n <= kMaxSmallSlots;
  for (uint64_t i = 0; distinct && i < n; ++i) {
    for (uint64_t j = i + 1; distinct && j < n; ++j) {
      distinct = !AnyEqual(owned_pairs[i].key, owned_pairs[j].key);
    }
  }
  if (!distinct) {
    std::vector<KVCell> pairs(owned_pairs.begin(), owned_pairs.end());
    return BuildMap(type_index, pairs);
  }
  TVMFFIObject* obj = NewSmall(type_index, std::max(n, kMinSmallSlots));
  std::memcpy(Pairs(Body(obj)), owned_pairs.data(), sizeof(KVCell) * n);
  Body(obj)->size = n;
  return obj;
}

TVMFFIObject* CopyMap(TVMFFIObject* map, int32_t type_index) {
  const MapBody* src = Body(map);
  if (IsSmall(src)) {
    TVMFFIObject* obj = NewSmall(type_index, SmallSlots(src));
    MapBody* dst = Body(obj);
    for (uint64_t i = 0; i < src->size; ++i) {
      CopyOwnedCell(Pairs(src)[i].key, &Pairs(dst)[i].key);
      CopyOwnedCell(Pairs(src)[i].value, &Pairs(dst)[i].value);
    }
    dst->size = src->size;
    return obj;
  }
  MapObj* obj = AllocMap(type_index, sizeof(MapObj));
  MapBody* dst = &obj->body;
  *dst = *src;
  uint64_t num_blocks = (src->slots + kSlotsPerBlock - 1) / kSlotsPerBlock;
  auto* blocks = new Block[num_blocks];
  std::memcpy(blocks, src->data, sizeof(Block) * num_blocks);
  dst->data = blocks;
  dst->data_deleter = &DeleteBlocks;
  ForEachLiveSlot(dst, [](Item& item) {
    KVCell kv = item.kv;
    CopyOwnedCell(kv.key, &item.kv.key);
    CopyOwnedCell(kv.value, &item.kv.value);
  });
  return &obj->header;
}

uint64_t MapSize(TVMFFIObject* map) { return Body(map)->size; }

const TVMFFIAny* MapFind(TVMFFIObject* map, const TVMFFIAny& key) {
  const MapBody* b = Body(map);
  if (IsSmall(b)) {
    uint64_t i = SmallFindIndex(b, key);
    return i == kNoPos ? nullptr : &Pairs(b)[i].value;
  }
  uint64_t slot = DenseFindSlot(b, key);
  return slot == kNoPos ? nullptr : &ItemAt(b, slot).kv.value;
}

uint64_t MapFirst(TVMFFIObject* map) {
  const MapBody* b = Body(map);
  if (IsSmall(b)) return b->size == 0 ? kNoPos : 0;
  return b->size == 0 ? kNoPos : b->head;
}

uint64_t MapNext(TVMFFIObject* map, uint64_t pos) {
  if (MapEntryAt(map, pos) == nullptr) return kNoPos;
  const MapBody* b = Body(map);
  if (IsSmall(b)) return pos + 1 < b->size ? pos + 1 : kNoPos;
  return ItemAt(b, pos).next;
}

const KVCell* MapEntryAt(TVMFFIObject* map, uint64_t pos) {
  const MapBody* b = Body(map);
  if (IsSmall(b)) return pos < b->size ? &Pairs(b)[pos] : nullptr;
  if (b->data == nullptr || pos >= b->slots || !IsLive(Meta(b, pos))) return nullptr;
  return &ItemAt(b, pos).kv;
}

void DictSet(TVMFFIObject* dict, TVMFFIAny key, TVMFFIAny value) {
  MapBody* b = Body(dict);
  KVCell kv{key, value};
  if (!IsSmall(b)) {
    DenseInsert(b, kv);
    return;
  }
  if (SmallInsert(b, kv)) return;
  uint64_t slots = SmallSlots(b);
  if (slots < kMaxSmallSlots) {
    SwitchToLargerSmall(dict, std::min(std::max(2 * slots, kMinSmallSlots), kMaxSmallSlots));
    SmallInsert(b, kv);
  } else {
    SwitchToDense(dict, kv);
  }
}

bool DictErase(TVMFFIObject* dict, const TVMFFIAny& key) {
  MapBody* b = Body(dict);
  if (!IsSmall(b)) {
    uint64_t slot = DenseFindSlot(b, key);
    if (slot == kNoPos) return false;
    DenseEraseAt(b, slot);
    return true;
  }
  uint64_t i = SmallFindIndex(b, key);
  if (i == kNoPos) return false;
  ReleasePair(&Pairs(b)[i]);
  std::memmove(&Pairs(b)[i], &Pairs(b)[i + 1], sizeof(KVCell) * (b->size - i - 1));
  --b->size;
  return true;
}

void DictClear(TVMFFIObject* dict) {
  MapBody* b = Body(dict);
  if (IsSmall(b)) {
    for (uint64_t i = 0; i < b->size; ++i) ReleasePair(&Pairs(b)[i]);
    b->size = 0;
    return;
  }
  if (b->data == nullptr) return;
  ForEachLiveSlot(b, [](Item& item) { ReleasePair(&item.kv); });
  uint64_t num_blocks = (b->slots + kSlotsPerBlock - 1) / kSlotsPerBlock;
  for (uint64_t i = 0; i < num_blocks; ++i) {
    std::memset(static_cast<Block*>(b->data)[i].meta, kEmptySlot, kSlotsPerBlock);
  }
  b->size = 0;
  b->head = kNoPos;
  b->tail = kNoPos;
}

}  // namespace ffirt
