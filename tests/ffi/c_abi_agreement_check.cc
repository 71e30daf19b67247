// Compile-time check that the library's declarations of the TVM FFI C ABI
// (src/ffi/c_api.h) and the stand-in runtime's (tvm_ffi_rt/c_api.h) agree:
// the same constants, the same size, alignment and field offsets and types
// of every shared struct, and the same signature of every entry point. The
// two headers stay separate copies, one per side of the boundary; this file
// keeps them from drifting apart. It only has to compile.
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

namespace lib {
#include "ffi/c_api.h"
}  // namespace lib

// Every entry point of the C ABI, one per line.
#define TALVEX_ENTRY_POINTS(X) \
  X(TVMFFIGetVersion) \
  X(TVMFFIObjectIncRef) \
  X(TVMFFIObjectDecRef) \
  X(TVMFFIObjectCreateOpaque) \
  X(TVMFFIGetCustomAllocator) \
  X(TVMFFISetCustomAllocator) \
  X(TVMFFIErrorSetRaised) \
  X(TVMFFIErrorSetRaisedFromCStr) \
  X(TVMFFIErrorSetRaisedFromCStrParts) \
  X(TVMFFIErrorMoveFromRaised) \
  X(TVMFFIErrorCreate) \
  X(TVMFFIErrorCreateWithCauseAndExtraContext) \
  X(TVMFFIFunctionCreate) \
  X(TVMFFIFunctionCall) \
  X(TVMFFIFunctionGetGlobal) \
  X(TVMFFIFunctionSetGlobal) \
  X(TVMFFIFunctionSetGlobalFromMethodInfo) \
  X(TVMFFIAnyViewToOwnedAny) \
  X(TVMFFIStringFromByteArray) \
  X(TVMFFIBytesFromByteArray) \
  X(TVMFFIDataTypeFromString) \
  X(TVMFFIDataTypeToString) \
  X(TVMFFITypeKeyToIndex) \
  X(TVMFFITypeGetOrAllocIndex) \
  X(TVMFFIGetTypeInfo) \
  X(TVMFFITypeRegisterField) \
  X(TVMFFITypeRegisterMethod) \
  X(TVMFFITypeRegisterMetadata) \
  X(TVMFFITypeRegisterAttr) \
  X(TVMFFIGetTypeAttrColumn) \
  X(TVMFFIBacktrace) \
  X(TVMFFIHandleInitOnce) \
  X(TVMFFIHandleDeinitOnce) \
  X(TVMFFITensorFromDLPack) \
  X(TVMFFITensorToDLPack) \
  X(TVMFFITensorFromDLPackVersioned) \
  X(TVMFFITensorToDLPackVersioned) \
  X(TVMFFITensorCreateUnsafeView) \
  X(TVMFFIEnvSetStream) \
  X(TVMFFIEnvGetStream) \
  X(TVMFFIEnvSetDLPackManagedTensorAllocator) \
  X(TVMFFIEnvGetDLPackManagedTensorAllocator) \
  X(TVMFFIEnvTensorAlloc) \
  X(TVMFFIEnvCheckSignals) \
  X(TVMFFIEnvRegisterCAPI) \
  X(TVMFFIEnvModLookupFromImports) \
  X(TVMFFIEnvModRegisterContextSymbol) \
  X(TVMFFIEnvModRegisterSystemLibSymbol) \
  X(TVMFFIBigIntGetContentByteArray)

// The library's signatures, taken before the stand-in's names are bent.
namespace lib_signature {
// decltype on a function name yields its type without calling it, so no definition is needed and
// nothing has to be linked. For TVMFFIObjectIncRef the line becomes: using TVMFFIObjectIncRef_t =
// decltype(lib::TVMFFIObjectIncRef).
#define TALVEX_LIB_SIGNATURE(name) using name##_t = decltype(lib::name);
// This has to run before the renames below. The macro expands the name after lib::, so later it
// would look for lib::rt_TVMFFIObjectIncRef, which is not declared. The aliases survive the
// renames, since TVMFFIObjectIncRef_t is a token of its own.
TALVEX_ENTRY_POINTS(TALVEX_LIB_SIGNATURE)
}  // namespace lib_signature

