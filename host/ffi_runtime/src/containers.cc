// Global functions over the containers: Array, List, Map, Dict and Shape.
#include <algorithm>
#include <functional>
#include <memory>

#include "containers.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

// Builds the global functions through which callers create, read and change containers, and hands
// them to the function registry. A call arrives as a span of borrowed cells: fixed-arity functions
// pass through Def, which checks the argument count, while the variadic constructors register
// directly. Readers insist on the exact container type, whereas mutators go through ContainerRef
// and so also take the sibling type as a fresh copy. Values to be stored or returned become owned
// cells first, so they hold their own references independent of the arguments. Tables of kinds let
// Array and List, and likewise Map and Dict, share one set of reader bodies.
constexpr int32_t kDeviceCPU = 1;

// ---------------------------------------------------------------- arguments
[[noreturn]] void MismatchedType(std::string_view fn, size_t i, std::string_view expected,
                                 const TVMFFIAny& got) {
  // The argument number is zero-based: a wrong first argument is reported as "argument #0".
  throw Error("TypeError", "Mismatched type on argument #" + std::to_string(i) +
                               " when calling: `" + std::string(fn) + "`. Expected `" +
                               std::string(expected) + "` but got `" + ffi_host::TypeName(got) +
                               "`");
}

// A parameter declared as the raw object of a final container type.
TVMFFIObject* ExactObject(Args args, size_t i, int32_t type_index, std::string_view fn) {
  if (args[i].type_index != type_index) {
    MismatchedType(fn, i, ffi_host::TypeName(type_index), args[i]);
  }
  return args[i].v_obj;
}

// A bool passes as an integer because its value is read from the same v_int64 field, so true
// counts as 1. A float is a TypeError and is not rounded.
int64_t IntArg(Args args, size_t i, std::string_view fn) {
  if (args[i].type_index != kTVMFFIInt && args[i].type_index != kTVMFFIBool) {
    MismatchedType(fn, i, "int", args[i]);
  }
  return args[i].v_int64;
}

// Each container reference type also accepts its sibling, as a converted copy.
struct ContainerSibling {
  int32_t type_index;
  int32_t sibling;
};
// Pairs are listed in both directions because the lookup matches on the wanted type first.
// Sequences and maps do not mix: a Map passed where a List is wanted finds no row and ends in a
// TypeError.
constexpr ContainerSibling kSiblings[] = {
    {kTVMFFIArray, kTVMFFIList},
    {kTVMFFIList, kTVMFFIArray},
    {kTVMFFIMap, kTVMFFIDict},
    {kTVMFFIDict, kTVMFFIMap},
};

// Expects `obj` to be the sibling of `type_index`, as ContainerRef has checked by then; there is
// no type check here. Both sequence types are read through the same TVMFFISeqCell, so one span
// over the source's cells serves either direction. The result is owned by the caller.
TVMFFIObject* ConvertedCopy(TVMFFIObject* obj, int32_t type_index) {
  if (type_index == kTVMFFIMap || type_index == kTVMFFIDict) return CopyMap(obj, type_index);
  const TVMFFISeqCell* cell = SeqCell(obj);
  std::span<const TVMFFIAny> items(static_cast<const TVMFFIAny*>(cell->data), cell->size);
  return type_index == kTVMFFIList ? NewList(items) : NewArray(items);
}

// With an exact match the result refers to the caller's own object, so a mutation through it is
// visible to the caller. With a sibling it is the sole handle on a new copy: ffi.ListAppend on an
// Array changes that copy, and the Array stays as it was.
ObjPtr ContainerRef(Args args, size_t i, int32_t type_index, std::string_view fn) {
  int32_t got = args[i].type_index;
  if (got == type_index) return ObjPtr::Borrow(args[i].v_obj);
  for (const ContainerSibling& row : kSiblings) {
    if (row.type_index == type_index && row.sibling == got) {
      return ObjPtr::Adopt(ConvertedCopy(args[i].v_obj, type_index));
    }
  }
  MismatchedType(fn, i, ffi_host::TypeName(type_index), args[i]);
}

