// The library's own declarations of the TVM FFI C ABI: the value cell, the
// object header, the built-in cells and every C entry point of the runtime.
// Written from the ABI so that the library links against any ABI-compatible
// libtvm_ffi.so; no runtime header is ever included.
#ifndef TALVEX_FFI_C_API_H_
#define TALVEX_FFI_C_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- DLPack
typedef struct {
  // `bits` is the width of one lane, so a vector of four 32-bit floats is {2, 32, 4}.
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
} DLDataType;

typedef struct {
  int32_t device_type;
  int32_t device_id;
} DLDevice;

// `shape` and `strides` point to `ndim` entries. Strides count elements rather than bytes, so a
// packed 2 by 3 tensor has strides {3, 1}; `byte_offset` is in bytes and is added to `data` to
// reach the first element.
typedef struct {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;
  uint64_t byte_offset;
} DLTensor;

typedef struct DLManagedTensor DLManagedTensor;
typedef struct DLManagedTensorVersioned DLManagedTensorVersioned;

enum {
  kDLInt = 0,
  kDLUInt = 1,
  kDLFloat = 2,
  kDLOpaqueHandle = 3,
  kDLBfloat = 4,
  kDLComplex = 5,
  kDLBool = 6,
};

// ---------------------------------------------------------------- type indices
typedef enum {
  kTVMFFIAny = -1,
  kTVMFFINone = 0,
  kTVMFFIInt = 1,
  kTVMFFIBool = 2,
  kTVMFFIFloat = 3,
  kTVMFFIOpaquePtr = 4,
  kTVMFFIDataType = 5,
  kTVMFFIDevice = 6,
  kTVMFFIDLTensorPtr = 7,
  // This kind and the next borrow memory the cell does not own, which is why Any(AnyView) sends
  // them through TVMFFIAnyViewToOwnedAny instead of copying the cell.
  kTVMFFIRawStr = 8,
  kTVMFFIByteArrayPtr = 9,
  kTVMFFIObjectRValueRef = 10,
  // The characters sit in `v_bytes` and their number in `small_str_len`; with no object behind it,
  // such a cell is copied whole and not counted.
  kTVMFFISmallStr = 11,
  kTVMFFISmallBytes = 12,
  // The border that decides reference counting: a cell with index 64 or above holds a counted
  // `v_obj`, and one below it must not reach inc_ref or dec_ref.
  kTVMFFIStaticObjectBegin = 64,
  kTVMFFIObject = 64,
  kTVMFFIStr = 65,
  kTVMFFIBytes = 66,
  kTVMFFIError = 67,
  kTVMFFIFunction = 68,
  kTVMFFIShape = 69,
  kTVMFFITensor = 70,
  kTVMFFIArray = 71,
  kTVMFFIMap = 72,
  kTVMFFIModule = 73,
  kTVMFFIOpaquePyObject = 74,
  kTVMFFIList = 75,
  kTVMFFIDict = 76,
  kTVMFFIVisitInterrupt = 77,
  kTVMFFIStaticObjectEnd = 78,
  kTVMFFIDynObjectBegin = 128,
} TVMFFITypeIndex;

// ---------------------------------------------------------------- object header
typedef void* TVMFFIObjectHandle;

// The last strong reference ends the content and the last weak one ends the memory. When both end
// together the deleter gets 3 and does both in one call; otherwise it is called with 1 first and
// with 2 later.
typedef enum {
  kTVMFFIObjectDeleterFlagBitMaskStrong = 1,
  kTVMFFIObjectDeleterFlagBitMaskWeak = 2,
  kTVMFFIObjectDeleterFlagBitMaskBoth = 3,
} TVMFFIObjectDeleterFlagBitMask;

typedef struct TVMFFIObject {
  uint64_t combined_ref_count;  // strong count in bits 0..31, weak count in bits 32..63
  int32_t type_index;
  uint32_t zero_padding;
  // The integer member keeps this slot 8 bytes wide even with 4-byte pointers, so the header stays
  // 24 bytes and the cells behind it start at a fixed offset.
  union {
    void (*deleter)(void* self, int flags);
    int64_t ensure_align;
  };
} TVMFFIObject;

// ---------------------------------------------------------------- value cell
typedef struct {
  int32_t type_index;
  union {
    // Must be zero unless the cell holds a small string or small bytes, so fill a cell starting
    // from TVMFFIAny{} rather than from uninitialised memory.
    uint32_t zero_padding;
    uint32_t small_str_len;
  };
  union {
    int64_t v_int64;
    double v_float64;
    void* v_ptr;
    const char* v_c_str;
    TVMFFIObject* v_obj;
    DLDataType v_dtype;
    DLDevice v_device;
    char v_bytes[8];
    uint64_t v_uint64;
  };
} TVMFFIAny;