// The stand-in's entry points under other C names: a C function declared
// twice must have one type, and the two sides' types live in different
// namespaces. An entry point missing from these lists that takes or returns
// a struct collides with the library's declaration and fails to compile, so
// none is left unchecked.
#define TVMFFIGetVersion rt_TVMFFIGetVersion
// From here on the preprocessor replaces each bare use of these names, so the rt header declares
// rt_TVMFFIObjectIncRef where its text says TVMFFIObjectIncRef. The library's header was read
// earlier and is not affected. A rename only makes room for the second declaration; the comparison
// comes from TALVEX_ENTRY_POINTS, so a new entry point needs a line in both lists.
#define TVMFFIObjectIncRef rt_TVMFFIObjectIncRef
// A function that deals only in types common to both namespaces, such as a bare handle, would not
// collide without its rename. It needs the line all the same, because TALVEX_SAME_SIGNATURE looks
// up the rt_ name and does not compile when that is undeclared.
#define TVMFFIObjectDecRef rt_TVMFFIObjectDecRef
#define TVMFFIObjectCreateOpaque rt_TVMFFIObjectCreateOpaque
#define TVMFFIGetCustomAllocator rt_TVMFFIGetCustomAllocator
#define TVMFFISetCustomAllocator rt_TVMFFISetCustomAllocator
#define TVMFFIErrorSetRaised rt_TVMFFIErrorSetRaised
#define TVMFFIErrorSetRaisedFromCStr rt_TVMFFIErrorSetRaisedFromCStr
// Macros match whole tokens, so the shorter name defined just above leaves this longer one alone,
// and it needs a rename of its own. The same holds for TVMFFIErrorCreate and the name that extends
// it, and for the Versioned DLPack calls.
#define TVMFFIErrorSetRaisedFromCStrParts rt_TVMFFIErrorSetRaisedFromCStrParts
#define TVMFFIErrorMoveFromRaised rt_TVMFFIErrorMoveFromRaised
#define TVMFFIErrorCreate rt_TVMFFIErrorCreate
#define TVMFFIErrorCreateWithCauseAndExtraContext rt_TVMFFIErrorCreateWithCauseAndExtraContext
// With a function pointer among the parameters, here the safe call, the comparison goes several
// levels down: pointer, function type, pointer, struct. ToLib has a case for each of these levels.
#define TVMFFIFunctionCreate rt_TVMFFIFunctionCreate
#define TVMFFIFunctionCall rt_TVMFFIFunctionCall
#define TVMFFIFunctionGetGlobal rt_TVMFFIFunctionGetGlobal
#define TVMFFIFunctionSetGlobal rt_TVMFFIFunctionSetGlobal
#define TVMFFIFunctionSetGlobalFromMethodInfo rt_TVMFFIFunctionSetGlobalFromMethodInfo
#define TVMFFIAnyViewToOwnedAny rt_TVMFFIAnyViewToOwnedAny
#define TVMFFIStringFromByteArray rt_TVMFFIStringFromByteArray
#define TVMFFIBytesFromByteArray rt_TVMFFIBytesFromByteArray
#define TVMFFIDataTypeFromString rt_TVMFFIDataTypeFromString
#define TVMFFIDataTypeToString rt_TVMFFIDataTypeToString
#define TVMFFITypeKeyToIndex rt_TVMFFITypeKeyToIndex
// Signatures compare types only. Two neighbouring int32_t parameters exchanged in one header would
// still give the same function type, so the order of the plain integers has to be kept in step by
// hand.
#define TVMFFITypeGetOrAllocIndex rt_TVMFFITypeGetOrAllocIndex
#define TVMFFIGetTypeInfo rt_TVMFFIGetTypeInfo
#define TVMFFITypeRegisterField rt_TVMFFITypeRegisterField
#define TVMFFITypeRegisterMethod rt_TVMFFITypeRegisterMethod
#define TVMFFITypeRegisterMetadata rt_TVMFFITypeRegisterMetadata
#define TVMFFITypeRegisterAttr rt_TVMFFITypeRegisterAttr
#define TVMFFIGetTypeAttrColumn rt_TVMFFIGetTypeAttrColumn
#define TVMFFIBacktrace rt_TVMFFIBacktrace
#define TVMFFIHandleInitOnce rt_TVMFFIHandleInitOnce
#define TVMFFIHandleDeinitOnce rt_TVMFFIHandleDeinitOnce
#define TVMFFITensorFromDLPack rt_TVMFFITensorFromDLPack
#define TVMFFITensorToDLPack rt_TVMFFITensorToDLPack
#define TVMFFITensorFromDLPackVersioned rt_TVMFFITensorFromDLPackVersioned
#define TVMFFITensorToDLPackVersioned rt_TVMFFITensorToDLPackVersioned
#define TVMFFITensorCreateUnsafeView rt_TVMFFITensorCreateUnsafeView
#define TVMFFIEnvSetStream rt_TVMFFIEnvSetStream
#define TVMFFIEnvGetStream rt_TVMFFIEnvGetStream
#define TVMFFIEnvSetDLPackManagedTensorAllocator rt_TVMFFIEnvSetDLPackManagedTensorAllocator
#define TVMFFIEnvGetDLPackManagedTensorAllocator rt_TVMFFIEnvGetDLPackManagedTensorAllocator
#define TVMFFIEnvTensorAlloc rt_TVMFFIEnvTensorAlloc
#define TVMFFIEnvCheckSignals rt_TVMFFIEnvCheckSignals
#define TVMFFIEnvRegisterCAPI rt_TVMFFIEnvRegisterCAPI
#define TVMFFIEnvModLookupFromImports rt_TVMFFIEnvModLookupFromImports
#define TVMFFIEnvModRegisterContextSymbol rt_TVMFFIEnvModRegisterContextSymbol
#define TVMFFIEnvModRegisterSystemLibSymbol rt_TVMFFIEnvModRegisterSystemLibSymbol
// The renames stay in force to the end of the file. Code further down therefore reaches an entry
// point by pasting, as in rt_##name and name##_t, where the argument is taken as written and not
// expanded first; the #name messages keep the plain name for the same reason. stddef.h and
// stdint.h were included at global scope first, so a repeat of them inside the header puts no
// declarations into rt.
#define TVMFFIBigIntGetContentByteArray rt_TVMFFIBigIntGetContentByteArray

