// Tests of the stand-in runtime's containers, through the global functions
// and by reading the object bytes the way header code in a host does.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace containers_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
using ffi_host::ObjPtr;

// All ones marks "no slot" twice over: it ends the insertion list in Entries() and is what
// FindDense returns on a miss. It cannot collide with a real slot, since slot indexes stay below
// slots().
constexpr uint64_t kNoSlot = ~uint64_t{0};

// Boxes the integers and passes them as positional arguments. For the map constructors the list is
// read as alternating keys and values, so {1, 10, 2, 20} means 1 -> 10 and 2 -> 20.
Any Make(const char* ctor, const std::vector<int64_t>& ints) {
  std::vector<Any> args;
  for (int64_t v : ints) args.push_back(Any::Int(v));
  return CallGlobal(ctor, std::span<const Any>(args));
}

// Reads v_int64 without looking at the type index, so it is meaningful only for sequences holding
// nothing but ints.
std::vector<int64_t> SeqInts(const Any& seq) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < ffi_host::ArraySize(seq.as_obj()); ++i) {
    out.push_back(ffi_host::ArrayAt(seq.as_obj(), i).v_int64);
  }
  return out;
}

// Any-hash of an int key, as header code computes it.
uint64_t IntKeyHash(int64_t v) {
  // The type index seeds the hash, so an int and a bool with the same payload hash differently.
  // With type index 1 and v = 5: 1 ^ (5 + 2654435769 + 64 + 0) = 2654435839, the "int 5" vector in
  // AnyHashTestVectorsLocateKeys.
  uint64_t key = kTVMFFIInt;
  return key ^ (static_cast<uint64_t>(v) + 0x9e3779b9ULL + (key << 6) + (key >> 2));
}

// Jump distances of the probe table, as header code has them.
constexpr uint64_t kProbe[126] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 21, 28, 36, 45, 55, 66, 78, 91, 105, 120,
    136, 153, 171, 190, 210, 231, 253, 276, 300, 325, 351, 378, 406, 435, 465, 496, 528, 561, 595,
    630, 666, 703, 741, 780, 820, 861, 903, 946, 990, 1035, 1081, 1128, 1176, 1225, 1275, 1326,
    1378, 1431, 1485, 1540, 1596, 1653, 1711, 1770, 1830, 1891, 1953, 2016, 2080, 2145, 2211, 2278,
    2346, 2415, 2485, 2556, 2628, 8515, 19110, 42778, 96141, 216153, 486591, 1092981, 2458653,
    5532801, 12442566, 27993903, 62983476, 141717030, 318844378, 717352503, 1614057336,
    3631522476, 8170957530, 18384510628, 41364789378, 93070452520, 209408356380, 471168559170,
    1060128894105, 2385289465695, 5366898840628, 12075518705635, 27169915244790,
    61132312065111, 137547689707000, 309482283181501, 696335127828753, 1566753995631385,
    3525196511162271, 7931691992677701, 17846306936293605, 40154190677507445,
    90346928918121501, 203280589587557251, 457381325854679626, 1029107982097042876,
    2315492959180353330, 5209859154120846435,
};

bool SameKey(const TVMFFIAny& a, const TVMFFIAny& b) {
  // Equal strings can be stored inline in the cell or behind a heap object, so their cells may
  // differ bit for bit. Two strings are therefore compared by content.
  auto sa = ffi_host::StringView(a), sb = ffi_host::StringView(b);
  if (sa && sb) return *sa == *sb;
  // The whole cell is compared, type index included: int 1 and bool true are different keys, and
  // objects match only by address. Unused bytes of a cell must be equal too.
  return std::memcmp(&a, &b, sizeof(TVMFFIAny)) == 0;
}

// A reader of the map layout written independently of the runtime, as the
// host's header code reads it.
class RawMap {
 public:
  // Borrows the object without taking a reference, so the map must outlive the reader. Fields are
  // loaded again on each call, so a reader sees later changes to the map.
  explicit RawMap(TVMFFIObject* obj) : p_(reinterpret_cast<const char*>(obj)) {}
  explicit RawMap(const Any& map) : RawMap(map.as_obj()) {}

  // The top bit of the slot count word marks the small layout. A small map with two slots stores
  // 0x8000000000000002 there, which slots() masks back to 2.
  bool small() const { return (U64(40) >> 63) != 0; }
  uint64_t size() const { return U64(32); }
  uint64_t slots() const { return U64(40) & ~(uint64_t{1} << 63); }
  // Meaningful in the dense layout only, where it equals 64 minus log2 of the slot count: 61 for 8
  // slots, 56 for 256.
  uint32_t fib_shift() const {
    uint32_t v;
    std::memcpy(&v, p_ + 56, sizeof(v));
    return v;
  }
  // First slot of the insertion list, for the dense layout only; a small map's order is simply the
  // order of its array.
  uint64_t head() const { return U64(64); }

  // Pairs in iteration order.
  std::vector<std::pair<TVMFFIAny, TVMFFIAny>> Entries() const {
    std::vector<std::pair<TVMFFIAny, TVMFFIAny>> out;
    if (small()) {
      // Small storage is a plain array of 32-byte pairs: a 16-byte key cell followed by a 16-byte
      // value cell.
      for (uint64_t i = 0; i < size(); ++i) out.emplace_back(Cell(Data() + 32 * i), Cell(Data() + 32 * i + 16));
      return out;
    }
    // The word at offset 40 of an item names the next slot in insertion order. The size bound lets
    // a list that loops run one entry past size() and then stop, so the caller sees a wrong count
    // instead of a hang.
    for (uint64_t s = head(); s != kNoSlot && out.size() <= size(); s = Link(s, 40)) {
      out.emplace_back(Cell(Item(s)), Cell(Item(s) + 16));
    }
    return out;
  }

  std::vector<int64_t> IntKeys() const {
    std::vector<int64_t> keys;
    for (const auto& [k, v] : Entries()) keys.push_back(k.v_int64);
    return keys;
  }

