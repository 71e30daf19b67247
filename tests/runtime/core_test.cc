// Errors, functions and the global registry, the type registry, attribute
// columns, value cells and big integers of the stand-in runtime.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tvm_ffi_rt/c_api.h"
#include "tvm_ffi_rt/host.h"

namespace core_test {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

// The result borrows the view's bytes and copies nothing, so the text has to outlive every use of
// the array. The callers here pass literals or views of them.
TVMFFIByteArray BA(std::string_view s) { return {s.data(), s.size()}; }

const TVMFFIErrorCell& Cell(TVMFFIObject* err) {
  // An object's own data starts 24 bytes in, right behind the common header: an 8-byte reference
  // count, the 4-byte type index with its padding, and the deleter pointer.
  return *reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<char*>(err) + 24);
}

std::string Str(const TVMFFIByteArray& a) { return std::string(a.data, a.size); }

// The strong count sits in the low 32 bits and the weak count in the high 32, so the narrowing
// cast drops the weak part. A fresh object holds (1 << 32) + 1 and gives 1 here.
uint32_t Strong(TVMFFIObject* o) { return static_cast<uint32_t>(o->combined_ref_count); }

// ------------------------------------------------------------------ errors

TEST(Errors, RaisedInCalleeIsFetchedWithItsCause) {
  ffi_host::RegisterGlobal("test.core.failing", [](Args) -> Any {
    TVMFFIByteArray kind = BA("IndexError"), msg = BA("inner failure"), bt = BA("");
    TVMFFIObjectHandle cause = nullptr;
    ffi_host::Check(TVMFFIErrorCreate(&kind, &msg, &bt, &cause));
    TVMFFIByteArray kind2 = BA("ValueError"), msg2 = BA("outer failure"), bt2 = BA("  frame\n");
    TVMFFIObjectHandle outer = nullptr;
    // The cause goes from one reference to two here, and the release below brings it back to one.
    // That one belongs to the outer error, which is why the caller later finds a strong count of 1
    // on it.
    ffi_host::Check(
        TVMFFIErrorCreateWithCauseAndExtraContext(&kind2, &msg2, &bt2, cause, nullptr, &outer));
    TVMFFIObjectDecRef(cause);  // the outer error keeps its own reference
    throw Error(static_cast<TVMFFIObject*>(outer));
  });
  ObjPtr f = ffi_host::GetGlobal("test.core.failing");
  ASSERT_TRUE(f);
  TVMFFIAny result{};
  // The exception thrown in the callee does not cross the C call. It comes back as -1, with the
  // error left in the raised slot and the result still None.
  EXPECT_EQ(TVMFFIFunctionCall(f.get(), nullptr, 0, &result), -1);
  EXPECT_EQ(result.type_index, kTVMFFINone);
  TVMFFIObjectHandle raw = nullptr;
  TVMFFIErrorMoveFromRaised(&raw);
  ASSERT_NE(raw, nullptr);
  // The move handed over the slot's reference, so it is adopted. Borrowing would add a second
  // reference that nobody releases.
  ObjPtr err = ObjPtr::Adopt(static_cast<TVMFFIObject*>(raw));
  EXPECT_EQ(err.type_index(), kTVMFFIError);
  EXPECT_EQ(Str(Cell(err.get()).kind), "ValueError");
  EXPECT_EQ(Str(Cell(err.get()).message), "outer failure");
  EXPECT_EQ(Str(Cell(err.get()).backtrace), "  frame\n");
  auto* cause = static_cast<TVMFFIObject*>(Cell(err.get()).cause_chain);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(Str(Cell(cause).kind), "IndexError");
  EXPECT_EQ(Str(Cell(cause).message), "inner failure");
  EXPECT_EQ(Strong(cause), 1u);

  // The slot is empty once moved.
  TVMFFIErrorMoveFromRaised(&raw);
  EXPECT_EQ(raw, nullptr);
}

TEST(Errors, SetRaisedKeepsTheCallersReference) {
  TVMFFIErrorSetRaisedFromCStr("KeyError", "k");
  TVMFFIObjectHandle raw = nullptr;
  TVMFFIErrorMoveFromRaised(&raw);
  auto* err = static_cast<TVMFFIObject*>(raw);
  EXPECT_EQ(Strong(err), 1u);
  // Setting an error shares it with the slot: the count goes from 1 (ours) to 2 (ours and the
  // slot's), then back to 1 when the slot is cleared. The last release below is for our own
  // reference.
  TVMFFIErrorSetRaised(err);
  EXPECT_EQ(Strong(err), 2u);
  TVMFFIErrorSetRaised(nullptr);  // clears and releases the slot's reference
  EXPECT_EQ(Strong(err), 1u);
  TVMFFIObjectDecRef(err);
}

