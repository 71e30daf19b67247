// Conversions of TVM FFI values to C++ types: every plain kind and several
// object kinds against every target, with TVM FFI's names and messages.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "test_objects.h"

namespace conversion_test {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;

// One conversion target: its name in messages and a conversion to run.
struct Target {
  // Doubles as the key looked up in `Row::accepted` and as the target part of the expected error
  // message, so both follow from `TypeTraits<T>::type_str()`.
  std::string name;
  std::function<void(AnyView)> convert;
};

template <class T>
Target target() {
  // The converted value is thrown away: a target only shows whether `as<T>()` throws. The values
  // themselves are checked in ConvertedValues.
  return {tvm_ffi::TypeTraits<T>::type_str(), [](AnyView v) { (void)v.as<T>(); }};
}

// The names these yield are message names, not C++ ones: `int64_t` is "int", `double` is "float"
// and `Array` is "Array<Any>". A target added here is run against every row, so each row that
// converts to it must list its name.
std::vector<Target> AllTargets() {
  return {target<int64_t>(),        target<bool>(),           target<double>(),
          target<void*>(),          target<tvm_ffi::DataType>(), target<DLDevice>(),
          target<tvm_ffi::String>(), target<tvm_ffi::ObjectRef>(), target<tvm_ffi::Array>(),
          target<tvm_ffi::Map>(),    target<tvm_ffi::Function>(), target<tvm_ffi::Error>(),
          target<Any>(),             target<std::optional<int64_t>>()};
}

// Builds a cell by hand, with no reference counting: whatever `payload` points at must outlive the
// cell. The cell is zeroed first so that no field is left indeterminate.
TVMFFIAny RawCell(int32_t type_index, uint64_t payload, uint32_t small_len = 0) {
  TVMFFIAny cell{};
  cell.type_index = type_index;
  cell.small_str_len = small_len;
  cell.v_uint64 = payload;
  return cell;
}

// Two bytes fit inside the cell itself, which gives the small bytes kind. The C call fills `out`
// with an owned value, and `adopt` takes it over without adding a reference.
Any SmallBytes() {
  TVMFFIByteArray b{"ab", 2};
  TVMFFIAny out{};
  TVMFFIBytesFromByteArray(&b, &out);
  return Any::adopt(out);
}

Any ErrorValue() { return Any(ffi_test::MakeErrorObject("ValueError", "bad")); }

// A value, the name TVM FFI gives its kind, and the targets that accept it.
// Kinds that only borrowed cells may hold are made by `borrowed`.
struct Row {
  const char* label;
  // Must be callable even in rows that set `borrowed`, because the test calls it for every row; an
  // empty `std::function` would throw. Those rows pass `None`.
  std::function<Any()> make;
  // Checked against `type_name()` and also used as the source part of the expected error message.
  std::string kind_name;
  // Holds `Target::name` strings. Any target not listed is expected to fail, so a misspelled name
  // shows up as an unexpected conversion.
  std::set<std::string> accepted;
  // When null, the view is taken from the value that `make` returned.
  TVMFFIAny (*borrowed)() = nullptr;
};

// This and the three variables below have static storage because cells carry only their addresses;
// a local would dangle once the function building the cell returned.
constexpr const char* kRawText = "raw text";
int opaque_target = 0;
DLTensor tensor{};
TVMFFIByteArray byte_array{"bytes", 5};

Any None() { return Any(); }
TVMFFIAny RawString() { return RawCell(kTVMFFIRawStr, reinterpret_cast<uint64_t>(kRawText)); }
TVMFFIAny TensorPointer() { return RawCell(kTVMFFIDLTensorPtr, reinterpret_cast<uint64_t>(&tensor)); }
TVMFFIAny ByteArrayPointer() {
  return RawCell(kTVMFFIByteArrayPtr, reinterpret_cast<uint64_t>(&byte_array));
}

const std::vector<Row>& Rows() {
  // Acceptance depends on how a value is stored, not only on its kind name. Both string rows are
  // "ffi.String", but "abc" sits inside the cell and is no object, while "a longer string" is on
  // the heap and so also converts to "ffi.Object". Numbers widen one way: 5 converts to "float",
  // but 2.5 does not convert to "int".
  static const std::vector<Row> rows = {
      {"None", [] { return Any(); }, "None", {"void*", "Any", "Optional<int>"}},
      {"int", [] { return Any(5); }, "int", {"int", "bool", "float", "Any", "Optional<int>"}},
      {"bool", [] { return Any(true); }, "bool", {"int", "bool", "float", "Any", "Optional<int>"}},
      {"float", [] { return Any(2.5); }, "float", {"float", "Any"}},
      {"opaque", [] { return Any::opaque_ptr(&opaque_target); }, "void*", {"void*", "Any"}},
      {"dtype", [] { return Any(tvm_ffi::DataType(kDLFloat, 16, 4)); }, "DataType", {"DataType", "Any"}},
      {"device", [] { return Any(DLDevice{2, 1}); }, "Device", {"Device", "Any"}},
      {"small string", [] { return Any("abc"); }, "ffi.String", {"ffi.String", "Any"}},
      {"heap string", [] { return Any("a longer string"); }, "ffi.String",
       {"ffi.String", "ffi.Object", "Any"}},
      {"raw string", None, "const char*", {"ffi.String", "Any"}, RawString},
      {"tensor pointer", None, "DLTensor*", {"Any"}, TensorPointer},
      {"byte array pointer", None, "TVMFFIByteArray*", {"Any"}, ByteArrayPointer},
      {"small bytes", SmallBytes, "ffi.Bytes", {"Any"}},
      {"array", [] { return Any(tvm_ffi::Array{1, 2}); }, "ffi.Array",
       {"Array<Any>", "ffi.Object", "Any"}},
      {"map", [] { return Any(tvm_ffi::Map{{"k", 1}}); }, "ffi.Map",
       {"Map<Any, Any>", "ffi.Object", "Any"}},
      {"function",
       [] { return Any(tvm_ffi::Function::from_callable([](auto) { return Any(); })); },
       "ffi.Function", {"ffi.Function", "ffi.Object", "Any"}},
      {"error", ErrorValue, "ffi.Error", {"ffi.Error", "ffi.Object", "Any"}},
      {"custom object", [] { return Any(ffi_test::MakeThing()); }, "testing.FfiThing",
       {"ffi.Object", "Any"}},
  };
  return rows;
}

TEST(Conversion, EveryKindAgainstEveryTarget) {
  for (const Row& row : Rows()) {
    // Kept in a named variable because `value` only borrows from it; a view of a temporary would
    // dangle before the targets run.
    Any owner = row.make();
    AnyView value = row.borrowed != nullptr ? AnyView(row.borrowed()) : AnyView(owner);
    EXPECT_EQ(value.type_name(), row.kind_name) << row.label;
    for (const Target& t : AllTargets()) {
      SCOPED_TRACE(std::string(row.label) + " -> " + t.name);
      if (row.accepted.count(t.name) != 0) {
        EXPECT_NO_THROW(t.convert(value));
        continue;
      }
      try {
        t.convert(value);
        // Records a failure without throwing or returning, so the remaining targets and rows still
        // run.
        ADD_FAILURE() << "converted";
      } catch (const tvm_ffi::Error& e) {
        EXPECT_EQ(e.kind(), "TypeError");
        // For the float row and the `int64_t` target this is "Cannot convert from type `float` to
        // `int`".
        EXPECT_EQ(e.message(),
                  "Cannot convert from type `" + row.kind_name + "` to `" + t.name + "`");
      }
    }
  }
}

TEST(Conversion, ConvertedValues) {
  EXPECT_EQ(Any(true).as<int64_t>(), 1);
  EXPECT_EQ(Any(false).as<int64_t>(), 0);
  EXPECT_TRUE(Any(-3).as<bool>());
  EXPECT_FALSE(Any(0).as<bool>());
  EXPECT_EQ(Any(7).as<double>(), 7.0);
  EXPECT_EQ(Any(2.5).as<double>(), 2.5);
  EXPECT_EQ(Any().as<void*>(), nullptr);
  EXPECT_EQ(Any().as<std::optional<int64_t>>(), std::nullopt);
  EXPECT_EQ(Any(true).as<std::optional<int64_t>>(), 1);
  EXPECT_EQ(AnyView(RawString()).as<tvm_ffi::String>().view(), kRawText);
  // The view borrows a pointer to `byte_array`, but converting to an owning `Any` gives a bytes
  // value instead of keeping the pointer. Its 5 bytes are few enough for the small form.
  EXPECT_EQ(AnyView(ByteArrayPointer()).as<Any>().type_index(), kTVMFFISmallBytes);
  EXPECT_EQ(Any(tvm_ffi::DataType(kDLInt, 8, 1)).as<tvm_ffi::DataType>(),
            tvm_ffi::DataType(kDLInt, 8, 1));
  // Needs more than 32 bits, so a conversion that narrowed on the way would lose the value.
  EXPECT_EQ(Any(int64_t{1} << 40).as<int64_t>(), int64_t{1} << 40);
}

TEST(Conversion, TryAsGivesNothingInsteadOfAnError) {
  EXPECT_EQ(Any("x").try_as<int64_t>(), std::nullopt);
  EXPECT_EQ(Any(4).try_as<int64_t>(), 4);
}

TEST(Conversion, TypedContainersCheckEveryElement) {
  using Strings = tvm_ffi::TypedArray<tvm_ffi::String>;
  using StringMap = tvm_ffi::TypedMap<tvm_ffi::String, Any>;
  EXPECT_EQ(tvm_ffi::TypeTraits<Strings>::type_str(), "Array<ffi.String>");
  EXPECT_EQ(tvm_ffi::TypeTraits<StringMap>::type_str(), "Map<ffi.String, Any>");

  // Mixes an in-cell string and a heap string, since the element check has to accept both forms.
  Strings names = Any(tvm_ffi::Array{"a", "a longer name"}).as<Strings>();
  EXPECT_EQ(names[1].view(), "a longer name");
  StringMap flags = Any(tvm_ffi::Map{{"k", 1}, {"a longer key", true}}).as<StringMap>();
  // The key is a newly built heap string, so the lookup has to match by content and not by object
  // identity.
  EXPECT_EQ(flags.get(tvm_ffi::String("a longer key"))->as<bool>(), true);

  struct Case {
    Any value;
    std::function<void(AnyView)> convert;
    const char* message;
  };
  // The first array element is valid, so the check must go on to the second. In the second case
  // the integer key fails, as `Any` admits every value. The message names the container's type,
  // not the offending element.
  const Case cases[] = {
      {Any(tvm_ffi::Array{"a", 1}), [](AnyView v) { (void)v.as<Strings>(); },
       "Cannot convert from type `ffi.Array` to `Array<ffi.String>`"},
      {Any(tvm_ffi::Map{{1, 1}}), [](AnyView v) { (void)v.as<StringMap>(); },
       "Cannot convert from type `ffi.Map` to `Map<ffi.String, Any>`"},
      {Any(tvm_ffi::Map{{"k", 1}}), [](AnyView v) { (void)v.as<Strings>(); },
       "Cannot convert from type `ffi.Map` to `Array<ffi.String>`"},
  };
  for (const Case& c : cases) {
    try {
      c.convert(c.value);
      ADD_FAILURE() << "converted: " << c.message;
    } catch (const tvm_ffi::Error& e) {
      EXPECT_EQ(e.kind(), "TypeError");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Conversion, DerivedObjectsPassTheAncestorTest) {
  Any child(ffi_test::MakeThing(ffi_test::ThingChildIndex()));
  EXPECT_EQ(child.type_name(), "testing.FfiThingChild");
  EXPECT_TRUE(tvm_ffi::is_instance(ffi_test::ThingChildIndex(), ffi_test::ThingIndex()));
  EXPECT_TRUE(tvm_ffi::is_instance(ffi_test::ThingChildIndex(), kTVMFFIObject));
  EXPECT_FALSE(tvm_ffi::is_instance(ffi_test::ThingIndex(), ffi_test::ThingChildIndex()));
  EXPECT_FALSE(tvm_ffi::is_instance(kTVMFFIArray, ffi_test::ThingIndex()));
  // Plain kinds such as int are outside the object hierarchy, so not even the root object type is
  // their ancestor.
  EXPECT_FALSE(tvm_ffi::is_instance(kTVMFFIInt, kTVMFFIObject));
}

// An index the host has no type information for derives from nothing: the
// ancestor test answers false rather than failing.
TEST(Conversion, AncestorTestWithoutTypeInformationAnswersFalse) {
  if (!ffi_test::StandInRuntime()) GTEST_SKIP() << "needs indices the runtime does not know";
  const int32_t unknown = ffi_test::ThingChildIndex() + 100000;
  EXPECT_FALSE(tvm_ffi::is_instance(unknown, ffi_test::ThingIndex()));
  EXPECT_FALSE(tvm_ffi::is_instance(unknown, unknown - 1));
  // The last argument is the depth at which the ancestor is expected: the root object is at 0 and
  // the Thing type directly below it at 1.
  EXPECT_FALSE(tvm_ffi::has_ancestor_at(unknown, ffi_test::ThingIndex(), 1));
  EXPECT_TRUE(tvm_ffi::has_ancestor_at(ffi_test::ThingChildIndex(), ffi_test::ThingIndex(), 1));
}

// A host that gives no type information, or lacks a type key, is a host
// fault: a RuntimeError, never an abort.
TEST(Conversion, HostFaultsAreRuntimeErrors) {
  if (!ffi_test::StandInRuntime()) GTEST_SKIP() << "a real runtime ends the process here";
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  // In the second case the conversion would fail anyway, but the missing type information takes
  // precedence: the error is a RuntimeError, not the usual TypeError.
  const Case cases[] = {
      {[] { (void)AnyView(RawCell(40, 0)).type_name(); }, "TVMFFIGetTypeInfo returned null"},
      {[] { (void)AnyView(RawCell(40, 0)).as<int64_t>(); }, "TVMFFIGetTypeInfo returned null"},
      {[] { (void)tvm_ffi::type_index_of("testing.NoSuchKey"); },
       "Failed to get type index for type key: testing.NoSuchKey"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << "no error: " << c.message;
    } catch (const tvm_ffi::Error& e) {
      EXPECT_EQ(e.kind(), "RuntimeError");
      EXPECT_EQ(e.message(), c.message);
    }
  }
  const int32_t registered = ffi_test::ThingIndex();  // registered before the lookup
  EXPECT_EQ(tvm_ffi::type_index_of("testing.FfiThing"), registered);
}

TEST(Conversion, RValueReferenceCellsAreSeenAsTheirObject) {
  tvm_ffi::ObjectRef thing = ffi_test::MakeThing();
  // The cell's payload is the address of this variable, not of the object, so `slot` must outlive
  // `view`. It holds no reference of its own; `thing` keeps the object alive.
  TVMFFIObject* slot = thing.get();
  AnyView view(RawCell(kTVMFFIObjectRValueRef, reinterpret_cast<uint64_t>(&slot)));
  EXPECT_EQ(view.type_name(), "testing.FfiThing");
  EXPECT_TRUE(view.as<tvm_ffi::ObjectRef>().same_as(thing));
  EXPECT_EQ(slot, thing.get());  // borrowed, not stolen
}

}  // namespace
}  // namespace conversion_test