  // Dense lookup from the key's home slot along its chain.
  uint64_t FindDense(const TVMFFIAny& key, uint64_t hash) const {
    // Fibonacci hashing: the product wraps modulo 2^64 and its top bits choose the home slot. A
    // shift of 61 leaves three bits, giving slots 0 to 7.
    uint64_t slot = (11400714819323198485ULL * hash) >> fib_shift();
    // A set high bit means no chain starts here: the slot is empty, or it holds an entry whose
    // home is elsewhere. Either way no key with this home exists, so the search ends at once.
    if ((Meta(slot) & 0x80) != 0) return kNoSlot;
    // The guard limits the walk to slots() + 1 visits, so a chain that loops back on itself ends
    // as a miss.
    for (int guard = 0; guard <= static_cast<int>(slots()); ++guard) {
      if (SameKey(Cell(Item(slot)), key)) return slot;
      // The low seven bits are an index into kProbe, not a distance, and zero ends the chain.
      // Index 16, for example, jumps 21 slots.
      int jump = Meta(slot) & 0x7F;
      if (jump == 0) return kNoSlot;
      // Wrapping by mask relies on the slot count being a power of two. With 8 slots, jumping 3
      // from slot 6 gives (6 + 3) & 7 = 1.
      slot = (slot + kProbe[jump]) & (slots() - 1);
    }
    return kNoSlot;
  }

  // Checks the dense invariants: each live entry is reached from its own home
  // slot, heads sit at their home, and the insertion list covers them all.
  void CheckDenseInvariants(const std::function<uint64_t(const TVMFFIAny&)>& hash) const {
    // Scans the slots directly instead of following the insertion list, so an entry that fell out
    // of the list is still counted. The caller supplies the hash because it depends on the key
    // type.
    uint64_t live = 0;
    for (uint64_t s = 0; s < slots(); ++s) {
      uint8_t meta = Meta(s);
      // An ASSERT leaves only this function, not the test that called it; a caller that must stop
      // has to check for failure itself, as the random test does.
      ASSERT_NE(meta, 0xFE) << "protected slot left behind";
      // 0xFF marks an empty slot; its item bytes are not read.
      if (meta == 0xFF) continue;
      ++live;
      TVMFFIAny key = Cell(Item(s));
      uint64_t h = hash(key);
      uint64_t home = (11400714819323198485ULL * h) >> fib_shift();
      // Checked in both directions: an entry in its home slot must be flagged as a head, and an
      // entry anywhere else must not be.
      EXPECT_EQ((meta & 0x80) == 0, home == s) << "slot " << s;
      // Comparing with s, not just with kNoSlot, also catches a duplicate key, since the lookup
      // would stop at the earlier copy in the chain.
      EXPECT_EQ(FindDense(key, h), s) << "slot " << s;
    }
    // Together these two counts tie the slot scan, the insertion list and the stored size to one
    // another.
    EXPECT_EQ(live, size());
    EXPECT_EQ(Entries().size(), size());
  }

 private:
  // memcpy reads the bytes without breaking alignment or aliasing rules, as the object is seen
  // here only as raw chars.
  uint64_t U64(size_t off) const {
    uint64_t v;
    std::memcpy(&v, p_ + off, sizeof(v));
    return v;
  }
  const char* Data() const { return reinterpret_cast<const char*>(U64(24)); }
  // Dense storage comes in blocks of 784 bytes: 16 metadata bytes, then 16 items of 48 bytes. Slot
  // 18 is entry 2 of block 1, so its metadata byte is at 784 + 2 = 786 and its item at 784 + 16 +
  // 96 = 896.
  uint8_t Meta(uint64_t s) const { return static_cast<uint8_t>(Data()[(s / 16) * 784 + s % 16]); }
  const char* Item(uint64_t s) const { return Data() + (s / 16) * 784 + 16 + (s % 16) * 48; }
  uint64_t Link(uint64_t s, size_t off) const {
    uint64_t v;
    std::memcpy(&v, Item(s) + off, sizeof(v));
    return v;
  }
  // Copies the bits and takes no reference, so a cell holding an object is valid only while the
  // map still owns that object.
  static TVMFFIAny Cell(const char* at) {
    TVMFFIAny c;
    std::memcpy(&c, at, sizeof(c));
    return c;
  }
  const char* p_;
};

// Fits maps whose keys are all ints; for another key type v_int64 would not give the right hash.
uint64_t IntCellHash(const TVMFFIAny& key) { return IntKeyHash(key.v_int64); }

void DictSet(const Any& dict, const Any& key, const Any& value) {
  CallGlobal("ffi.DictSetItem", {dict, key, value});
}

// Inserts one pair at a time into an empty dict, so it goes through the growth path. The
// constructor sizes its table differently for the same pairs.
Any DictOfInts(int64_t n) {
  Any dict = CallGlobal("ffi.Dict", {});
  for (int64_t k = 0; k < n; ++k) DictSet(dict, Any::Int(k), Any::Int(k * 10));
  return dict;
}

// A heap String object made the way a foreign library's header would.
struct ForeignStr {
  // The header must come first, because the object pointer handed out is the address of this field
  // and the deleter frees that same address.
  TVMFFIObject header;
  const char* data;
  size_t size;
};
Any ForeignString(std::string_view text) {
  // A single block holds the struct, the text and a terminating NUL, which calloc has already
  // zeroed. Freeing the object therefore frees the text as well.
  auto* s = static_cast<ForeignStr*>(std::calloc(1, sizeof(ForeignStr) + text.size() + 1));
  std::memcpy(s + 1, text.data(), text.size());
  // One strong reference in the low 32 bits and one weak reference in the high 32 bits, the
  // starting state of an object with one owner.
  s->header.combined_ref_count = (uint64_t{1} << 32) + 1;
  s->header.type_index = kTVMFFIStr;
  // Nothing needs releasing when the last strong reference goes, because the text is part of the
  // block. The memory may be freed only once the weak flag is passed.
  s->header.deleter = [](void* self, int flags) {
    if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) std::free(self);
  };
  s->data = reinterpret_cast<const char*>(s + 1);
  s->size = text.size();
  // Adopt takes over the reference set above; adding another would leak the object.
  return Any::Object(ObjPtr::Adopt(&s->header));
}