// The caller evaluates the condition and this only builds the message, for example "List" with
// "pop index" gives "List pop index out of bound".
void CheckIndex(bool in_range, std::string_view kind, std::string_view what) {
  if (!in_range) {
    throw Error("IndexError", std::string(kind) + " " + std::string(what) + " out of bound");
  }
}

// Owned copies of packed arguments (raw strings become Strings).
std::vector<Any> OwnedArgs(Args args) {
  std::vector<Any> out;
  out.reserve(args.size());
  for (const TVMFFIAny& arg : args) out.push_back(Any::FromView(arg));
  return out;
}

// Views the owned values as plain cells without copying, which relies on Any holding nothing but
// its cell; the assertion stops the build if a member is added. The span borrows from `values`, so
// the vector must outlive it and must not be resized meanwhile.
std::span<const TVMFFIAny> Cells(const std::vector<Any>& values) {
  static_assert(sizeof(Any) == sizeof(TVMFFIAny));
  return {reinterpret_cast<const TVMFFIAny*>(values.data()), values.size()};
}

// A global with a fixed argument count; `body` gets the function's name for
// its own messages.
using TypedBody = std::function<Any(Args, std::string_view)>;
// Checking the count before the body runs is what lets bodies index `args` up to `arity - 1`
// without a test of their own. The lambda keeps its own copy of the name, since the registered
// function outlives this call, and the view passed to the body points at that copy.
void Def(const std::string& name, size_t arity, TypedBody body) {
  ffi_host::RegisterGlobal(name, [name, arity, body](Args args) {
    ffi_host::CheckArgCount(args, arity, name);
    return body(args, name);
  });
}

Any Object(TVMFFIObject* owned) { return Any::Object(ObjPtr::Adopt(owned)); }

// ---------------------------------------------------------------- sequences
struct SeqKind {
  const char* name;  // also the prefix of its functions
  const char* label;
  int32_t type_index;
  TVMFFIObject* (*make)(std::span<const TVMFFIAny>);
};
constexpr SeqKind kSeqKinds[] = {
    {"ffi.Array", "Array", kTVMFFIArray, &NewArray},
    {"ffi.List", "List", kTVMFFIList, &NewList},
};

// The span covers the live cells of the sequence, not copies. Inserting into or erasing from the
// list may leave it stale, so take it again after such a change.
std::span<TVMFFIAny> Items(TVMFFIObject* seq) {
  TVMFFISeqCell* cell = SeqCell(seq);
  return {static_cast<TVMFFIAny*>(cell->data), static_cast<size_t>(cell->size)};
}

// Names are formed from the prefix, so "ffi.Array" yields "ffi.ArrayGetItem", "ffi.ArraySize" and
// "ffi.ArrayContains". The lambdas capture the table row by value.
void RegisterSeqReaders(const SeqKind& k) {
  const std::string prefix = k.name;
  ffi_host::RegisterGlobal(prefix, [k](Args args) {
    // The temporary vector lives until the end of the full expression, so the cells stay valid
    // while `make` reads them.
    return Object(k.make(Cells(OwnedArgs(args))));
  });
  Def(prefix + "GetItem", 2, [k](Args args, std::string_view fn) {
    auto items = Items(ExactObject(args, 0, k.type_index, fn));
    int64_t i = IntArg(args, 1, fn);
    // Negative indexes do not count from the end: with 3 items, 0 to 2 pass and both -1 and 3
    // throw IndexError.
    CheckIndex(i >= 0 && i < static_cast<int64_t>(items.size()), k.label, "get index");
    return Any::FromView(items[i]);
  });
  Def(prefix + "Size", 1, [k](Args args, std::string_view fn) {
    return Any::Int(static_cast<int64_t>(Items(ExactObject(args, 0, k.type_index, fn)).size()));
  });
  Def(prefix + "Contains", 2, [k](Args args, std::string_view fn) {
    auto items = Items(ExactObject(args, 0, k.type_index, fn));
    // Converted once, before the linear scan, so that a raw string argument is compared as a
    // String.
    Any value = Any::FromView(args[1]);
    return Any::Bool(std::any_of(items.begin(), items.end(), [&](const TVMFFIAny& item) {
      return AnyEqual(item, value.raw());
    }));
  });
}