TEST(Errors, MessagePartsAndBacktraceUpdates) {
  const char* parts[] = {"a", nullptr, "b", "c"};
  // The count covers the null entry too. Null parts are skipped, so the four entries join to
  // "abc".
  TVMFFIErrorSetRaisedFromCStrParts("RuntimeError", parts, 4);
  TVMFFIObjectHandle raw = nullptr;
  TVMFFIErrorMoveFromRaised(&raw);
  ObjPtr err = ObjPtr::Adopt(static_cast<TVMFFIObject*>(raw));
  EXPECT_EQ(Str(Cell(err.get()).message), "abc");
  TVMFFIByteArray one = BA("  one\n"), two = BA("  two\n");
  // Replace drops the text stored so far and Append adds behind it. The order of calls therefore
  // gives first "  one\n", then "  one\n  two\n", and after the second Replace only "  two\n".
  Cell(err.get()).update_backtrace(err.get(), &one, kTVMFFIBacktraceUpdateModeReplace);
  Cell(err.get()).update_backtrace(err.get(), &two, kTVMFFIBacktraceUpdateModeAppend);
  EXPECT_EQ(Str(Cell(err.get()).backtrace), "  one\n  two\n");
  Cell(err.get()).update_backtrace(err.get(), &two, kTVMFFIBacktraceUpdateModeReplace);
  EXPECT_EQ(Str(Cell(err.get()).backtrace), "  two\n");
  // The byte just past the stated size is a terminator, so the backtrace can also be read as a C
  // string, even after updates have changed its length.
  EXPECT_EQ(Cell(err.get()).backtrace.data[Cell(err.get()).backtrace.size], '\0');
}

// ------------------------------------------------------------------ functions

int AddOne(void* self, const TVMFFIAny* args, int32_t n, TVMFFIAny* result) {
  *static_cast<int*>(self) += 1;
  result->type_index = kTVMFFIInt;
  result->v_int64 = args[0].v_int64 + 1;
  return 0;
}
// Adds 100 where a call adds 1, so a single counter tells calls and deletions apart: one call and
// one deletion make 101.
void CountDelete(void* self) { *static_cast<int*>(self) += 100; }

TEST(Functions, SelfAndDeleterAreHonoured) {
  int calls = 0;
  TVMFFIObjectHandle f = nullptr;
  ASSERT_EQ(TVMFFIFunctionCreate(&calls, &AddOne, &CountDelete, &f), 0);
  auto* cell = reinterpret_cast<TVMFFIFunctionCell*>(static_cast<char*>(f) + 24);
  // A function made from a plain C callback has no C++ entry point, so callers have to go through
  // the C calling convention.
  EXPECT_EQ(cell->cpp_call, nullptr);
  TVMFFIAny arg{};
  arg.type_index = kTVMFFIInt;
  arg.v_int64 = 41;
  TVMFFIAny result{};
  ASSERT_EQ(TVMFFIFunctionCall(f, &arg, 1, &result), 0);
  EXPECT_EQ(result.v_int64, 42);
  EXPECT_EQ(calls, 1);
  // This is the last reference, so releasing it runs the deleter on the self pointer. The counter
  // is a local of this test and must still be alive at this point.
  TVMFFIObjectDecRef(f);
  EXPECT_EQ(calls, 101);
}

std::vector<std::string> GlobalNames() {
  // The functor answers two questions by its argument: -1 gives the number of names, and an index
  // from 0 up gives the name at that place.
  Any functor = ffi_host::CallGlobal("ffi.FunctionListGlobalNamesFunctor", {});
  int64_t n = ffi_host::Call(functor.as_obj(), {Any::Int(-1)}).as_int();
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) {
    // The string is built while the returned value is still alive within the same statement, so
    // the list owns its text and does not depend on the temporary.
    names.emplace_back(ffi_host::Call(functor.as_obj(), {Any::Int(i)}).as_str());
  }
  return names;
}

TEST(Functions, GlobalRegistryOverrideListAndRemove) {
  // Makes a function that returns a fixed number. The number is captured by value because the
  // registered function outlives this call.
  auto constant = [](int64_t v) { return [v](Args) { return Any::Int(v); }; };
  ffi_host::RegisterGlobal("test.core.first", constant(1));
  ffi_host::RegisterGlobal("test.core.second", constant(2));
  try {
    ffi_host::RegisterGlobal("test.core.first", constant(3));
    FAIL() << "duplicate registration accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_NE(e.message().find("already registered"), std::string::npos);
  }
  // The refused registration left the old entry in place, so the name still answers 1 and not 3.
  EXPECT_EQ(ffi_host::CallGlobal("test.core.first", {}).as_int(), 1);
  ffi_host::RegisterGlobal("test.core.first", constant(3), /*allow_override=*/true);
  EXPECT_EQ(ffi_host::CallGlobal("test.core.first", {}).as_int(), 3);
  // The list follows registration order. It was first, second; the override takes the first name
  // out and adds it again, which gives second, first at the tail.
  std::vector<std::string> names = GlobalNames();
  EXPECT_EQ(names.back(), "test.core.first");  // an override moves the name to the end
  EXPECT_EQ(names[names.size() - 2], "test.core.second");

  // The result says whether there was an entry to remove, so the repeated call answers false and
  // raises nothing.
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.FunctionRemoveGlobal", {Any::Str("test.core.first")}).as_bool());
  EXPECT_FALSE(ffi_host::CallGlobal("ffi.FunctionRemoveGlobal", {Any::Str("test.core.first")}).as_bool());
  EXPECT_FALSE(ffi_host::GetGlobal("test.core.first"));
}