void ExpectError(const std::function<void()>& call, const std::string& kind,
                 const std::string& message_part) {
  // Catches only ffi_host::Error, so another exception type escapes and fails the test. The
  // failures recorded here are not fatal, which lets a table of cases run on after a mismatch.
  try {
    call();
    ADD_FAILURE() << "expected " << kind;
  } catch (const ffi_host::Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.message();
    EXPECT_NE(e.message().find(message_part), std::string::npos) << e.message();
  }
}

// ---------------------------------------------------------------- sequences
TEST(ContainerSeq, ArrayIsInlineWithTruthfulCapacity) {
  struct Case {
    std::vector<int64_t> items;
    int64_t capacity;
  };
  // An empty array still gets room for 4 elements; otherwise the capacity is exactly the element
  // count.
  for (const Case& c : {Case{{}, 4}, Case{{7}, 1}, Case{{1, 2, 3, 4, 5, 6}, 6}}) {
    Any arr = Make("ffi.Array", c.items);
    TVMFFIObject* obj = arr.as_obj();
    ASSERT_EQ(obj->type_index, kTVMFFIArray);
    auto* cell = reinterpret_cast<const TVMFFISeqCell*>(reinterpret_cast<char*>(obj) + 24);
    // The sequence cell follows the 24-byte object header and takes 32 bytes itself, so inline
    // elements begin at offset 56.
    EXPECT_EQ(cell->data, reinterpret_cast<char*>(obj) + 56);
    EXPECT_EQ(cell->capacity, c.capacity);
    // There is no separate buffer to free, because the elements live inside the object's own
    // allocation.
    EXPECT_EQ(cell->data_deleter, nullptr);
    // The claimed capacity must really be backed by memory: six elements need 56 + 96 = 152 bytes.
    EXPECT_GE(malloc_usable_size(obj), 56 + 16 * static_cast<size_t>(c.capacity));
    EXPECT_EQ(SeqInts(arr), c.items);
    EXPECT_EQ(CallGlobal("ffi.ArraySize", {arr}).as_int(), static_cast<int64_t>(c.items.size()));
  }
}

TEST(ContainerSeq, ArrayKeepsOwnedCopiesOfRawStrings) {
  TVMFFIAny raw{};
  raw.type_index = kTVMFFIRawStr;
  raw.v_c_str = "a raw C string";
  ObjPtr array_fn = ffi_host::GetGlobal("ffi.Array");
  TVMFFIAny result{};
  // Calls the C entry point directly so that the argument reaches the runtime as a borrowed char
  // pointer, still tagged as a raw string.
  ASSERT_EQ(TVMFFIFunctionCall(array_fn.get(), &raw, 1, &result), 0);
  Any arr = Any::Adopt(result);
  // At 14 characters the text is too long for an inline small string, so the array must hold a
  // heap string object and not the caller's pointer.
  EXPECT_EQ(ffi_host::ArrayAt(arr.as_obj(), 0).type_index, kTVMFFIStr);
  EXPECT_TRUE(CallGlobal("ffi.ArrayContains", {arr, Any::Str("a raw C string")}).as_bool());
  EXPECT_FALSE(CallGlobal("ffi.ArrayContains", {arr, Any::Str("other")}).as_bool());
}

