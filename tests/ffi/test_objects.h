// Objects the unit tests make by hand: a registered test type whose deleter
// records the flags it is called with, and error objects.
#ifndef TALVEX_TESTS_FFI_TEST_OBJECTS_H_
#define TALVEX_TESTS_FFI_TEST_OBJECTS_H_

#include <string_view>
#include <vector>

#include "ffi/object.h"

namespace ffi_test {

// Type "testing.FfiThing" (a direct subtype of ffi.Object) and
// "testing.FfiThingChild" (derived from it).
int32_t ThingIndex();
int32_t ThingChildIndex();

// A new object of the test type (one strong reference, owned by the result).
tvm_ffi::ObjectRef MakeThing(int32_t type_index = ThingIndex());

// The deleter flags seen so far, in call order, for all test objects.
std::vector<int>& DeleterCalls();

// A new error object (owned by the result).
tvm_ffi::ObjectRef MakeErrorObject(std::string_view kind, std::string_view message,
                                   TVMFFIObject* cause = nullptr,
                                   TVMFFIObject* extra_context = nullptr);

// The error cell of an error object.
const TVMFFIErrorCell& ErrorCellOf(const TVMFFIObject* error);
std::string_view View(const TVMFFIByteArray& bytes);

// True under the project's stand-in runtime, whose fault switches let tests
// simulate host faults (a real runtime ends the process on some of them).
bool StandInRuntime();

// Moves the error out of this thread's slot (owned by the result).
tvm_ffi::ObjectRef TakeRaised();

}  // namespace ffi_test

#endif  // TALVEX_TESTS_FFI_TEST_OBJECTS_H_