TEST(Functions, FaultSwitchMakesANamedGlobalFail) {
  ffi_host::RegisterGlobal("test.core.healthy", [](Args) { return Any::Int(7); });
  ffi_host::CallGlobal("ffi.testing.SetGlobalFault",
                       {Any::Str("test.core.healthy"), Any::Str("ValueError"), Any::Str("switched off")});
  try {
    ffi_host::CallGlobal("test.core.healthy", {});
    FAIL() << "fault not raised";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "ValueError: switched off");
  }
  // A borrowed lookup of a switched-off global stays callable: the registry
  // holds the failing function as it holds a registered one.
  TVMFFIObjectHandle borrowed = nullptr;
  ASSERT_EQ(TVMFFIEnvModLookupFromImports(nullptr, "test.core.healthy", &borrowed), 0);
  // The lookup gives no reference of its own. Borrow adds one, so the count is 2: the registry's
  // and this one. Adopting instead would release a reference that the registry still relies on.
  ObjPtr held = ObjPtr::Borrow(static_cast<TVMFFIObject*>(borrowed));
  EXPECT_EQ(held.use_count(), 2u);
  TVMFFIAny result{};
  // Calling through the C interface reports the fault as -1 and leaves the error in the raised
  // slot, from where ThrowRaised turns it into a C++ exception.
  EXPECT_EQ(TVMFFIFunctionCall(borrowed, nullptr, 0, &result), -1);
  try {
    ffi_host::ThrowRaised();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "ValueError: switched off");
  }
  // Clearing the fault brings the registered function back without registering it again, so the
  // name answers 7 as before.
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.testing.ClearGlobalFault", {Any::Str("test.core.healthy")}).as_bool());
  EXPECT_EQ(ffi_host::CallGlobal("test.core.healthy", {}).as_int(), 7);
}

// ------------------------------------------------------------------ types

int32_t Alloc(std::string_view key, int32_t parent, int32_t child_slots = 0, int32_t overflow = 1) {
  TVMFFIByteArray k = BA(key);
  // The -1 asks for a dynamic index instead of a fixed one. The depth is passed as 0 for every
  // type because the registry works it out from the parent, as the depths of 1 to 3 checked below
  // show.
  return TVMFFITypeGetOrAllocIndex(&k, -1, 0, child_slots, overflow, parent);
}

TEST(TypeRegistry, AncestorsDepthsAndChildSlots) {
  // Two slots are reserved right behind the base and handed out in order of allocation, so Mid
  // gets base + 1 and Mid2 gets base + 2. Allocating Over before either of them would shift these
  // numbers.
  int32_t base = Alloc("test.core.Base", kTVMFFIObject, /*child_slots=*/2);
  int32_t mid = Alloc("test.core.Mid", base);
  int32_t mid2 = Alloc("test.core.Mid2", base);
  // Mid reserves no slots, so Leaf depends on the default that lets children overflow. Its index
  // is only known to be larger than its parent's.
  int32_t leaf = Alloc("test.core.Leaf", mid);
  int32_t over = Alloc("test.core.Over", base);  // the two reserved slots are used up

  EXPECT_GE(base, kTVMFFIDynObjectBegin);
  EXPECT_EQ(mid, base + 1);
  EXPECT_EQ(mid2, base + 2);
  EXPECT_GT(over, mid2);
  for (int32_t derived : {mid, mid2, leaf, over}) EXPECT_GT(derived, base);
  EXPECT_GT(leaf, mid);

  struct Case {
    int32_t index;
    int32_t depth;
    // Ordered from the root down, so the entry at position d is the ancestor of depth d, and the
    // list is as long as the type's own depth. Leaf has depth 3: Object, Base, Mid.
    std::vector<int32_t> ancestors;
  };
  for (const Case& c : std::vector<Case>{{base, 1, {kTVMFFIObject}},
                                         {mid, 2, {kTVMFFIObject, base}},
                                         {leaf, 3, {kTVMFFIObject, base, mid}},
                                         {kTVMFFIArray, 1, {kTVMFFIObject}},
                                         {kTVMFFIObject, 0, {}}}) {
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(c.index);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type_depth, c.depth) << c.index;
    for (size_t d = 0; d < c.ancestors.size(); ++d) {
      EXPECT_EQ(info->type_ancestors[d]->type_index, c.ancestors[d]) << c.index << " depth " << d;
    }
  }
  // Leaf reaches Base through Mid, while Mid2 is only a sibling of Mid. Sharing a parent, or
  // having a neighbouring index, does not make one an instance of the other.
  EXPECT_TRUE(ffi_host::IsInstance(leaf, base));
  EXPECT_FALSE(ffi_host::IsInstance(mid2, mid));

  // Lookups: an existing key keeps its index, a query-only call of an
  // unknown key answers -2, unknown indices have no type information.
  EXPECT_EQ(Alloc("test.core.Mid", kTVMFFIObject), mid);
  EXPECT_EQ(Alloc("test.core.Nowhere", -2), -2);
  EXPECT_EQ(TVMFFIGetTypeInfo(13), nullptr);
  EXPECT_EQ(TVMFFIGetTypeInfo(63), nullptr);
  EXPECT_EQ(ffi_host::TypeIndexOf("ffi.VisitInterrupt"), kTVMFFIVisitInterrupt);
}