// In-place List mutation; an Array argument is accepted as a converted copy.
struct ListArg {
  ObjPtr list;
  TVMFFISeqCell* cell;
};
ListArg ListParam(Args args, size_t i, std::string_view fn) {
  ObjPtr list = ContainerRef(args, i, kTVMFFIList, fn);
  TVMFFISeqCell* cell = SeqCell(list.get());
  return {std::move(list), cell};
}

// The List argument #0 with a checked index (#1) into it; `end_ok` admits
// the one-past-the-end position.
struct ListIndex {
  ListArg l;
  int64_t i;
};
ListIndex ListAndIndex(Args args, std::string_view fn, std::string_view what, bool end_ok) {
  ListArg l = ListParam(args, 0, fn);
  int64_t i = IntArg(args, 1, fn);
  // For a list of 3, index 3 is accepted with `end_ok`, where inserting means appending, and
  // refused without it. The size is that of the list after any conversion.
  CheckIndex(i >= 0 && (end_ok ? i <= l.cell->size : i < l.cell->size), "List", what);
  return {std::move(l), i};
}

// The List argument #0 with a range [#1, #2), checked once every argument
// is converted.
struct ListRange {
  ListArg l;
  int64_t start;
  int64_t stop;
  // Empty ranges pass, even at the end: for size 3, [3, 3) and [1, 3) are valid, while [2, 4) and
  // [2, 1) throw. It is kept apart from ListAndRange so that a function with further arguments can
  // report their type errors before a range error.
  void Check(std::string_view what) const {
    CheckIndex(0 <= start && start <= stop && stop <= l.cell->size, "List", what);
  }
};
ListRange ListAndRange(Args args, std::string_view fn) {
  ListArg l = ListParam(args, 0, fn);
  int64_t start = IntArg(args, 1, fn), stop = IntArg(args, 2, fn);
  return {std::move(l), start, stop};
}

void RegisterListMutators() {
  Def("ffi.ListSetItem", 3, [](Args args, std::string_view fn) {
    auto [l, i] = ListAndIndex(args, fn, "set index", false);
    Any value = Any::FromView(args[2]);
    TVMFFIAny* slot = &static_cast<TVMFFIAny*>(l.cell->data)[i];
    // The old value's reference is dropped before the slot is overwritten, otherwise it would
    // leak. `value` already holds its own reference, so storing the object that the slot already
    // holds does not destroy it in between.
    ReleaseCell(slot);
    *slot = value.Release();
    return Any();
  });
  Def("ffi.ListAppend", 2, [](Args args, std::string_view fn) {
    ListArg l = ListParam(args, 0, fn);
    // Release passes the reference on to the list; the raw cell has no destructor, so nothing here
    // drops it a second time.
    TVMFFIAny value = Any::FromView(args[1]).Release();
    ListInsertCells(l.cell, l.cell->size, {&value, 1});
    return Any();
  });
  Def("ffi.ListInsert", 3, [](Args args, std::string_view fn) {
    auto [l, i] = ListAndIndex(args, fn, "insert index", true);
    TVMFFIAny value = Any::FromView(args[2]).Release();
    ListInsertCells(l.cell, i, {&value, 1});
    return Any();
  });
  Def("ffi.ListPop", 2, [](Args args, std::string_view fn) {
    auto [l, i] = ListAndIndex(args, fn, "pop index", false);
    // The value takes its own reference before the erase, which drops the one held by the list;
    // the slot cannot be read afterwards.
    Any removed = Any::FromView(static_cast<TVMFFIAny*>(l.cell->data)[i]);
    ListEraseCells(l.cell, i, i + 1);
    return removed;
  });
  Def("ffi.ListErase", 2, [](Args args, std::string_view fn) {
    auto [l, i] = ListAndIndex(args, fn, "erase index", false);
    ListEraseCells(l.cell, i, i + 1);
    return Any();
  });
  Def("ffi.ListEraseRange", 3, [](Args args, std::string_view fn) {
    ListRange r = ListAndRange(args, fn);
    r.Check("erase range");
    ListEraseCells(r.l.cell, r.start, r.stop);
    return Any();
  });
  Def("ffi.ListReplaceSlice", 4, [](Args args, std::string_view fn) {
    ListRange r = ListAndRange(args, fn);
    ListArg replacement = ListParam(args, 3, fn);
    // Checked before the copies below are made, because those are raw cells that would not be
    // released if this threw.
    r.Check("replace slice");
    // Copied first: the replacement may be the list itself.
    std::vector<TVMFFIAny> cells(replacement.cell->size);
    for (size_t i = 0; i < cells.size(); ++i) {
      CopyOwnedCell(static_cast<TVMFFIAny*>(replacement.cell->data)[i], &cells[i]);
    }
    // Erasing first leaves `start` as the insertion point. For [a, b, c, d] with range [1, 3) and
    // replacement [x], the erase gives [a, d] and the insert gives [a, x, d]; the lengths need not
    // match.
    ListEraseCells(r.l.cell, r.start, r.stop);
    ListInsertCells(r.l.cell, r.start, cells);
    return Any();
  });
  Def("ffi.ListReverse", 1, [](Args args, std::string_view fn) {
    ListArg l = ListParam(args, 0, fn);
    auto items = Items(l.list.get());
    // Swaps whole cells in place; each reference just changes position, so no counts need
    // adjusting.
    std::reverse(items.begin(), items.end());
    return Any();
  });
  Def("ffi.ListClear", 1, [](Args args, std::string_view fn) {
    ListArg l = ListParam(args, 0, fn);
    ListEraseCells(l.cell, 0, l.cell->size);
    return Any();
  });
}