typedef struct {
  const char* data;
  size_t size;
} TVMFFIByteArray;

// ---------------------------------------------------------------- object cells (at handle + 24)
typedef int (*TVMFFISafeCallType)(void* handle, const TVMFFIAny* args, int32_t num_args,
                                  TVMFFIAny* result);

typedef struct {
  TVMFFISafeCallType safe_call;
  void* cpp_call;
} TVMFFIFunctionCell;

typedef enum {
  kTVMFFIBacktraceUpdateModeReplace = 0,
  kTVMFFIBacktraceUpdateModeAppend = 1,
} TVMFFIBacktraceUpdateMode;

typedef struct {
  TVMFFIByteArray kind;
  TVMFFIByteArray message;
  TVMFFIByteArray backtrace;
  void (*update_backtrace)(TVMFFIObjectHandle self, const TVMFFIByteArray* backtrace,
                           int32_t update_mode);
  TVMFFIObjectHandle cause_chain;
  TVMFFIObjectHandle extra_context;
} TVMFFIErrorCell;

typedef struct {
  const int64_t* data;
  size_t size;
} TVMFFIShapeCell;

typedef struct {
  void* data;
  int64_t size;
  int64_t capacity;
  // Null when the elements lie in the object's own block, as Array::allocate places them.
  // Otherwise it frees the storage at `data` but not what the elements refer to, so release_array
  // drops their references first.
  void (*data_deleter)(void*);
} TVMFFISeqCell;

typedef struct {
  void* handle;
} TVMFFIOpaqueObjectCell;

typedef struct {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
} TVMFFIVersion;

typedef struct {
  void* (*allocate)(size_t size, size_t alignment, int32_t type_index, void* context);
  void* context;
} TVMFFICustomAllocator;

// ---------------------------------------------------------------- reflection
typedef int (*TVMFFIFieldGetter)(void* field_addr, TVMFFIAny* result);
// `field_addr` is the object's address plus the field's `offset`, not the object itself. The
// setter borrows `value`, while the getter above fills `result` with an owned cell that its caller
// must release.
typedef int (*TVMFFIFieldSetter)(void* field_addr, const TVMFFIAny* value);
typedef int (*TVMFFIObjectCreator)(TVMFFIObjectHandle* result);

typedef enum {
  kTVMFFIFieldFlagBitMaskWritable = 1 << 0,
  kTVMFFIFieldFlagBitMaskHasDefault = 1 << 1,
  kTVMFFIFieldFlagBitMaskIsStaticMethod = 1 << 2,
  kTVMFFIFieldFlagBitMaskSEqHashIgnore = 1 << 3,
  kTVMFFIFieldFlagBitMaskSEqHashDefRecursive = 1 << 4,
  kTVMFFIFieldFlagBitMaskDefaultFromFactory = 1 << 5,
  kTVMFFIFieldFlagBitMaskReprOff = 1 << 6,
  kTVMFFIFieldFlagBitMaskCompareOff = 1 << 7,
  kTVMFFIFieldFlagBitMaskHashOff = 1 << 8,
  kTVMFFIFieldFlagBitMaskInitOff = 1 << 9,
  kTVMFFIFieldFlagBitMaskKwOnly = 1 << 10,
  // Decides how the untyped `setter` pointer is read: when set it is the handle of a function
  // object, when clear a TVMFFIFieldSetter. Calling it without testing this bit could jump into an
  // object header.
  kTVMFFIFieldFlagBitSetterIsFunctionObj = 1 << 11,
  kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive = 1 << 12,
} TVMFFIFieldFlagBitMask;

typedef enum {
  kTVMFFISEqHashKindUnsupported = 0,
  kTVMFFISEqHashKindTreeNode = 1,
  kTVMFFISEqHashKindFreeVar = 2,
  kTVMFFISEqHashKindDAGNode = 3,
  kTVMFFISEqHashKindConstTreeNode = 4,
  kTVMFFISEqHashKindUniqueInstance = 5,
} TVMFFISEqHashKind;

typedef struct {
  TVMFFIByteArray name;
  TVMFFIByteArray doc;
  TVMFFIByteArray metadata;
  int64_t flags;
  int64_t size;
  int64_t alignment;
  // Counted from the start of the object with the header included: a field right behind the header
  // has offset 24.
  int64_t offset;
  TVMFFIFieldGetter getter;
  void* setter;
  TVMFFIAny default_value_or_factory;
  int32_t field_static_type_index;
} TVMFFIFieldInfo;