TEST(ContainerSeq, ListBufferComesFromOperatorNewWithDeleter) {
  Any list = Make("ffi.List", {});
  // Points into the list object, which stays where it is while appends replace the element buffer.
  // The pointer can therefore be reused after the loop.
  auto* cell = reinterpret_cast<TVMFFISeqCell*>(reinterpret_cast<char*>(list.as_obj()) + 24);
  ASSERT_NE(cell->data_deleter, nullptr);
  cell->data_deleter(nullptr);  // must tolerate NULL
  auto deleter = cell->data_deleter;
  for (int i = 0; i < 5; ++i) CallGlobal("ffi.ListAppend", {list, Any::Int(i)});
  EXPECT_EQ(cell->data_deleter, deleter);
  EXPECT_EQ(cell->size, 5);
  EXPECT_GE(cell->capacity, 5);
  EXPECT_EQ(SeqInts(list), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// A List built by foreign header code: growth must hand the old buffer to the
// list's own deleter and keep that deleter.
int g_foreign_buffer_frees = 0;
TEST(ContainerSeq, GrowingForeignListUsesItsDeleter) {
  struct ForeignList {
    TVMFFIObject header;
    TVMFFISeqCell cell;
  };
  auto* l = static_cast<ForeignList*>(std::calloc(1, sizeof(ForeignList)));
  l->header.combined_ref_count = (uint64_t{1} << 32) + 1;
  l->header.type_index = kTVMFFIList;
  // Two phases: the strong flag releases the element buffer, the weak flag frees the block itself.
  // The cell is still needed in the first phase, so the order matters when both flags are passed.
  l->header.deleter = [](void* self, int flags) {
    auto* me = static_cast<ForeignList*>(self);
    if (flags & kTVMFFIObjectDeleterFlagBitMaskStrong) {
      me->cell.data_deleter(me->cell.data);  // elements are PODs here
    }
    if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) std::free(self);
  };
  // Allocated with operator new because the counting deleter below releases it with operator
  // delete.
  l->cell.data = ::operator new(sizeof(TVMFFIAny));
  std::memset(l->cell.data, 0, sizeof(TVMFFIAny));
  // Size equals capacity, so the very next append has to grow the buffer.
  l->cell.size = 1;
  l->cell.capacity = 1;
  // Captures nothing, because data_deleter is a plain function pointer; that is why the count
  // lives in a global.
  auto counting = [](void* p) {
    ++g_foreign_buffer_frees;
    ::operator delete(p);
  };
  l->cell.data_deleter = counting;
  Any list = Any::Object(ObjPtr::Adopt(&l->header));
  CallGlobal("ffi.ListAppend", {list, Any::Int(5)});
  // Must be read while the list is alive: destroying it sends the replacement buffer through the
  // same deleter and raises the count again.
  EXPECT_EQ(g_foreign_buffer_frees, 1);
  EXPECT_EQ(l->cell.data_deleter, static_cast<void (*)(void*)>(counting));
  EXPECT_EQ(l->cell.capacity, 2);
  EXPECT_EQ(CallGlobal("ffi.ListGetItem", {list, Any::Int(1)}).as_int(), 5);
}

TEST(ContainerSeq, ListMutations) {
  struct Case {
    const char* what;
    std::function<Any(const Any& list)> op;
    std::vector<int64_t> expected;
    int64_t returned;  // -1: None expected
  };
  auto call = [](const char* name, std::initializer_list<Any> args) { return CallGlobal(name, args); };
  // Insert accepts an index equal to the size, and ranges exclude their end. Replacing [4, 5) of a
  // list with the list itself needs the source contents from before the change: 0 to 3 stay and 0
  // to 4 follow.
  const std::vector<Case> cases = {
      {"append", [&](const Any& l) { return call("ffi.ListAppend", {l, Any::Int(9)}); }, {0, 1, 2, 3, 4, 9}, -1},
      {"insert front", [&](const Any& l) { return call("ffi.ListInsert", {l, Any::Int(0), Any::Int(9)}); }, {9, 0, 1, 2, 3, 4}, -1},
      {"insert end", [&](const Any& l) { return call("ffi.ListInsert", {l, Any::Int(5), Any::Int(9)}); }, {0, 1, 2, 3, 4, 9}, -1},
      {"set", [&](const Any& l) { return call("ffi.ListSetItem", {l, Any::Int(2), Any::Int(9)}); }, {0, 1, 9, 3, 4}, -1},
      {"pop", [&](const Any& l) { return call("ffi.ListPop", {l, Any::Int(1)}); }, {0, 2, 3, 4}, 1},
      {"erase last", [&](const Any& l) { return call("ffi.ListErase", {l, Any::Int(4)}); }, {0, 1, 2, 3}, -1},
      {"erase range", [&](const Any& l) { return call("ffi.ListEraseRange", {l, Any::Int(1), Any::Int(3)}); }, {0, 3, 4}, -1},
      {"erase empty range", [&](const Any& l) { return call("ffi.ListEraseRange", {l, Any::Int(2), Any::Int(2)}); }, {0, 1, 2, 3, 4}, -1},
      {"replace slice", [&](const Any& l) { return call("ffi.ListReplaceSlice", {l, Any::Int(1), Any::Int(3), Make("ffi.List", {7, 8, 9})}); }, {0, 7, 8, 9, 3, 4}, -1},
      {"replace slice with Array", [&](const Any& l) { return call("ffi.ListReplaceSlice", {l, Any::Int(0), Any::Int(5), Make("ffi.Array", {6})}); }, {6}, -1},
      {"replace slice with itself", [&](const Any& l) { return call("ffi.ListReplaceSlice", {l, Any::Int(4), Any::Int(5), l}); }, {0, 1, 2, 3, 0, 1, 2, 3, 4}, -1},
      {"reverse", [&](const Any& l) { return call("ffi.ListReverse", {l}); }, {4, 3, 2, 1, 0}, -1},
      {"clear", [&](const Any& l) { return call("ffi.ListClear", {l}); }, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new list per case, since the operations change it in place.
    Any list = Make("ffi.List", {0, 1, 2, 3, 4});
    Any ret = c.op(list);
    EXPECT_EQ(SeqInts(list), c.expected);
    EXPECT_EQ(CallGlobal("ffi.ListSize", {list}).as_int(), static_cast<int64_t>(c.expected.size()));
    if (c.returned < 0) {
      EXPECT_TRUE(ret.is_none());
    } else {
      EXPECT_EQ(ret.as_int(), c.returned);
    }
  }
}

TEST(ContainerSeq, ListReleasesRemovedObjects) {
  Any payload = Make("ffi.Array", {1});
  Any list = Make("ffi.List", {});
  for (int i = 0; i < 3; ++i) CallGlobal("ffi.ListAppend", {list, payload});
  // as_objptr() returns a counted temporary, so each of these checks includes one reference of its
  // own.
  EXPECT_EQ(payload.as_objptr().use_count(), 5u);  // payload, 3 slots, as_objptr
  CallGlobal("ffi.ListErase", {list, Any::Int(0)});
  CallGlobal("ffi.ListSetItem", {list, Any::Int(0), Any::Int(1)});
  // The erase and the overwrite each drop one slot's reference, leaving the payload, one slot and
  // the temporary.
  EXPECT_EQ(payload.as_objptr().use_count(), 3u);
  CallGlobal("ffi.ListClear", {list});
  EXPECT_EQ(payload.as_objptr().use_count(), 2u);
}

TEST(ContainerSeq, SiblingArgumentIsAConvertedCopy) {
  Any arr = Make("ffi.Array", {1, 2});
  // The Array is converted to a new List for the call, and the append lands in that copy. The
  // caller's array keeps its elements and its type.
  CallGlobal("ffi.ListAppend", {arr, Any::Int(3)});
  EXPECT_EQ(SeqInts(arr), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(arr.type_index(), kTVMFFIArray);
}

TEST(ContainerSeq, Shape) {
  Any shape = Make("ffi.Shape", {2, 3, -1});
  TVMFFIObject* obj = shape.as_obj();
  EXPECT_EQ(obj->type_index, kTVMFFIShape);
  auto* cell = reinterpret_cast<const TVMFFIShapeCell*>(reinterpret_cast<char*>(obj) + 24);
  // The shape cell is a pointer and a size, 16 bytes after the 24-byte header, so the inline
  // dimensions start at offset 40.
  EXPECT_EQ(reinterpret_cast<const char*>(cell->data), reinterpret_cast<char*>(obj) + 40);
  ASSERT_EQ(cell->size, 3u);
  EXPECT_EQ(std::vector<int64_t>(cell->data, cell->data + 3), (std::vector<int64_t>{2, 3, -1}));
  EXPECT_EQ(reinterpret_cast<const TVMFFIShapeCell*>(
                reinterpret_cast<char*>(Make("ffi.Shape", {}).as_obj()) + 24)->size,
            0u);
}

// ---------------------------------------------------------------- errors
TEST(ContainerErrors, IndexKeyAndArgumentErrors) {
  struct Case {
    const char* fn;
    // Arguments are built by a function so that each case starts with new containers when it runs.
    std::function<std::vector<Any>()> args;
    const char* kind;
    const char* message;
  };
  auto arr = [] { return Make("ffi.Array", {1, 2, 3}); };
  auto list = [] { return Make("ffi.List", {1, 2, 3}); };
  auto map = [] { return CallGlobal("ffi.Map", {Any::Int(1), Any::Int(2)}); };
  auto dict = [] { return CallGlobal("ffi.Dict", {Any::Int(1), Any::Int(2)}); };
  // An index equal to the size fails for get, set and erase, while insert on three elements fails
  // only from 4. The size and count functions reject the sibling container kind with a TypeError,
  // unlike the mutating ones, which convert it to a copy.
  const std::vector<Case> cases = {
      {"ffi.ArrayGetItem", [&] { return std::vector<Any>{arr(), Any::Int(3)}; }, "IndexError", "Array get index out of bound"},
      {"ffi.ArrayGetItem", [&] { return std::vector<Any>{arr(), Any::Int(-1)}; }, "IndexError", "Array get index out of bound"},
      {"ffi.ListGetItem", [&] { return std::vector<Any>{list(), Any::Int(3)}; }, "IndexError", "List get index out of bound"},
      {"ffi.ListSetItem", [&] { return std::vector<Any>{list(), Any::Int(3), Any::Int(0)}; }, "IndexError", "List set index out of bound"},
      {"ffi.ListInsert", [&] { return std::vector<Any>{list(), Any::Int(4), Any::Int(0)}; }, "IndexError", "List insert index out of bound"},
      {"ffi.ListPop", [&] { return std::vector<Any>{Make("ffi.List", {}), Any::Int(0)}; }, "IndexError", "List pop index out of bound"},
      {"ffi.ListErase", [&] { return std::vector<Any>{list(), Any::Int(3)}; }, "IndexError", "List erase index out of bound"},
      {"ffi.ListEraseRange", [&] { return std::vector<Any>{list(), Any::Int(2), Any::Int(1)}; }, "IndexError", "List erase range out of bound"},
      {"ffi.ListReplaceSlice", [&] { return std::vector<Any>{list(), Any::Int(0), Any::Int(4), list()}; }, "IndexError", "List replace slice out of bound"},
      {"ffi.MapGetItem", [&] { return std::vector<Any>{map(), Any::Int(2)}; }, "KeyError", "key is not in Map"},
      {"ffi.DictGetItem", [&] { return std::vector<Any>{dict(), Any::Str("x")}; }, "KeyError", "key is not in Dict"},
      {"ffi.Map", [&] { return std::vector<Any>{Any::Int(1)}; }, "InternalError", ""},
      {"ffi.Dict", [&] { return std::vector<Any>{Any::Int(1), Any::Int(2), Any::Int(3)}; }, "InternalError", ""},
      {"ffi.Shape", [&] { return std::vector<Any>{Any::Int(1), Any::Float(2.0)}; }, "ValueError", "argument #1"},
      {"ffi.ArraySize", [&] { return std::vector<Any>{}; }, "TypeError", "Mismatched number of arguments"},
      {"ffi.DictSetItem", [&] { return std::vector<Any>{dict(), Any::Int(1)}; }, "TypeError", "Mismatched number of arguments"},
      {"ffi.ArraySize", [&] { return std::vector<Any>{list()}; }, "TypeError", "Mismatched type on argument #0"},
      {"ffi.ListSize", [&] { return std::vector<Any>{arr()}; }, "TypeError", "Mismatched type on argument #0"},
      {"ffi.MapSize", [&] { return std::vector<Any>{dict()}; }, "TypeError", "Mismatched type on argument #0"},
      {"ffi.DictCount", [&] { return std::vector<Any>{map(), Any::Int(1)}; }, "TypeError", "Mismatched type on argument #0"},
      {"ffi.ArrayGetItem", [&] { return std::vector<Any>{arr(), Any::Str("0")}; }, "TypeError", "Mismatched type on argument #1"},
      {"ffi.ListAppend", [&] { return std::vector<Any>{map(), Any::Int(1)}; }, "TypeError", "Mismatched type on argument #0"},
      {"ffi.DictSetItem", [&] { return std::vector<Any>{arr(), Any::Int(1), Any::Int(1)}; }, "TypeError", "Mismatched type on argument #0"},
      {"ffi.ListSize", [&] { return std::vector<Any>{Any()}; }, "TypeError", "Mismatched type on argument #0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    ExpectError([&] { CallGlobal(c.fn, std::span<const Any>(c.args())); }, c.kind, c.message);
  }
}

// ---------------------------------------------------------------- maps
TEST(ContainerMap, ShapesBuiltFromPairs) {
  struct Case {
    int64_t pairs;
    bool small;
    uint64_t slots;
    uint32_t fib_shift;  // dense only
  };
  // Up to three pairs the constructor makes a small map with at least two slots; from four pairs
  // it goes dense. The shift follows the slot count: 16 slots give 64 - 4 = 60.
  const Case cases[] = {
      {0, true, 2, 0},   {1, true, 2, 0},    {2, true, 2, 0},     {3, true, 3, 0},
      {4, false, 8, 61}, {5, false, 16, 60}, {100, false, 256, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    std::vector<Any> args;
    for (int64_t k = 0; k < c.pairs; ++k) {
      args.push_back(Any::Int(k));
      args.push_back(Any::Int(k * 10));
    }
    for (const char* ctor : {"ffi.Map", "ffi.Dict"}) {
      Any map = CallGlobal(ctor, std::span<const Any>(args));
      RawMap raw(map);
      ASSERT_EQ(raw.small(), c.small);
      EXPECT_EQ(raw.slots(), c.slots);
      EXPECT_EQ(raw.size(), static_cast<uint64_t>(c.pairs));
      // The minimum is the same for small and dense objects, and lies well past offset 64, the
      // last field RawMap reads.
      EXPECT_GE(malloc_usable_size(map.as_obj()), 120u);
      if (!c.small) {
        EXPECT_EQ(raw.fib_shift(), c.fib_shift);
        raw.CheckDenseInvariants(IntCellHash);
      }
      std::vector<int64_t> keys(c.pairs);
      for (int64_t k = 0; k < c.pairs; ++k) keys[k] = k;
      EXPECT_EQ(raw.IntKeys(), keys);
    }
  }
}

TEST(ContainerMap, SingleInsertsGrowAsHeaderCodeDoes) {
  struct Case {
    int64_t inserts;
    uint64_t slots;
    uint32_t fib_shift;
  };
  // Growth step by step ends in tighter tables than bulk construction: five inserts give 8 slots
  // here, while five pairs passed to the constructor give 16.
  for (const Case& c : {Case{5, 8, 61}, Case{100, 128, 57}}) {
    Any dict = DictOfInts(c.inserts);
    RawMap raw(dict);
    ASSERT_FALSE(raw.small());
    EXPECT_EQ(raw.slots(), c.slots);
    EXPECT_EQ(raw.fib_shift(), c.fib_shift);
    raw.CheckDenseInvariants(IntCellHash);
    // Looks up every key through the runtime, since growth has moved entries to new slots along
    // the way.
    for (int64_t k = 0; k < c.inserts; ++k) {
      EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, Any::Int(k)}).as_int(), k * 10);
    }
  }
}

TEST(ContainerMap, DuplicatesInConstructionOverwrite) {
  struct Case {
    std::vector<int64_t> flat;  // k0, v0, k1, v1, ...
    std::vector<int64_t> keys;  // iteration order
    std::vector<int64_t> values;
  };
  const Case cases[] = {
      // small: the first position is kept
      {{1, 10, 2, 20, 1, 30}, {1, 2}, {30, 20}},
      // dense: an overwritten entry moves to the end
      {{1, 10, 2, 20, 3, 30, 4, 40, 1, 50}, {2, 3, 4, 1}, {20, 30, 40, 50}},
  };
  for (const Case& c : cases) {
    Any map = Make("ffi.Map", c.flat);
    EXPECT_EQ(RawMap(map).IntKeys(), c.keys);
    auto items = ffi_host::MapItems(map.as_obj());
    std::vector<int64_t> values;
    for (const auto& [k, v] : items) values.push_back(v.as_int());
    EXPECT_EQ(values, c.values);
  }
  // Slots are reserved for the pairs passed in, not for distinct keys: three pairs with one
  // repeated key leave two entries in three slots.
  EXPECT_EQ(RawMap(Make("ffi.Map", {1, 10, 2, 20, 1, 30})).slots(), 3u);
}

TEST(ContainerMap, OverwriteKeepsSmallPositionAndMovesDenseToEnd) {
  struct Case {
    int64_t size;
    std::vector<int64_t> after_overwriting_zero;
  };
  // Three entries stay in the small layout and six are dense, so the two cases cover both ordering
  // rules.
  for (const Case& c : {Case{3, {0, 1, 2}}, Case{6, {1, 2, 3, 4, 5, 0}}}) {
    Any dict = DictOfInts(c.size);
    DictSet(dict, Any::Int(0), Any::Int(-1));
    EXPECT_EQ(RawMap(dict).IntKeys(), c.after_overwriting_zero);
    EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, Any::Int(0)}).as_int(), -1);
    EXPECT_EQ(CallGlobal("ffi.DictSize", {dict}).as_int(), c.size);
  }
}