namespace rt {
#include "tvm_ffi_rt/c_api.h"
}  // namespace rt

namespace {

// The library's counterpart of a stand-in type: structs by name, the rest
// (builtin types, pointers, const, function types) piece by piece.
template <typename T>
struct ToLib {
  using type = T;
};
// The recursion runs through this alias: the specializations for compound types map their parts
// with it until a builtin type or a listed struct ends the chain. An rt struct without a
// specialization falls to the primary template and stays an rt type, which then fails the is_same
// checks, so a forgotten mapping is a compile error and not a silent pass.
template <typename T>
using ToLibT = typename ToLib<T>::type;
// Peels one pointer at a time. For const rt::TVMFFIAny* the pointee goes on to the const case,
// comes back as const lib::TVMFFIAny, and the star is put back last.
template <typename T>
struct ToLib<T*> {
  using type = ToLibT<T>*;
};
// Without this case const rt::TVMFFIAny would match only the primary template and stay unmapped,
// although rt::TVMFFIAny has a counterpart. The const is restored, so one missing on either side
// still shows as a difference.
template <typename T>
struct ToLib<const T> {
  using type = const ToLibT<T>;
};
// Maps result and parameters in place; an empty pack gives a function without parameters.
// TVMFFIFieldGetter shows the whole path: int (*)(void*, rt::TVMFFIAny*) loses its pointer, int
// and void* stay as they are, rt::TVMFFIAny* becomes lib::TVMFFIAny*, and with the pointer back
// the result is int (*)(void*, lib::TVMFFIAny*).
template <typename R, typename... A>
struct ToLib<R(A...)> {
  using type = ToLibT<R>(ToLibT<A>...);
};

// Declares two structs to be counterparts and at once compares size and alignment, which can
// reveal a longer or shorter struct but not a rearranged one. Swapping the one-byte code and bits
// of DLDataType would leave both figures the same; the offset checks further down find that. The
// macro brings its own semicolons, so its uses have none.
#define TALVEX_SHARED_STRUCT(name) \
  template <>                      \
  struct ToLib<rt::name> {         \
    using type = lib::name;        \
  };                               \
  static_assert(sizeof(rt::name) == sizeof(lib::name) && alignof(rt::name) == alignof(lib::name), #name);

// These have to stand before the field checks. Specializing a template for a type it was already
// instantiated with is an error, and DLTensor's fields can only be compared once DLDevice and
// DLDataType are mapped. The order within the list is free, since an entry names only its own
// pair.
TALVEX_SHARED_STRUCT(DLDataType)
TALVEX_SHARED_STRUCT(DLDevice)
TALVEX_SHARED_STRUCT(DLTensor)
TALVEX_SHARED_STRUCT(TVMFFIObject)
TALVEX_SHARED_STRUCT(TVMFFIAny)
TALVEX_SHARED_STRUCT(TVMFFIByteArray)
TALVEX_SHARED_STRUCT(TVMFFIFunctionCell)
TALVEX_SHARED_STRUCT(TVMFFIErrorCell)
TALVEX_SHARED_STRUCT(TVMFFIShapeCell)
TALVEX_SHARED_STRUCT(TVMFFISeqCell)
TALVEX_SHARED_STRUCT(TVMFFIOpaqueObjectCell)
TALVEX_SHARED_STRUCT(TVMFFIVersion)
TALVEX_SHARED_STRUCT(TVMFFICustomAllocator)
TALVEX_SHARED_STRUCT(TVMFFIFieldInfo)
TALVEX_SHARED_STRUCT(TVMFFIMethodInfo)
TALVEX_SHARED_STRUCT(TVMFFITypeMetadata)
TALVEX_SHARED_STRUCT(TVMFFITypeAttrColumn)
TALVEX_SHARED_STRUCT(TVMFFITypeInfo)

// Opaque on both sides: only pointers to them cross.
template <>
struct ToLib<rt::DLManagedTensor> {
  using type = lib::DLManagedTensor;
};
// A bare mapping is used because sizeof and alignof cannot be applied to an incomplete type, so
// TALVEX_SHARED_STRUCT would not compile here. The DLPack signatures need it to map their
// pointers.
template <>
struct ToLib<rt::DLManagedTensorVersioned> {
  using type = lib::DLManagedTensorVersioned;
};

// One field: the same offset and the same type (field names differ only
// for the object header's reserved words).
#define TALVEX_SAME_FIELD_AS(type, lib_field, rt_field)                                        \
  static_assert(offsetof(lib::type, lib_field) == offsetof(rt::type, rt_field),                \
                #type "." #lib_field " offset");                                               \
  static_assert(std::is_same_v<ToLibT<decltype(rt::type::rt_field)>, decltype(lib::type::lib_field)>, \
                #type "." #lib_field " type");
// For fields with one name on both sides. A failing check names the field, for example
// "TVMFFIAny.v_obj offset" or "TVMFFIAny.v_obj type".
#define TALVEX_SAME_FIELD(type, field) TALVEX_SAME_FIELD_AS(type, field, field)

// A field is compared only through its line here, so one added to both headers needs a line too.
// For the members of TVMFFIAny that share storage, such as v_int64, v_uint64 and v_ptr, the offset
// says little and the type check carries the weight. A struct pointer such as v_obj goes through
// ToLib first, since rt::TVMFFIObject* and lib::TVMFFIObject* are different types even when the
// layouts agree.
TALVEX_SAME_FIELD(DLDataType, code)
TALVEX_SAME_FIELD(DLDataType, bits)
TALVEX_SAME_FIELD(DLDataType, lanes)
TALVEX_SAME_FIELD(DLDevice, device_type)
TALVEX_SAME_FIELD(DLDevice, device_id)
TALVEX_SAME_FIELD(DLTensor, data)
TALVEX_SAME_FIELD(DLTensor, device)
TALVEX_SAME_FIELD(DLTensor, ndim)
TALVEX_SAME_FIELD(DLTensor, dtype)
TALVEX_SAME_FIELD(DLTensor, shape)
TALVEX_SAME_FIELD(DLTensor, strides)
TALVEX_SAME_FIELD(DLTensor, byte_offset)
TALVEX_SAME_FIELD(TVMFFIObject, combined_ref_count)
TALVEX_SAME_FIELD(TVMFFIObject, type_index)
TALVEX_SAME_FIELD_AS(TVMFFIObject, zero_padding, __padding)
TALVEX_SAME_FIELD(TVMFFIObject, deleter)
TALVEX_SAME_FIELD_AS(TVMFFIObject, ensure_align, __ensure_align)
TALVEX_SAME_FIELD(TVMFFIAny, type_index)
TALVEX_SAME_FIELD(TVMFFIAny, zero_padding)
TALVEX_SAME_FIELD(TVMFFIAny, small_str_len)
TALVEX_SAME_FIELD(TVMFFIAny, v_int64)
TALVEX_SAME_FIELD(TVMFFIAny, v_float64)
TALVEX_SAME_FIELD(TVMFFIAny, v_ptr)
TALVEX_SAME_FIELD(TVMFFIAny, v_c_str)
TALVEX_SAME_FIELD(TVMFFIAny, v_obj)
TALVEX_SAME_FIELD(TVMFFIAny, v_dtype)
TALVEX_SAME_FIELD(TVMFFIAny, v_device)
TALVEX_SAME_FIELD(TVMFFIAny, v_bytes)
TALVEX_SAME_FIELD(TVMFFIAny, v_uint64)
TALVEX_SAME_FIELD(TVMFFIByteArray, data)
TALVEX_SAME_FIELD(TVMFFIByteArray, size)
TALVEX_SAME_FIELD(TVMFFIFunctionCell, safe_call)
TALVEX_SAME_FIELD(TVMFFIFunctionCell, cpp_call)
TALVEX_SAME_FIELD(TVMFFIErrorCell, kind)
TALVEX_SAME_FIELD(TVMFFIErrorCell, message)
TALVEX_SAME_FIELD(TVMFFIErrorCell, backtrace)
TALVEX_SAME_FIELD(TVMFFIErrorCell, update_backtrace)
TALVEX_SAME_FIELD(TVMFFIErrorCell, cause_chain)
TALVEX_SAME_FIELD(TVMFFIErrorCell, extra_context)
TALVEX_SAME_FIELD(TVMFFIShapeCell, data)
TALVEX_SAME_FIELD(TVMFFIShapeCell, size)
TALVEX_SAME_FIELD(TVMFFISeqCell, data)
TALVEX_SAME_FIELD(TVMFFISeqCell, size)
TALVEX_SAME_FIELD(TVMFFISeqCell, capacity)
TALVEX_SAME_FIELD(TVMFFISeqCell, data_deleter)
TALVEX_SAME_FIELD(TVMFFIOpaqueObjectCell, handle)
TALVEX_SAME_FIELD(TVMFFIVersion, major)
TALVEX_SAME_FIELD(TVMFFIVersion, minor)
TALVEX_SAME_FIELD(TVMFFIVersion, patch)
TALVEX_SAME_FIELD(TVMFFICustomAllocator, allocate)
TALVEX_SAME_FIELD(TVMFFICustomAllocator, context)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, name)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, doc)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, metadata)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, flags)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, size)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, alignment)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, offset)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, getter)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, setter)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, default_value_or_factory)
TALVEX_SAME_FIELD(TVMFFIFieldInfo, field_static_type_index)
TALVEX_SAME_FIELD(TVMFFIMethodInfo, name)
TALVEX_SAME_FIELD(TVMFFIMethodInfo, doc)
TALVEX_SAME_FIELD(TVMFFIMethodInfo, metadata)
TALVEX_SAME_FIELD(TVMFFIMethodInfo, flags)
TALVEX_SAME_FIELD(TVMFFIMethodInfo, method)
TALVEX_SAME_FIELD(TVMFFITypeMetadata, doc)
TALVEX_SAME_FIELD(TVMFFITypeMetadata, creator)
TALVEX_SAME_FIELD(TVMFFITypeMetadata, total_size)
TALVEX_SAME_FIELD(TVMFFITypeMetadata, structural_eq_hash_kind)
TALVEX_SAME_FIELD(TVMFFITypeAttrColumn, data)
TALVEX_SAME_FIELD(TVMFFITypeAttrColumn, size)
TALVEX_SAME_FIELD(TVMFFITypeAttrColumn, begin_index)
TALVEX_SAME_FIELD(TVMFFITypeInfo, type_index)
TALVEX_SAME_FIELD(TVMFFITypeInfo, type_depth)
TALVEX_SAME_FIELD(TVMFFITypeInfo, type_key)
TALVEX_SAME_FIELD(TVMFFITypeInfo, type_ancestors)
TALVEX_SAME_FIELD(TVMFFITypeInfo, type_key_hash)
TALVEX_SAME_FIELD(TVMFFITypeInfo, num_fields)
TALVEX_SAME_FIELD(TVMFFITypeInfo, num_methods)
TALVEX_SAME_FIELD(TVMFFITypeInfo, fields)
TALVEX_SAME_FIELD(TVMFFITypeInfo, methods)
TALVEX_SAME_FIELD(TVMFFITypeInfo, metadata)