// Indices far past the first dynamic ones (a kind reserving many child
// slots pushes the next kinds there) are found like the first ones, and
// the unused indices between them have no type information.
TEST(TypeRegistry, IndicesFarPastTheFirst) {
  // With 5000 reserved slots the next unrelated type must start beyond wide + 5000, while the
  // child allocated last still goes into the reserved range, since overflow is off.
  int32_t wide = Alloc("test.core.Wide", kTVMFFIObject, /*child_slots=*/5000, /*overflow=*/0);
  int32_t after = Alloc("test.core.AfterWide", kTVMFFIObject);
  int32_t child = Alloc("test.core.WideChild", wide);
  ASSERT_GT(after, wide + 5000);
  for (auto [index, key] : {std::pair{wide, "test.core.Wide"}, std::pair{after, "test.core.AfterWide"},
                            std::pair{child, "test.core.WideChild"}}) {
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(index);
    ASSERT_NE(info, nullptr) << key;
    // The key is compared by content, then looked up again by name, so both directions of the
    // mapping have to agree for each index.
    EXPECT_EQ(std::string_view(info->type_key.data, info->type_key.size), key);
    EXPECT_EQ(ffi_host::TypeIndexOf(key), index);
  }
  // This index is reserved for children of the wide type but was given to none. The next two lie
  // past the last allocated index and below zero; they also answer null, not an error.
  EXPECT_EQ(TVMFFIGetTypeInfo(wide + 4000), nullptr);
  EXPECT_EQ(TVMFFIGetTypeInfo(after + 100000), nullptr);
  EXPECT_EQ(TVMFFIGetTypeInfo(-1), nullptr);
}

TEST(TypeRegistry, UnknownAndHiddenKeys) {
  TVMFFIByteArray k = BA("test.core.Missing");
  int32_t out = 0;
  // A failed lookup by key returns -1 and raises an error, unlike the lookup by index, which just
  // answers null.
  EXPECT_EQ(TVMFFITypeKeyToIndex(&k, &out), -1);
  TVMFFIObjectHandle raw = nullptr;
  TVMFFIErrorMoveFromRaised(&raw);
  Error err(static_cast<TVMFFIObject*>(raw));
  EXPECT_EQ(err.text(), "InternalError: Cannot find type `test.core.Missing`");

  int32_t hidden = Alloc("test.core.Hidden", kTVMFFIObject);
  ffi_host::CallGlobal("ffi.testing.HideTypeKey", {Any::Str("test.core.Hidden"), Any::Bool(true)});
  k = BA("test.core.Hidden");
  EXPECT_EQ(TVMFFITypeKeyToIndex(&k, &out), -1);
  // The expected error is taken out of the slot and released, so it neither stays raised for later
  // calls nor leaks.
  TVMFFIErrorMoveFromRaised(&raw);
  TVMFFIObjectDecRef(raw);
  EXPECT_NE(TVMFFIGetTypeInfo(hidden), nullptr);  // objects already made stay readable
  // Hiding affects only the lookup by key. Once shown again, the key leads to the same index as
  // before, and other tests see the registry unchanged.
  ffi_host::CallGlobal("ffi.testing.HideTypeKey", {Any::Str("test.core.Hidden"), Any::Bool(false)});
  EXPECT_EQ(TVMFFITypeKeyToIndex(&k, &out), 0);
  EXPECT_EQ(out, hidden);
}