TEST(ContainerMap, EraseAndReinsert) {
  // 3 stays small and 40 is dense. For 3, erasing 0 and 2 leaves {1}, and putting them back gives
  // the order {1, 0, 2}.
  for (int64_t n : {3, 40}) {
    SCOPED_TRACE(n);
    Any dict = DictOfInts(n);
    for (int64_t k = 0; k < n; k += 2) CallGlobal("ffi.DictErase", {dict, Any::Int(k)});
    CallGlobal("ffi.DictErase", {dict, Any::Int(1000)});  // absent: no effect
    std::vector<int64_t> expected;
    for (int64_t k = 1; k < n; k += 2) expected.push_back(k);
    EXPECT_EQ(RawMap(dict).IntKeys(), expected);
    for (int64_t k = 0; k < n; k += 2) {
      EXPECT_EQ(CallGlobal("ffi.DictCount", {dict, Any::Int(k)}).as_int(), 0);
      DictSet(dict, Any::Int(k), Any::Int(k));
      expected.push_back(k);
    }
    EXPECT_EQ(RawMap(dict).IntKeys(), expected);
    if (!RawMap(dict).small()) RawMap(dict).CheckDenseInvariants(IntCellHash);
    CallGlobal("ffi.DictClear", {dict});
    // After a clear the dict must show no old keys and must still accept inserts.
    EXPECT_EQ(CallGlobal("ffi.DictSize", {dict}).as_int(), 0);
    EXPECT_EQ(CallGlobal("ffi.DictCount", {dict, Any::Int(1)}).as_int(), 0);
    DictSet(dict, Any::Int(7), Any::Int(70));
    EXPECT_EQ(RawMap(dict).IntKeys(), (std::vector<int64_t>{7}));
  }
}