// Function pointer types the two sides name.
#define TALVEX_SAME_TYPEDEF(name) \
  static_assert(std::is_same_v<ToLibT<rt::name>, lib::name>, #name);
TALVEX_SAME_TYPEDEF(TVMFFIObjectHandle)
TALVEX_SAME_TYPEDEF(TVMFFISafeCallType)
TALVEX_SAME_TYPEDEF(TVMFFIFieldGetter)
TALVEX_SAME_TYPEDEF(TVMFFIFieldSetter)
TALVEX_SAME_TYPEDEF(TVMFFIObjectCreator)
TALVEX_SAME_TYPEDEF(DLPackManagedTensorAllocator)

// Constants with a meaning across the boundary.
#define TALVEX_SAME_CONSTANT(name) static_assert(int64_t{lib::name} == int64_t{rt::name}, #name);
TALVEX_SAME_CONSTANT(kDLInt)
TALVEX_SAME_CONSTANT(kDLUInt)
TALVEX_SAME_CONSTANT(kDLFloat)
TALVEX_SAME_CONSTANT(kDLOpaqueHandle)
TALVEX_SAME_CONSTANT(kDLBfloat)
TALVEX_SAME_CONSTANT(kDLComplex)
TALVEX_SAME_CONSTANT(kDLBool)
TALVEX_SAME_CONSTANT(kTVMFFIAny)
TALVEX_SAME_CONSTANT(kTVMFFINone)
TALVEX_SAME_CONSTANT(kTVMFFIInt)
TALVEX_SAME_CONSTANT(kTVMFFIBool)
TALVEX_SAME_CONSTANT(kTVMFFIFloat)
TALVEX_SAME_CONSTANT(kTVMFFIOpaquePtr)
TALVEX_SAME_CONSTANT(kTVMFFIDataType)
TALVEX_SAME_CONSTANT(kTVMFFIDevice)
TALVEX_SAME_CONSTANT(kTVMFFIDLTensorPtr)
TALVEX_SAME_CONSTANT(kTVMFFIRawStr)
TALVEX_SAME_CONSTANT(kTVMFFIByteArrayPtr)
TALVEX_SAME_CONSTANT(kTVMFFIObjectRValueRef)
TALVEX_SAME_CONSTANT(kTVMFFISmallStr)
TALVEX_SAME_CONSTANT(kTVMFFISmallBytes)
TALVEX_SAME_CONSTANT(kTVMFFIStaticObjectBegin)
TALVEX_SAME_CONSTANT(kTVMFFIObject)
TALVEX_SAME_CONSTANT(kTVMFFIStr)
TALVEX_SAME_CONSTANT(kTVMFFIBytes)
TALVEX_SAME_CONSTANT(kTVMFFIError)
TALVEX_SAME_CONSTANT(kTVMFFIFunction)
TALVEX_SAME_CONSTANT(kTVMFFIShape)
TALVEX_SAME_CONSTANT(kTVMFFITensor)
TALVEX_SAME_CONSTANT(kTVMFFIArray)
TALVEX_SAME_CONSTANT(kTVMFFIMap)
TALVEX_SAME_CONSTANT(kTVMFFIModule)
TALVEX_SAME_CONSTANT(kTVMFFIOpaquePyObject)
TALVEX_SAME_CONSTANT(kTVMFFIList)
TALVEX_SAME_CONSTANT(kTVMFFIDict)
TALVEX_SAME_CONSTANT(kTVMFFIVisitInterrupt)
TALVEX_SAME_CONSTANT(kTVMFFIStaticObjectEnd)
TALVEX_SAME_CONSTANT(kTVMFFIDynObjectBegin)
TALVEX_SAME_CONSTANT(kTVMFFIObjectDeleterFlagBitMaskStrong)
TALVEX_SAME_CONSTANT(kTVMFFIObjectDeleterFlagBitMaskWeak)
TALVEX_SAME_CONSTANT(kTVMFFIObjectDeleterFlagBitMaskBoth)
TALVEX_SAME_CONSTANT(kTVMFFIBacktraceUpdateModeReplace)
TALVEX_SAME_CONSTANT(kTVMFFIBacktraceUpdateModeAppend)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskWritable)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskHasDefault)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskIsStaticMethod)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskSEqHashIgnore)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskSEqHashDefRecursive)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskDefaultFromFactory)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskReprOff)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskCompareOff)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskHashOff)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskInitOff)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskKwOnly)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitSetterIsFunctionObj)
TALVEX_SAME_CONSTANT(kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive)
TALVEX_SAME_CONSTANT(kTVMFFISEqHashKindUnsupported)
TALVEX_SAME_CONSTANT(kTVMFFISEqHashKindTreeNode)
TALVEX_SAME_CONSTANT(kTVMFFISEqHashKindFreeVar)
TALVEX_SAME_CONSTANT(kTVMFFISEqHashKindDAGNode)
TALVEX_SAME_CONSTANT(kTVMFFISEqHashKindConstTreeNode)
TALVEX_SAME_CONSTANT(kTVMFFISEqHashKindUniqueInstance)

// Entry points (names are pasted, so the renaming above does not apply).
#define TALVEX_SAME_SIGNATURE(name) \
  static_assert(std::is_same_v<ToLibT<decltype(rt::rt_##name)>, lib_signature::name##_t>, #name);
TALVEX_ENTRY_POINTS(TALVEX_SAME_SIGNATURE)

}  // namespace