TEST(TypeRegistry, AttributeColumns) {
  TVMFFIByteArray name = BA("test.core.attr");
  EXPECT_EQ(TVMFFIGetTypeAttrColumn(&name), nullptr);
  TVMFFIAny none{};
  ASSERT_EQ(TVMFFITypeRegisterAttr(0, &name, &none), 0);  // only creates the column
  const TVMFFITypeAttrColumn* col = TVMFFIGetTypeAttrColumn(&name);
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(col->size, 0);

  // The length matters: text of up to seven bytes is stored inside the cell, with no object to
  // count. This one becomes a heap string, so its reference count can be checked below.
  Any value = Any::Str("a value longer than seven bytes");
  ASSERT_EQ(TVMFFITypeRegisterAttr(kTVMFFIArray, &name, &value.raw()), 0);
  EXPECT_EQ(TVMFFIGetTypeAttrColumn(&name), col);  // the column pointer is stable
  EXPECT_EQ(col->begin_index, 0);
  // The column has grown to cover the array's index. The size must be checked first because the
  // entries read below are plain array accesses.
  ASSERT_GT(col->size, kTVMFFIArray);
  EXPECT_EQ(col->data[kTVMFFIShape].type_index, kTVMFFINone);  // padding
  EXPECT_EQ(ffi_host::CellString(col->data[kTVMFFIArray]), "a value longer than seven bytes");
  // The column owns its copy.
  EXPECT_EQ(Strong(value.raw().v_obj), 2u);

  // A type can hold only one value per column, so a second registration is refused even though the
  // value is the same.
  EXPECT_EQ(TVMFFITypeRegisterAttr(kTVMFFIArray, &name, &value.raw()), -1);
  TVMFFIObjectHandle raw = nullptr;
  TVMFFIErrorMoveFromRaised(&raw);
  EXPECT_EQ(Error(static_cast<TVMFFIObject*>(raw)).kind(), "RuntimeError");

  // These two columns exist although nothing in this test created them.
  for (const char* always : {"__any_hash__", "__any_equal__"}) {
    TVMFFIByteArray n = BA(always);
    EXPECT_NE(TVMFFIGetTypeAttrColumn(&n), nullptr) << always;
  }
}

// A small reflected type: an int64 field and an Any field with a default.
struct Pair {
  // The header must stay the first member: the casts between object pointers and Pair pointers
  // assume that both have the same address.
  TVMFFIObject header;
  int64_t first;
  TVMFFIAny second;
};

int GetI64(void* field, TVMFFIAny* out) {
  *out = TVMFFIAny{};
  out->type_index = kTVMFFIInt;
  out->v_int64 = *static_cast<int64_t*>(field);
  return 0;
}
int SetI64(void* field, const TVMFFIAny* v) {
  // A bool is accepted because its value sits in the same 64-bit member as an int. For any other
  // kind the error is raised and the field keeps its old value.
  if (v->type_index != kTVMFFIInt && v->type_index != kTVMFFIBool) {
    TVMFFIErrorSetRaisedFromCStr("TypeError", "expected an int");
    return -1;
  }
  *static_cast<int64_t*>(field) = v->v_int64;
  return 0;
}
int GetAny(void* field, TVMFFIAny* out) {
  // The copy put into out is an owned one with its own reference, so it stays valid when the field
  // is changed or the object dies.
  return TVMFFIAnyViewToOwnedAny(static_cast<TVMFFIAny*>(field), out);
}
int SetAny(void* field, const TVMFFIAny* v) {
  TVMFFIAny owned{};
  // The new value is taken before the old one is released. If both are the same object with one
  // reference, the count goes 1, 2, 1; the other order would destroy it first. A failed conversion
  // leaves the field as it was.
  if (TVMFFIAnyViewToOwnedAny(v, &owned) != 0) return -1;
  auto* slot = static_cast<TVMFFIAny*>(field);
  // Kinds from this index up hold a counted object pointer. Lower kinds, such as None or int, keep
  // their value in the cell and have nothing to release.
  if (slot->type_index >= kTVMFFIStaticObjectBegin) TVMFFIObjectDecRef(slot->v_obj);
  *slot = owned;
  return 0;
}
void DeletePair(void* self, int flags) {
  auto* p = static_cast<Pair*>(self);
  // The two flag bits separate the stages of an object's end. Bit 1 releases what the object
  // refers to, when the strong references are gone; bit 2 frees the memory, which weak references
  // can delay.
  if ((flags & 1) && p->second.type_index >= kTVMFFIStaticObjectBegin) {
    TVMFFIObjectDecRef(p->second.v_obj);
  }
  if (flags & 2) delete p;
}
// The creator of a test type T (its header first), as the metadata names it.
template <class T, int32_t (*kIndex)(), void (*kDelete)(void*, int)>
int CreateObject(TVMFFIObjectHandle* out) {
  // The braces zero all fields, so cells start as None and pointers as null. The setters release
  // the old value of a field and would otherwise act on garbage.
  auto* p = new T{};
  // One strong reference for the caller in the low half, and one weak reference in the high half
  // that all strong references hold together.
  p->header.combined_ref_count = (uint64_t{1} << 32) + 1;
  // The index is asked for when an object is made, not when the template is named. This lets an
  // index function pass this creator along inside its own static initializer without entering it
  // again.
  p->header.type_index = kIndex();
  p->header.deleter = kDelete;
  *out = p;
  return 0;
}