TEST(ContainerMap, DictSwitchesLayoutInPlace) {
  Any payload = Make("ffi.Array", {});
  Any dict = CallGlobal("ffi.Dict", {});
  // The object address must not change, because other holders of the dict keep pointing at it
  // while its storage is replaced.
  TVMFFIObject* handle = dict.as_obj();
  struct Step {
    int64_t size_after;
    bool small;
    uint64_t slots;
  };
  // Inserts double the small storage from 2 to 4 slots at the third key, and the fifth key
  // switches to a dense table of 8. The ninth key doubles that to 16.
  const Step steps[] = {{1, true, 2}, {2, true, 2}, {3, true, 4}, {4, true, 4},
                        {5, false, 8}, {9, false, 16}};
  int64_t next_key = 0;
  for (const Step& s : steps) {
    while (next_key < s.size_after) DictSet(dict, Any::Int(next_key++), payload);
    SCOPED_TRACE(s.size_after);
    EXPECT_EQ(dict.as_obj(), handle);
    RawMap raw(dict);
    EXPECT_EQ(raw.small(), s.small);
    EXPECT_EQ(raw.slots(), s.slots);
    std::vector<int64_t> keys(s.size_after);
    for (int64_t k = 0; k < s.size_after; ++k) keys[k] = k;
    EXPECT_EQ(raw.IntKeys(), keys);
    for (int64_t k = 0; k < s.size_after; ++k) {
      EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, Any::Int(k)}).as_objptr().get(), payload.as_obj());
    }
    // One reference per stored value, plus payload and the temporary; at five entries that is 7. A
    // move between layouts that lost or doubled a reference would show here.
    EXPECT_EQ(payload.as_objptr().use_count(), static_cast<uint32_t>(s.size_after + 2));
  }
  dict = Any();
  EXPECT_EQ(payload.as_objptr().use_count(), 2u);
}