// ---------------------------------------------------------------- maps
struct MapKind {
  const char* name;  // also the prefix of its functions
  const char* label;
  int32_t type_index;
};
constexpr MapKind kMapKinds[] = {
    {"ffi.Map", "Map", kTVMFFIMap},
    {"ffi.Dict", "Dict", kTVMFFIDict},
};

// Returns a function object that acts as a cursor: command 0 reads the key, 1 reads the value, and
// 2 advances and tells whether an entry is there. It starts on the first entry, so a caller reads
// before advancing. `keep` holds a reference to the map for as long as the functor lives, and the
// position sits behind a shared pointer so that copies of the callable move one common cursor.
Any MakeIterFunctor(TVMFFIObject* map, std::string name) {
  auto pos = std::make_shared<uint64_t>(MapFirst(map));
  ObjPtr keep = ObjPtr::Borrow(map);
  return Any::Object(ffi_host::MakeFunction([keep, pos, name](Args args) {
    ffi_host::CheckArgCount(args, 1, name);
    int64_t command = IntArg(args, 0, name);
    if (command == 2) {
      *pos = MapNext(keep.get(), *pos);
      return Any::Bool(*pos != kNoPos);
    }
    if (command != 0 && command != 1) {
      throw Error("ValueError", "Unknown map iterator command " + std::to_string(command));
    }
    // Guards iteration of an empty map or past the end.
    const KVCell* kv = MapEntryAt(keep.get(), *pos);
    if (kv == nullptr) throw Error("IndexError", "Map iterator is at the end");
    return Any::FromView(command == 0 ? kv->key : kv->value);
  }));
}