TVMFFIFieldInfo FieldInfo(std::string_view name, int64_t size, int64_t offset, TVMFFIFieldGetter getter,
                          TVMFFIFieldSetter setter, int32_t static_type_index) {
  // Everything not set below stays zero, so a field has no flags and no default unless the caller
  // adds them, as is done for the second field of Pair.
  TVMFFIFieldInfo f{};
  f.name = BA(name);
  f.size = size;
  f.alignment = 8;
  f.offset = offset;
  f.getter = getter;
  f.setter = reinterpret_cast<void*>(setter);
  f.field_static_type_index = static_type_index;
  return f;
}

int32_t PairIndex() {
  // The static initializer registers the type once, on the first call, and later calls only return
  // the saved index. The index has to be allocated first because the fields and the metadata are
  // attached to it.
  static int32_t index = [] {
    int32_t i = Alloc("test.core.Pair", kTVMFFIObject);
    TVMFFIFieldInfo first = FieldInfo("first", 8, offsetof(Pair, first), &GetI64, &SetI64, kTVMFFIInt);
    TVMFFITypeRegisterField(i, &first);
    TVMFFIFieldInfo second = FieldInfo("second", 16, offsetof(Pair, second), &GetAny, &SetAny, kTVMFFIAny);
    // The flag is what makes the default count. A field without it has to be given by the caller,
    // which is why leaving out "first" is an error while leaving out "second" gives 9.
    second.flags = kTVMFFIFieldFlagBitMaskHasDefault;
    second.default_value_or_factory.type_index = kTVMFFIInt;
    second.default_value_or_factory.v_int64 = 9;
    TVMFFITypeRegisterField(i, &second);
    TVMFFITypeMetadata meta{{nullptr, 0}, &CreateObject<Pair, &PairIndex, &DeletePair>, sizeof(Pair),
                            kTVMFFISEqHashKindTreeNode};
    TVMFFITypeRegisterMetadata(i, &meta);
    return i;
  }();
  return index;
}

TEST(Reflection, MakeObjectFromPackedArgs) {
  // Called for its effect: the type must be registered before it can be found by its key below.
  PairIndex();
  // The arguments are the type key followed by pairs of field name and value. Only "first" is
  // given here, so "second" takes its default.
  Any made = ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs",
                                  {Any::Str("test.core.Pair"), Any::Str("first"), Any::Int(5)});
  auto* p = reinterpret_cast<Pair*>(made.as_obj());
  EXPECT_EQ(p->first, 5);
  EXPECT_EQ(p->second.type_index, kTVMFFIInt);
  EXPECT_EQ(p->second.v_int64, 9);  // default

  struct Case {
    std::vector<Any> args;
    std::string error;
  };
  // In order: a required field is missing, a name has no value after it, and the setter itself
  // refuses the value. The last shows that an error raised in a setter reaches the caller
  // unchanged.
  std::vector<Case> cases = {
      {{Any::Str("test.core.Pair")}, "TypeError: Required field `first` not set in type `test.core.Pair`"},
      {{Any::Str("test.core.Pair"), Any::Str("first")}, "InternalError"},
      {{Any::Str("test.core.Pair"), Any::Str("first"), Any::Str("x")}, "TypeError: expected an int"},
  };
  for (const Case& c : cases) {
    try {
      ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(c.args));
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const Error& e) {
      // Only the start of the text is compared, so a case may give just the error kind, as
      // "InternalError" does.
      EXPECT_EQ(e.text().substr(0, c.error.size()), c.error);
    }
  }

  Any getter = ffi_host::CallGlobal("ffi.MakeFieldGetter", {Any::Str("test.core.Pair"), Any::Str("second")});
  Any setter = ffi_host::CallGlobal("ffi.MakeFieldSetter", {Any::Str("test.core.Pair"), Any::Str("second")});
  // Replaces the inline default 9 with a string too long for the cell, so the getter has to return
  // a counted object.
  ffi_host::Call(setter.as_obj(), {made, Any::Str("twelve bytes")});
  EXPECT_EQ(ffi_host::Call(getter.as_obj(), {made}).as_str(), "twelve bytes");
}