TEST(ContainerMap, DictReleasesValuesAfterSmallSwitch) {
  Any payload = Make("ffi.Array", {});
  {
    Any dict = CallGlobal("ffi.Dict", {});
    for (int k = 0; k < 3; ++k) DictSet(dict, Any::Int(k), payload);  // 2 -> 4 slots
    CallGlobal("ffi.DictErase", {dict, Any::Int(1)});
    // Two values remain after the erase, plus payload and the temporary.
    EXPECT_EQ(payload.as_objptr().use_count(), 4u);
  }
  EXPECT_EQ(payload.as_objptr().use_count(), 2u);
}

TEST(ContainerMap, SiblingMapArgumentIsACopy) {
  for (int64_t n : {2, 6}) {
    std::vector<int64_t> flat;
    for (int64_t k = 0; k < n; ++k) flat.insert(flat.end(), {k, k});
    Any map = Make("ffi.Map", flat);
    // A Map passed to a mutating Dict function is converted to a new Dict, so neither the insert
    // nor the erase reaches the original.
    DictSet(map, Any::Int(100), Any::Int(1));
    CallGlobal("ffi.DictErase", {map, Any::Int(0)});
    EXPECT_EQ(CallGlobal("ffi.MapSize", {map}).as_int(), n);
    EXPECT_EQ(CallGlobal("ffi.MapCount", {map, Any::Int(0)}).as_int(), 1);
  }
}

TEST(ContainerMap, StringKeysMatchAcrossSmallAndHeapForms) {
  for (int64_t padding : {0, 6}) {  // small and dense dicts
    SCOPED_TRACE(padding);
    Any dict = DictOfInts(padding);
    // A short string forced into heap form, then looked up below in the form Any::Str gives it.
    // Hash and equality must depend on the content alone.
    DictSet(dict, ForeignString("abc"), Any::Int(1));
    DictSet(dict, Any::Str("xyz"), Any::Int(2));
    DictSet(dict, ForeignString("long heap string"), Any::Int(3));
    EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, Any::Str("abc")}).as_int(), 1);
    EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, ForeignString("xyz")}).as_int(), 2);
    EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, Any::Str("long heap string")}).as_int(), 3);
    // Bytes with the same characters are a different key from the string.
    EXPECT_EQ(CallGlobal("ffi.DictCount", {dict, Any::Bytes("abc")}).as_int(), 0);
    DictSet(dict, Any::Str("abc"), Any::Int(4));  // same key: overwrite
    EXPECT_EQ(CallGlobal("ffi.DictSize", {dict}).as_int(), padding + 3);
    EXPECT_EQ(CallGlobal("ffi.DictGetItem", {dict, ForeignString("abc")}).as_int(), 4);
  }
}

// Keys placed where the documented Any-hash values send them: a host reader
// with the test vectors finds each one from its home slot.
TEST(ContainerMap, AnyHashTestVectorsLocateKeys) {
  struct Case {
    const char* what;
    Any key;
    uint64_t hash;
  };
  // The hashes are literals, so they check the runtime independently of IntKeyHash. For bool true,
  // with type index 2: 2 ^ (1 + 2654435769 + 128) = 2654435896.
  const std::vector<Case> cases = {
      {"None", Any(), 2654435769ULL},
      {"int 5", Any::Int(5), 2654435839ULL},
      {"int -1", Any::Int(-1), 2654435833ULL},
      {"bool true", Any::Bool(true), 2654435896ULL},
      {"float 1.5", Any::Float(1.5), 4609434221268138618ULL},
      {"abc", Any::Str("abc"), 2660953131ULL},
      {"empty string", Any::Str(""), 2654440008ULL},
      {"abcdefg", Any::Str("abcdefg"), 4352227701ULL},
      {"hello world!", Any::Str("hello world!"), 4293989269ULL},
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<Any> args;
    for (const Case& c : cases) {
      args.push_back(c.key);
      args.push_back(Any::Int(1));
    }
    // The second round builds a larger table, so more hash bits are used.
    for (int64_t k = 0; k < round * 200; ++k) {
      args.push_back(Any::Str("filler" + std::to_string(k)));
      args.push_back(Any::Int(0));
    }
    Any map = CallGlobal("ffi.Map", std::span<const Any>(args));
    RawMap raw(map);
    // FindDense reads only the dense layout; the nine pairs of the first round are already enough
    // for it.
    ASSERT_FALSE(raw.small());
    for (const Case& c : cases) {
      EXPECT_NE(raw.FindDense(c.key.raw(), c.hash), kNoSlot) << c.what;
    }
    // The heap form has to be found under the same hash as the inline form.
    EXPECT_NE(raw.FindDense(ForeignString("abc").raw(), 2660953131ULL), kNoSlot);
  }
}