void RegisterMapReaders(const MapKind& k) {
  const std::string prefix = k.name;
  ffi_host::RegisterGlobal(prefix, [k](Args args) {
    // Zero arguments are even and give an empty container; 3 arguments leave a key without a value
    // and throw.
    if (args.size() % 2 != 0) {
      throw Error("InternalError", std::string(k.name) +
                                       " expects an even number of arguments (key/value pairs)");
    }
    std::vector<Any> owned = OwnedArgs(args);
    std::vector<KVCell> pairs(owned.size() / 2);
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Arguments alternate key and value, so four of them give pairs (0, 1) and (2, 3). Release
      // empties the owned cells, leaving the references to the pairs handed to BuildMap; otherwise
      // the vector's destructor would drop them too.
      pairs[i].key = owned[2 * i].Release();
      pairs[i].value = owned[2 * i + 1].Release();
    }
    return Object(BuildMap(k.type_index, pairs));
  });
  Def(prefix + "Size", 1, [k](Args args, std::string_view fn) {
    return Any::Int(static_cast<int64_t>(MapSize(ExactObject(args, 0, k.type_index, fn))));
  });
  Def(prefix + "GetItem", 2, [k](Args args, std::string_view fn) {
    TVMFFIObject* map = ExactObject(args, 0, k.type_index, fn);
    // The temporary key lives until the end of this statement, long enough for the lookup. The
    // result is a borrowed cell, so it is turned into an owned value before returning.
    const TVMFFIAny* value = MapFind(map, Any::FromView(args[1]).raw());
    if (value == nullptr) throw Error("KeyError", "key is not in " + std::string(k.label));
    return Any::FromView(*value);
  });
  Def(prefix + "Count", 2, [k](Args args, std::string_view fn) {
    TVMFFIObject* map = ExactObject(args, 0, k.type_index, fn);
    return Any::Int(MapFind(map, Any::FromView(args[1]).raw()) != nullptr ? 1 : 0);
  });
  Def(prefix + "GetItemOrMissing", 2, [k](Args args, std::string_view fn) {
    TVMFFIObject* map = ExactObject(args, 0, k.type_index, fn);
    const TVMFFIAny* value = MapFind(map, Any::FromView(args[1]).raw());
    // A sentinel object instead of an error or None lets the caller tell an absent key from a key
    // whose stored value is None.
    if (value == nullptr) return Any::Object(ObjPtr::Borrow(MissingSentinel()));
    return Any::FromView(*value);
  });
  Def(prefix + "ForwardIterFunctor", 1, [k, prefix](Args args, std::string_view fn) {
    return MakeIterFunctor(ExactObject(args, 0, k.type_index, fn),
                           prefix + "ForwardIterFunctor.<functor>");
  });
}

void RegisterDictMutators() {
  Def("ffi.DictSetItem", 3, [](Args args, std::string_view fn) {
    ObjPtr dict = ContainerRef(args, 0, kTVMFFIDict, fn);
    // Key and value are both converted before the Dict is touched, and their references are then
    // passed on to DictSet.
    Any key = Any::FromView(args[1]);
    Any value = Any::FromView(args[2]);
    DictSet(dict.get(), key.Release(), value.Release());
    return Any();
  });
  Def("ffi.DictErase", 2, [](Args args, std::string_view fn) {
    ObjPtr dict = ContainerRef(args, 0, kTVMFFIDict, fn);
    DictErase(dict.get(), Any::FromView(args[1]).raw());
    return Any();
  });
  Def("ffi.DictClear", 1, [](Args args, std::string_view fn) {
    // The temporary reference lasts until the end of the statement, so a Dict converted from a Map
    // stays alive during the clear.
    DictClear(ContainerRef(args, 0, kTVMFFIDict, fn).get());
    return Any();
  });
}

// ---------------------------------------------------------------- others
void RegisterShapeAndDevice() {
  ffi_host::RegisterGlobal("ffi.Shape", [](Args args) {
    std::vector<int64_t> dims(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // Registered without a fixed arity, so the rank is the argument count. The first non-integer
      // stops the call with its zero-based position, before any shape object is created; bools
      // count as 0 or 1.
      if (args[i].type_index != kTVMFFIInt && args[i].type_index != kTVMFFIBool) {
        throw Error("ValueError", "ffi.Shape expects integer dimensions, but argument #" +
                                      std::to_string(i) + " is `" +
                                      ffi_host::TypeName(args[i]) + "`");
      }
      dims[i] = args[i].v_int64;
    }
    return Object(NewShape(dims));
  });
  // This runtime has no tensors, so no container can hold a non-CPU one.
  Def("ffi.ContainerFindFirstNonCPUDevice", 1, [](Args, std::string_view) {
    // The argument is not looked at, though Def still requires exactly one.
    return Any::Device(kDeviceCPU, 0);
  });
}

}  // namespace

// Array and Map get readers alone; the in-place functions exist for List and Dict. A new sequence
// or map kind added to the tables gets its readers here without further code.
void RegisterContainerGlobals() {
  for (const SeqKind& k : kSeqKinds) RegisterSeqReaders(k);
  RegisterListMutators();
  for (const MapKind& k : kMapKinds) RegisterMapReaders(k);
  RegisterDictMutators();
  RegisterShapeAndDevice();
}

}  // namespace ffirt