typedef struct {
  TVMFFIByteArray name;
  TVMFFIByteArray doc;
  TVMFFIByteArray metadata;
  int64_t flags;
  TVMFFIAny method;
} TVMFFIMethodInfo;

typedef struct {
  TVMFFIByteArray doc;
  TVMFFIObjectCreator creator;
  int32_t total_size;
  int32_t structural_eq_hash_kind;
} TVMFFITypeMetadata;

typedef struct {
  const TVMFFIAny* data;
  int32_t size;
  // The entry of type t is data[t - begin_index] and exists when that difference is at least 0 and
  // below `size`: with begin_index 64 the array type, 71, is at position 7.
  int32_t begin_index;
} TVMFFITypeAttrColumn;

typedef struct TVMFFITypeInfo {
  int32_t type_index;
  int32_t type_depth;
  TVMFFIByteArray type_key;
  // Entry i is the ancestor at depth i, from the root at 0. A type therefore derives from another
  // of depth d when d is below its own `type_depth` and entry d is that type: one lookup instead
  // of a walk up the chain.
  const struct TVMFFITypeInfo** type_ancestors;
  uint64_t type_key_hash;
  // Counts the fields this type declares itself; inherited ones are found in the infos of its
  // ancestors.
  int32_t num_fields;
  int32_t num_methods;
  const TVMFFIFieldInfo* fields;
  const TVMFFIMethodInfo* methods;
  const TVMFFITypeMetadata* metadata;
} TVMFFITypeInfo;

typedef int (*DLPackManagedTensorAllocator)(DLTensor* prototype, DLManagedTensorVersioned** out,
                                            void* error_ctx,
                                            void (*set_error)(void* error_ctx, const char* kind,
                                                              const char* message));

// ---------------------------------------------------------------- entry points
void TVMFFIGetVersion(TVMFFIVersion* out_version);

// An `int` result is a status: zero for success, otherwise the error waits in a slot of the
// calling thread until TVMFFIErrorMoveFromRaised takes it.
int TVMFFIObjectIncRef(TVMFFIObjectHandle obj);
int TVMFFIObjectDecRef(TVMFFIObjectHandle obj);
int TVMFFIObjectCreateOpaque(void* handle, int32_t type_index, void (*deleter)(void* handle),
                             TVMFFIObjectHandle* out);
TVMFFICustomAllocator* TVMFFIGetCustomAllocator(void);
int TVMFFISetCustomAllocator(TVMFFICustomAllocator* allocator);

void TVMFFIErrorSetRaised(TVMFFIObjectHandle error);
void TVMFFIErrorSetRaisedFromCStr(const char* kind, const char* message);
void TVMFFIErrorSetRaisedFromCStrParts(const char* kind, const char** message_parts,
                                       int32_t num_parts);
void TVMFFIErrorMoveFromRaised(TVMFFIObjectHandle* result);
int TVMFFIErrorCreate(const TVMFFIByteArray* kind, const TVMFFIByteArray* message,
                      const TVMFFIByteArray* backtrace, TVMFFIObjectHandle* out);
int TVMFFIErrorCreateWithCauseAndExtraContext(const TVMFFIByteArray* kind,
                                              const TVMFFIByteArray* message,
                                              const TVMFFIByteArray* backtrace,
                                              TVMFFIObjectHandle cause_chain,
                                              TVMFFIObjectHandle extra_context,
                                              TVMFFIObjectHandle* out);

int TVMFFIFunctionCreate(void* self, TVMFFISafeCallType safe_call, void (*deleter)(void* self),
                         TVMFFIObjectHandle* out);
// `args` are borrowed. `result` should hold no object on entry, because it is overwritten without
// releasing the old value; on success the caller owns it and can pass it to Any::adopt.
int TVMFFIFunctionCall(TVMFFIObjectHandle func, TVMFFIAny* args, int32_t num_args,
                       TVMFFIAny* result);
// An unknown name is not a failure: the status is zero and `*out` is null, so test both.
int TVMFFIFunctionGetGlobal(const TVMFFIByteArray* name, TVMFFIObjectHandle* out);
int TVMFFIFunctionSetGlobal(const TVMFFIByteArray* name, TVMFFIObjectHandle f, int allow_override);
int TVMFFIFunctionSetGlobalFromMethodInfo(const TVMFFIMethodInfo* method_info, int allow_override);