TEST(ContainerMap, LookupFunctions) {
  Any map = Make("ffi.Map", {1, 10, 2, 20});
  EXPECT_EQ(CallGlobal("ffi.MapGetItem", {map, Any::Int(2)}).as_int(), 20);
  EXPECT_EQ(CallGlobal("ffi.MapCount", {map, Any::Int(3)}).as_int(), 0);
  EXPECT_EQ(CallGlobal("ffi.MapGetItemOrMissing", {map, Any::Int(1)}).as_int(), 10);
  Any missing = CallGlobal("ffi.MapGetItemOrMissing", {map, Any::Int(3)});
  // A miss is reported by one particular object and compared by address, so a stored None can
  // still be told from an absent key.
  EXPECT_EQ(missing.as_obj(), CallGlobal("ffi.GetInvalidObject", {}).as_obj());
  Any device = CallGlobal("ffi.ContainerFindFirstNonCPUDevice", {map});
  ASSERT_EQ(device.type_index(), kTVMFFIDevice);
  // With no device-bearing value in the map the result falls back to the CPU, which is device type
  // 1 in DLPack, with id 0.
  EXPECT_EQ(device.raw().v_device.device_type, 1);
  EXPECT_EQ(device.raw().v_device.device_id, 0);
}

TEST(ContainerMap, ForwardIterFunctor) {
  for (int64_t n : {3, 10}) {
    Any dict = DictOfInts(n);
    // Overwriting key 0 moves it to the end of the dense dict but not of the small one, so the
    // iterator has to follow the real order, not the key order.
    DictSet(dict, Any::Int(0), Any::Int(5));
    Any it = CallGlobal("ffi.DictForwardIterFunctor", {dict});
    std::vector<int64_t> keys;
    do {
      // Command 0 returns the current key; command 2 advances and tells whether an entry is there.
      // Reading comes first, which is valid because the dict is not empty.
      keys.push_back(ffi_host::Call(it.as_obj(), {Any::Int(0)}).as_int());
    } while (ffi_host::Call(it.as_obj(), {Any::Int(2)}).as_bool());
    EXPECT_EQ(keys, RawMap(dict).IntKeys());
  }
  Any empty = CallGlobal("ffi.Map", {});
  Any it = CallGlobal("ffi.MapForwardIterFunctor", {empty});
  // On an empty map the iterator starts at the end: reading a key raises, while advancing just
  // returns false.
  ExpectError([&] { ffi_host::Call(it.as_obj(), {Any::Int(0)}); }, "IndexError", "at the end");
  EXPECT_FALSE(ffi_host::Call(it.as_obj(), {Any::Int(2)}).as_bool());
}

// Random set/erase sequences against a model, checking the layout after each

// The host view's readers take a Dict as they take a Map (the runtime's own
// functions accept only their exact kind).
TEST(ContainerMap, HostViewReadsMapsAndDicts) {
  for (const char* ctor : {"ffi.Map", "ffi.Dict"}) {
    Any map = Make(ctor, {1, 10, 2, 20});
    EXPECT_EQ(ffi_host::MapSize(map.as_obj()), 2) << ctor;
    EXPECT_EQ(ffi_host::MapGet(map.as_obj(), Any::Int(2))->as_int(), 20) << ctor;
    EXPECT_FALSE(ffi_host::MapGet(map.as_obj(), Any::Int(3)).has_value()) << ctor;
    std::vector<int64_t> values;
    // Multiplying key by value checks that the pairs stay matched: 1 * 10 and 2 * 20.
    for (const auto& [k, v] : ffi_host::MapItems(map.as_obj())) values.push_back(k.as_int() * v.as_int());
    EXPECT_EQ(values, (std::vector<int64_t>{10, 40})) << ctor;
  }
}
// step; this is where chain relocation and erase are exercised hardest.
TEST(ContainerMap, RandomDictOperationsKeepLayoutValid) {
  struct Case {
    unsigned seed;
    int steps;
    int64_t key_range;
    int erase_percent;
  };
  // The mixes differ on purpose in effect: few keys with many erases reuse the same slots, while
  // 400 keys with few erases make the table grow. Fixed seeds make a failure repeatable.
  for (const Case& c : {Case{1, 1500, 48, 30}, Case{2, 1500, 400, 10}, Case{3, 1500, 24, 50}}) {
    SCOPED_TRACE(c.seed);
    std::mt19937 rng(c.seed);
    Any dict = CallGlobal("ffi.Dict", {});
    std::vector<std::pair<int64_t, int64_t>> model;  // insertion order
    for (int step = 0; step < c.steps; ++step) {
      int64_t key = static_cast<int64_t>(rng() % c.key_range);
      auto found = std::find_if(model.begin(), model.end(), [&](auto& kv) { return kv.first == key; });
      // The key is drawn whether or not it is present, so erases of absent keys are covered too
      // and must change nothing.
      if (static_cast<int>(rng() % 100) < c.erase_percent) {
        CallGlobal("ffi.DictErase", {dict, Any::Int(key)});
        if (found != model.end()) model.erase(found);
      } else {
        // Read before the set, because the position of an overwritten key depends on the layout it
        // was found in.
        bool dense = !RawMap(dict).small();
        // The step number is a value not used before in this run, so a stale value left by a lost
        // write is noticed.
        DictSet(dict, Any::Int(key), Any::Int(step));
        if (found == model.end()) {
          model.emplace_back(key, step);
        } else if (dense) {
          // Mirrors the dense rule: an overwritten key leaves its place and goes to the end.
          model.erase(found);
          model.emplace_back(key, step);
        } else {
          found->second = step;
        }
      }
      RawMap raw(dict);
      ASSERT_EQ(raw.size(), model.size()) << "step " << step;
      std::vector<std::pair<int64_t, int64_t>> actual;
      for (const auto& [k, v] : raw.Entries()) actual.emplace_back(k.v_int64, v.v_int64);
      ASSERT_EQ(actual, model) << "step " << step;
      if (!raw.small()) {
        raw.CheckDenseInvariants(IntCellHash);
        // The invariant check cannot end this test by itself, so its failures are picked up here.
        // Stopping at the first bad step names the operation that broke the layout.
        if (::testing::Test::HasFailure()) FAIL() << "step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace containers_test