// A type whose setter stores any object into a field that its static type
// index declares an array, as a host that checks nothing might register.
struct LaxBox {
  TVMFFIObject header;
  // Holds one reference to the stored object, or null when there is none.
  TVMFFIObject* items;
};
int GetLaxItems(void* field, TVMFFIAny* out) {
  *out = TVMFFIAny{};
  // An empty field is reported as None. Otherwise the caller receives a reference of its own.
  if (TVMFFIObject* obj = *static_cast<TVMFFIObject**>(field)) {
    TVMFFIObjectIncRef(obj);
    out->type_index = obj->type_index;
    out->v_obj = obj;
  }
  return 0;
}
int SetLaxItems(void* field, const TVMFFIAny* v) {
  // Any value that is not a counted object is stored as null without complaint. A None passed in
  // therefore reads back as None, which is what the refusal message names.
  TVMFFIObject* obj = v->type_index >= kTVMFFIStaticObjectBegin ? v->v_obj : nullptr;
  if (obj != nullptr) TVMFFIObjectIncRef(obj);
  TVMFFIObject* old = std::exchange(*static_cast<TVMFFIObject**>(field), obj);
  if (old != nullptr) TVMFFIObjectDecRef(old);
  return 0;
}
void DeleteLaxBox(void* self, int flags) {
  auto* box = static_cast<LaxBox*>(self);
  if ((flags & 1) && box->items != nullptr) TVMFFIObjectDecRef(box->items);
  if (flags & 2) delete box;
}
int32_t LaxBoxIndex() {
  static int32_t index = [] {
    int32_t i = Alloc("test.core.LaxBox", kTVMFFIObject);
    // The declared kind is array although the setter takes any object. This mismatch is what the
    // later check has to catch.
    TVMFFIFieldInfo items = FieldInfo("items", 8, offsetof(LaxBox, items), &GetLaxItems, &SetLaxItems, kTVMFFIArray);
    TVMFFITypeRegisterField(i, &items);
    TVMFFITypeMetadata meta{{nullptr, 0}, &CreateObject<LaxBox, &LaxBoxIndex, &DeleteLaxBox>, sizeof(LaxBox),
                            kTVMFFISEqHashKindTreeNode};
    TVMFFITypeRegisterMetadata(i, &meta);
    return i;
  }();
  return index;
}