int TVMFFIAnyViewToOwnedAny(const TVMFFIAny* any_view, TVMFFIAny* out);
// The output is a cell rather than a handle because short strings come back as kTVMFFISmallStr,
// with no object behind them.
int TVMFFIStringFromByteArray(const TVMFFIByteArray* input, TVMFFIAny* out);
int TVMFFIBytesFromByteArray(const TVMFFIByteArray* input, TVMFFIAny* out);
int TVMFFIDataTypeFromString(const TVMFFIByteArray* str, DLDataType* out);
int TVMFFIDataTypeToString(const DLDataType* dtype, TVMFFIAny* out);

int TVMFFITypeKeyToIndex(const TVMFFIByteArray* type_key, int32_t* out_tindex);
// Returns the index itself, not a status. `num_child_slots` reserves the indices right after it
// for derived types, which lets a subtype test be a range check; if children may overflow that
// range, a miss must still be settled through `type_ancestors`.
int32_t TVMFFITypeGetOrAllocIndex(const TVMFFIByteArray* type_key, int32_t static_type_index,
                                  int32_t type_depth, int32_t num_child_slots,
                                  int32_t child_slots_can_overflow, int32_t parent_type_index);
const TVMFFITypeInfo* TVMFFIGetTypeInfo(int32_t type_index);
int TVMFFITypeRegisterField(int32_t type_index, const TVMFFIFieldInfo* info);
int TVMFFITypeRegisterMethod(int32_t type_index, const TVMFFIMethodInfo* info);
int TVMFFITypeRegisterMetadata(int32_t type_index, const TVMFFITypeMetadata* metadata);
int TVMFFITypeRegisterAttr(int32_t type_index, const TVMFFIByteArray* attr_name,
                           const TVMFFIAny* attr_value);
const TVMFFITypeAttrColumn* TVMFFIGetTypeAttrColumn(const TVMFFIByteArray* attr_name);

const TVMFFIByteArray* TVMFFIBacktrace(const char* filename, int lineno, const char* func,
                                       int cross_ffi_boundary);

int TVMFFIHandleInitOnce(void** handle_addr, int (*init_func)(void** result));
int TVMFFIHandleDeinitOnce(void** handle_addr, int (*deinit_func)(void* handle));

int TVMFFITensorFromDLPack(DLManagedTensor* from, int32_t require_alignment,
                           int32_t require_contiguous, TVMFFIObjectHandle* out);
int TVMFFITensorToDLPack(TVMFFIObjectHandle from, DLManagedTensor** out);
int TVMFFITensorFromDLPackVersioned(DLManagedTensorVersioned* from, int32_t require_alignment,
                                    int32_t require_contiguous, TVMFFIObjectHandle* out);
int TVMFFITensorToDLPackVersioned(TVMFFIObjectHandle from, DLManagedTensorVersioned** out);
// The view holds a reference to `source`; the caller must make sure that the shape and offset in
// `prototype` stay within its memory.
int TVMFFITensorCreateUnsafeView(TVMFFIObjectHandle source, const DLTensor* prototype,
                                 TVMFFIObjectHandle* out);

int TVMFFIEnvSetStream(int32_t device_type, int32_t device_id, void* stream,
                       void** opt_out_original_stream);
void* TVMFFIEnvGetStream(int32_t device_type, int32_t device_id);
int TVMFFIEnvSetDLPackManagedTensorAllocator(DLPackManagedTensorAllocator allocator,
                                             int write_to_global_context,
                                             DLPackManagedTensorAllocator* opt_out_original_allocator);
DLPackManagedTensorAllocator TVMFFIEnvGetDLPackManagedTensorAllocator(void);
int TVMFFIEnvTensorAlloc(DLTensor* prototype, TVMFFIObjectHandle* out);
// Nonzero when the host language has a pending signal, such as a keyboard interrupt in Python, so
// long loops can call this and stop.
int TVMFFIEnvCheckSignals(void);
int TVMFFIEnvRegisterCAPI(const char* name, void* symbol);
int TVMFFIEnvModLookupFromImports(TVMFFIObjectHandle library_ctx, const char* func_name,
                                  TVMFFIObjectHandle* out);
int TVMFFIEnvModRegisterContextSymbol(const char* name, void* symbol);
int TVMFFIEnvModRegisterSystemLibSymbol(const char* name, void* symbol);

// Content of a big-integer object: two's-complement little-endian 64-bit
// words; NULL for any other object. Only newer runtimes provide it, so it is
// imported weakly: its address is null on a runtime without it, and the
// library still loads with immediate binding. Reached only through
// tvm_ffi::big_int_content.
__attribute__((weak, visibility("default"))) const TVMFFIByteArray* TVMFFIBigIntGetContentByteArray(
    TVMFFIObjectHandle handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TALVEX_FFI_C_API_H_