// What a setter stored is checked against the field's static type index, so
// a node is never made with a value of another kind there, whatever the
// setter let through.
TEST(Reflection, ValuesThatTheStaticTypeCannotHoldAreRefused) {
  LaxBoxIndex();
  const std::string refused =
      "TypeError: Field `items` of `test.core.LaxBox` expects `ffi.Array` but got `ffi.String`";
  auto make = [](Any items) {
    return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs",
                                {Any::Str("test.core.LaxBox"), Any::Str("items"), items});
  };
  // Builds a graph of two nodes: the given item is node 0 and the box is node 1. The box's "items"
  // value 0 refers to the first node, and the root index 1 selects the box as the result.
  auto load = [](std::string_view item) {
    return ffi_host::CallGlobal(
        "ffi.FromJSONGraphString",
        {Any::Str(R"({"root_index":1,"nodes":[)" + std::string(item) +
                  R"(,{"type":"test.core.LaxBox","data":{"items":0}}]})")});
  };
  struct Case {
    const char* what;
    std::function<Any()> body;
    // The full text expected, or an empty string when the value must be accepted.
    std::string error;
  };
  const Case cases[] = {
      {"made from a string", [&] { return make(Any::Str("a longer string")); }, refused},
      {"made from none", [&] { return make(Any()); },
       "TypeError: Field `items` of `test.core.LaxBox` expects `ffi.Array` but got `None`"},
      {"read with a string", [&] { return load(R"({"type":"ffi.String","data":"x"})"); }, refused},
      {"made from an array", [&] { return make(Any::Object(ffi_host::MakeArray({}))); }, ""},
      {"read with an array", [&] { return load(R"({"type":"ffi.Array","data":[]})"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    try {
      Any box = c.body();
      // Reached only if nothing was thrown. The error then stays empty, which matches the accepted
      // cases and fails the refused ones.
      EXPECT_EQ(reinterpret_cast<LaxBox*>(box.as_obj())->items->type_index, kTVMFFIArray);
    } catch (const Error& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.error);
  }
}

// ------------------------------------------------------------------ values

// A heap String made outside the runtime, as a foreign library would.
struct ForeignStr {
  TVMFFIObject header;
  // The data pointer and the size directly follow the header, where the runtime expects them in a
  // heap string.
  const char* data;
  size_t size;
  char content[8];
};
void DeleteForeign(void* self, int flags) {
  // The text lies inside the object itself, so there is nothing to release at the first stage and
  // only the memory is freed.
  if (flags & 2) delete static_cast<ForeignStr*>(self);
}

TEST(Values, SmallAndHeapStringsAreTheSameValue) {
  auto* heap = new ForeignStr{};
  heap->header.combined_ref_count = (uint64_t{1} << 32) + 1;
  heap->header.type_index = kTVMFFIStr;
  heap->header.deleter = &DeleteForeign;
  // Four bytes are copied to include the terminator, while the size below counts only the three
  // characters.
  std::memcpy(heap->content, "abc", 4);
  heap->data = heap->content;
  heap->size = 3;
  Any heap_any = Any::Object(ObjPtr::Adopt(&heap->header));
  Any small = Any::Str("abc");
  EXPECT_EQ(small.type_index(), kTVMFFISmallStr);
  EXPECT_EQ(small.raw().small_str_len, 3u);
  // The characters are stored from the lowest byte up: 'a' is 0x61, 'b' is 0x62 and 'c' is 0x63,
  // which a little-endian machine reads as 0x636261. The unused bytes are zero.
  EXPECT_EQ(small.raw().v_uint64, 0x636261u);
  EXPECT_EQ(heap_any.as_str(), small.as_str());

  // Both forms find the same entry of an array by Any-equality.
  ObjPtr arr = ffi_host::MakeArray({heap_any});
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.ArrayContains", {Any::Object(arr), small}).as_bool());
}

TEST(Values, ViewToOwnedConversions) {
  // A raw C string becomes a small or heap String by length.
  struct Case {
    const char* text;
    int32_t kind;
  };
  // Seven bytes are the most a cell can hold inline, so the lengths 0 and 7 stay small and 8 moves
  // to the heap.
  for (const Case& c : {Case{"", kTVMFFISmallStr}, Case{"seven77", kTVMFFISmallStr},
                        Case{"eight888", kTVMFFIStr}}) {
    TVMFFIAny view{};
    view.type_index = kTVMFFIRawStr;
    view.v_c_str = c.text;
    Any owned = Any::FromView(view);
    EXPECT_EQ(owned.type_index(), c.kind) << c.text;
    EXPECT_EQ(owned.as_str(), c.text);
  }
  // An rvalue reference is stolen once.
  TVMFFIObject* obj = ffi_host::MakeArray({}).release();
  TVMFFIAny view{};
  view.type_index = kTVMFFIObjectRValueRef;
  // The view points to the variable, not to the object. That lets the conversion take the
  // reference and set the variable to null, so the count stays at 1.
  view.v_ptr = &obj;
  Any stolen = Any::FromView(view);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(stolen.type_index(), kTVMFFIArray);
  EXPECT_EQ(Strong(stolen.as_obj()), 1u);
  try {
    // The view still points to the variable, which is null by now, so a second conversion has
    // nothing to take and raises an error.
    Any::FromView(view);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "RuntimeError: RValueRef already moved");
  }
}

TEST(Values, BigIntegerContent) {
  struct Case {
    const char* text;
    std::vector<uint64_t> words;
  };
  // Words are in two's complement, lowest first, using as few as keep the sign. 2^63 sets the top
  // bit of one word and needs a zero word to stay positive, while -2^63 fits in one. -(2^64 + 1)
  // is -2 * 2^64 + (2^64 - 1), so its words are all ones and then ~1.
  for (const Case& c : std::vector<Case>{
           {"0", {0}},
           {"-1", {~uint64_t{0}}},
           {"9223372036854775807", {0x7fffffffffffffffULL}},
           {"9223372036854775808", {0x8000000000000000ULL, 0}},
           {"-9223372036854775808", {0x8000000000000000ULL}},
           {"18446744073709551616", {0, 1}},
           {"-18446744073709551617", {~uint64_t{0}, ~uint64_t{1}}},
       }) {
    Any big = ffi_host::CallGlobal("ffi.BigInt", {Any::Str(c.text)});
    const TVMFFIByteArray* content = TVMFFIBigIntGetContentByteArray(big.as_obj());
    ASSERT_NE(content, nullptr) << c.text;
    // The size is in bytes, eight for each word. It must match before the comparison below, which
    // reads that many bytes from the expected words.
    ASSERT_EQ(content->size, c.words.size() * 8) << c.text;
    EXPECT_EQ(std::memcmp(content->data, c.words.data(), content->size), 0) << c.text;
  }
  Any odd = ffi_host::CallGlobal("ffi.testing.BigIntFromRawBytes", {Any::Bytes(std::string(12, '\1'))});
  // Content built from raw bytes keeps its length, even though 12 is not a whole number of 8-byte
  // words.
  EXPECT_EQ(TVMFFIBigIntGetContentByteArray(odd.as_obj())->size, 12u);
  // An object of another kind has no such content, and the answer is null.
  EXPECT_EQ(TVMFFIBigIntGetContentByteArray(ffi_host::MakeArray({}).get()), nullptr);
}

}  // namespace
}  // namespace core_test
