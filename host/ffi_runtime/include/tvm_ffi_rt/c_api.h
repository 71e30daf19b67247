// C ABI of the stand-in TVM FFI runtime.
//
// Host-side code (the runtime itself, the test host, command-line tools and
// tests) includes this header. The front-end library never does: it carries
// its own declarations so that the two sides check each other's layouts.
#ifndef TVM_FFI_RT_C_API_H_
#define TVM_FFI_RT_C_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keeps these symbols exported even when the library is compiled with hidden visibility by
// default.
#define TVM_FFI_RT_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------- DLPack
typedef struct {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
} DLDataType;

typedef struct {
  int32_t device_type;
  int32_t device_id;
} DLDevice;

// Describes tensor memory without owning it. Both shape and strides point to ndim entries, and
// strides count elements, not bytes. The first element lies byte_offset bytes after data, so
// reading from data alone is wrong when the offset is not zero.
typedef struct {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;
  uint64_t byte_offset;
} DLTensor;

// Left incomplete on purpose of the interface: these types are passed by pointer here, so code
// using this header alone cannot read their members.
typedef struct DLManagedTensor DLManagedTensor;
typedef struct DLManagedTensorVersioned DLManagedTensorVersioned;
// Failures are described through set_error, which must be given back the same error_ctx that was
// passed in.
typedef int (*DLPackManagedTensorAllocator)(DLTensor* prototype, DLManagedTensorVersioned** out,
                                            void* error_ctx,
                                            void (*set_error)(void* error_ctx, const char* kind,
                                                              const char* message));

enum {
  kDLInt = 0,
  kDLUInt = 1,
  kDLFloat = 2,
  kDLOpaqueHandle = 3,
  kDLBfloat = 4,
  kDLComplex = 5,
  kDLBool = 6,
  kDLFloat8_e3m4 = 7,
  kDLFloat8_e4m3 = 8,
  kDLFloat8_e4m3b11fnuz = 9,
  kDLFloat8_e4m3fn = 10,
  kDLFloat8_e4m3fnuz = 11,
  kDLFloat8_e5m2 = 12,
  kDLFloat8_e5m2fnuz = 13,
  kDLFloat8_e8m0fnu = 14,
  kDLFloat6_e2m3fn = 15,
  kDLFloat6_e3m2fn = 16,
  kDLFloat4_e2m1fn = 17,
  kDLExtCustomBegin = 129,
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
  // A borrowed, NUL-terminated C string. Like the byte array pointer below, it carries no
  // reference, so it must be converted to an owned value before it can outlive the call it was
  // passed to.
  kTVMFFIRawStr = 8,
  kTVMFFIByteArrayPtr = 9,
  kTVMFFIObjectRValueRef = 10,
  // Text held in the cell's own 8 bytes, with its length in small_str_len. It has no object and no
  // reference count, so code that handles strings must check for this form as well as kTVMFFIStr.
  kTVMFFISmallStr = 11,
  kTVMFFISmallBytes = 12,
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

// ---------------------------------------------------------------- value cell
typedef struct TVMFFIObject TVMFFIObject;
typedef void* TVMFFIObjectHandle;

// A 16-byte tagged value: the type index, four bytes of padding or small-string length, then an
// 8-byte payload. Whether the cell owns its object is not recorded in it and follows from the
// function that passes it. Callers should zero a cell before filling it so that unused bytes have
// a defined value.
typedef struct {
  int32_t type_index;
  union {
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

// Text or bytes given by pointer and length. The data need not end in NUL, so readers must go by
// size.
typedef struct {
  const char* data;
  size_t size;
} TVMFFIByteArray;

// ---------------------------------------------------------------- objects
enum {
  kTVMFFIObjectDeleterFlagBitMaskStrong = 1,
  kTVMFFIObjectDeleterFlagBitMaskWeak = 2,
  kTVMFFIObjectDeleterFlagBitMaskBoth = 3,
};

// The header at the start of every object, 24 bytes long. The content follows directly, and host
// code reads it at that fixed offset, so changing the size of this struct breaks those readers.
struct TVMFFIObject {
  uint64_t combined_ref_count;
  int32_t type_index;
  uint32_t __padding;
  // The 64-bit member keeps this slot eight bytes wide even where function pointers are four, so
  // the content offset stays 24.
  union {
    void (*deleter)(void* self, int flags);
    int64_t __ensure_align;
  };
};

typedef struct {
  void* (*allocate)(size_t size, size_t alignment, int32_t type_index, void* context);
  void* context;
} TVMFFICustomAllocator;

typedef struct {
  void (*delete_space)(void* body);
} TVMFFIObjectAllocHeader;

typedef struct {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
} TVMFFIVersion;

// The calling convention for functions crossing the ABI. Zero means success; any other value means
// that the error was left in the raised slot. Arguments are borrowed for the duration of the call,
// while the value written to result is owned by the caller. C++ exceptions must be caught before
// returning.
typedef int (*TVMFFISafeCallType)(void* handle, const TVMFFIAny* args, int32_t num_args,
                                  TVMFFIAny* result);

enum { kTVMFFIBacktraceUpdateModeReplace = 0, kTVMFFIBacktraceUpdateModeAppend = 1 };

// Content of an error object. After the 24-byte header, kind sits at offset 24, message at 40 and
// backtrace at 56 on a 64-bit platform.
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
  TVMFFISafeCallType safe_call;
  void* cpp_call;
} TVMFFIFunctionCell;

typedef struct {
  const int64_t* data;
  size_t size;
} TVMFFIShapeCell;

// Content of a sequence object. In an array, data points to consecutive TVMFFIAny cells, so
// element i starts at byte 16 * i. Both size and capacity count elements.
typedef struct {
  void* data;
  int64_t size;
  int64_t capacity;
  void (*data_deleter)(void*);
} TVMFFISeqCell;

typedef struct {
  void* handle;
} TVMFFIOpaqueObjectCell;

// ---------------------------------------------------------------- reflection
enum {
  kTVMFFIFieldFlagBitMaskWritable = 1,
  kTVMFFIFieldFlagBitMaskHasDefault = 2,
  kTVMFFIFieldFlagBitMaskIsStaticMethod = 4,
  kTVMFFIFieldFlagBitMaskSEqHashIgnore = 8,
  kTVMFFIFieldFlagBitMaskSEqHashDefRecursive = 16,
  kTVMFFIFieldFlagBitMaskDefaultFromFactory = 32,
  kTVMFFIFieldFlagBitMaskReprOff = 64,
  kTVMFFIFieldFlagBitMaskCompareOff = 128,
  kTVMFFIFieldFlagBitMaskHashOff = 256,
  kTVMFFIFieldFlagBitMaskInitOff = 512,
  kTVMFFIFieldFlagBitMaskKwOnly = 1024,
  kTVMFFIFieldFlagBitSetterIsFunctionObj = 2048,
  kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive = 4096,
};

typedef enum {
  kTVMFFISEqHashKindUnsupported = 0,
  kTVMFFISEqHashKindTreeNode = 1,
  kTVMFFISEqHashKindFreeVar = 2,
  kTVMFFISEqHashKindDAGNode = 3,
  kTVMFFISEqHashKindConstTreeNode = 4,
  kTVMFFISEqHashKindUniqueInstance = 5,
} TVMFFISEqHashKind;

typedef enum {
  kTVMFFIDefRegionKindNone = 0,
  kTVMFFIDefRegionKindRecursive = 1,
  kTVMFFIDefRegionKindNonRecursive = 2,
} TVMFFIDefRegionKind;

// Receives the address of the field itself, that is, the object's address plus the field's offset.
// It returns zero on success and writes an owned value to result.
typedef int (*TVMFFIFieldGetter)(void* field, TVMFFIAny* result);
typedef int (*TVMFFIFieldSetter)(void* field, const TVMFFIAny* value);
typedef int (*TVMFFIObjectCreator)(TVMFFIObjectHandle* result);

typedef struct {
  TVMFFIByteArray name;
  TVMFFIByteArray doc;
  TVMFFIByteArray metadata;
  int64_t flags;
  int64_t size;
  int64_t alignment;
  int64_t offset;
  TVMFFIFieldGetter getter;
  // Untyped because it has two forms: a TVMFFIFieldSetter, or a function object when
  // kTVMFFIFieldFlagBitSetterIsFunctionObj is set. Check that flag before casting.
  void* setter;
  // Meaningful when the HasDefault flag is set. With DefaultFromFactory set as well, it holds a
  // function that produces the default, not the value itself.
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

// Describes one registered type. The ancestors array has type_depth entries from the root to the
// direct parent, so a type of depth 2 finds its parent at index 1 and a root has none. The fields
// array lists what the type itself declares, so inherited fields must be looked up through the
// ancestors.
typedef struct TVMFFITypeInfo {
  int32_t type_index;
  int32_t type_depth;
  TVMFFIByteArray type_key;
  const struct TVMFFITypeInfo** type_ancestors;
  uint64_t type_key_hash;
  int32_t num_fields;
  int32_t num_methods;
  const TVMFFIFieldInfo* fields;
  const TVMFFIMethodInfo* methods;
  const TVMFFITypeMetadata* metadata;
} TVMFFITypeInfo;

// One attribute's values across a range of types. The entry for a type is data[type_index -
// begin_index], provided that this index lies from 0 to size - 1. With begin_index 64 and size 10,
// types 64 to 73 are covered.
typedef struct {
  const TVMFFIAny* data;
  int32_t size;
  int32_t begin_index;
} TVMFFITypeAttrColumn;

// ---------------------------------------------------------------- functions
TVM_FFI_RT_EXPORT void TVMFFIGetVersion(TVMFFIVersion* out_version);

// Adds a strong reference, to be matched by one TVMFFIObjectDecRef. The host wrappers test for
// null before calling either of them.
TVM_FFI_RT_EXPORT int TVMFFIObjectIncRef(TVMFFIObjectHandle obj);
TVM_FFI_RT_EXPORT int TVMFFIObjectDecRef(TVMFFIObjectHandle obj);
TVM_FFI_RT_EXPORT int TVMFFIObjectCreateOpaque(void* handle, int32_t type_index,
                                               void (*deleter)(void* handle),
                                               TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT TVMFFICustomAllocator* TVMFFIGetCustomAllocator(void);
TVM_FFI_RT_EXPORT int TVMFFISetCustomAllocator(TVMFFICustomAllocator* allocator);

// The caller keeps its own reference to the error and still has to release it.
TVM_FFI_RT_EXPORT void TVMFFIErrorSetRaised(TVMFFIObjectHandle error);
TVM_FFI_RT_EXPORT void TVMFFIErrorSetRaisedFromCStr(const char* kind, const char* message);
TVM_FFI_RT_EXPORT void TVMFFIErrorSetRaisedFromCStrParts(const char* kind,
                                                         const char** message_parts,
                                                         int32_t num_parts);
// Empties the raised slot and gives its reference to the caller. The result is null when nothing
// was raised, so check it before use.
TVM_FFI_RT_EXPORT void TVMFFIErrorMoveFromRaised(TVMFFIObjectHandle* result);
TVM_FFI_RT_EXPORT int TVMFFIErrorCreate(const TVMFFIByteArray* kind,
                                        const TVMFFIByteArray* message,
                                        const TVMFFIByteArray* backtrace,
                                        TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT int TVMFFIErrorCreateWithCauseAndExtraContext(
    const TVMFFIByteArray* kind, const TVMFFIByteArray* message,
    const TVMFFIByteArray* backtrace, TVMFFIObjectHandle cause_chain,
    TVMFFIObjectHandle extra_context, TVMFFIObjectHandle* out);

// On success the function object owns self and passes it to deleter at the end of its life. If
// creation fails, self still belongs to the caller.
TVM_FFI_RT_EXPORT int TVMFFIFunctionCreate(void* self, TVMFFISafeCallType safe_call,
                                           void (*deleter)(void* self),
                                           TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT int TVMFFIFunctionCall(TVMFFIObjectHandle func, TVMFFIAny* args,
                                         int32_t num_args, TVMFFIAny* result);
// An unknown name is not a failure: the call succeeds and leaves out null. A function that is
// found comes with a reference the caller must release.
TVM_FFI_RT_EXPORT int TVMFFIFunctionGetGlobal(const TVMFFIByteArray* name,
                                              TVMFFIObjectHandle* out);
// The caller's reference to f is not consumed. With allow_override zero, a name that is already
// registered is an error.
TVM_FFI_RT_EXPORT int TVMFFIFunctionSetGlobal(const TVMFFIByteArray* name,
                                              TVMFFIObjectHandle f, int allow_override);
TVM_FFI_RT_EXPORT int TVMFFIFunctionSetGlobalFromMethodInfo(const TVMFFIMethodInfo* method_info,
                                                            int allow_override);

// Turns a borrowed cell into one the caller owns: objects gain a reference, and raw string
// pointers are copied into string values.
TVM_FFI_RT_EXPORT int TVMFFIAnyViewToOwnedAny(const TVMFFIAny* any_view, TVMFFIAny* out);
// The result may be a small string inside the cell or a heap object, so callers must accept both
// type indices.
TVM_FFI_RT_EXPORT int TVMFFIStringFromByteArray(const TVMFFIByteArray* input, TVMFFIAny* out);
TVM_FFI_RT_EXPORT int TVMFFIBytesFromByteArray(const TVMFFIByteArray* input, TVMFFIAny* out);
TVM_FFI_RT_EXPORT int TVMFFIDataTypeFromString(const TVMFFIByteArray* str, DLDataType* out);
TVM_FFI_RT_EXPORT int TVMFFIDataTypeToString(const DLDataType* dtype, TVMFFIAny* out);

TVM_FFI_RT_EXPORT int TVMFFITypeKeyToIndex(const TVMFFIByteArray* type_key,
                                           int32_t* out_tindex);
TVM_FFI_RT_EXPORT int32_t TVMFFITypeGetOrAllocIndex(const TVMFFIByteArray* type_key,
                                                    int32_t static_type_index,
                                                    int32_t type_depth, int32_t num_child_slots,
                                                    int32_t child_slots_can_overflow,
                                                    int32_t parent_type_index);
// The result is borrowed from the type table and must not be freed. It is null for an index with
// no registered type.
TVM_FFI_RT_EXPORT const TVMFFITypeInfo* TVMFFIGetTypeInfo(int32_t type_index);
TVM_FFI_RT_EXPORT int TVMFFITypeRegisterField(int32_t type_index, const TVMFFIFieldInfo* info);
TVM_FFI_RT_EXPORT int TVMFFITypeRegisterMethod(int32_t type_index, const TVMFFIMethodInfo* info);
TVM_FFI_RT_EXPORT int TVMFFITypeRegisterMetadata(int32_t type_index,
                                                 const TVMFFITypeMetadata* metadata);
TVM_FFI_RT_EXPORT int TVMFFITypeRegisterAttr(int32_t type_index, const TVMFFIByteArray* attr_name,
                                             const TVMFFIAny* attr_value);
TVM_FFI_RT_EXPORT const TVMFFITypeAttrColumn* TVMFFIGetTypeAttrColumn(
    const TVMFFIByteArray* attr_name);

TVM_FFI_RT_EXPORT const TVMFFIByteArray* TVMFFIBacktrace(const char* filename, int lineno,
                                                         const char* func,
                                                         int cross_ffi_boundary);

TVM_FFI_RT_EXPORT int TVMFFIHandleInitOnce(void** handle_addr, int (*init_func)(void** result));
TVM_FFI_RT_EXPORT int TVMFFIHandleDeinitOnce(void** handle_addr, int (*deinit_func)(void* handle));

TVM_FFI_RT_EXPORT int TVMFFITensorFromDLPack(DLManagedTensor* from, int32_t require_alignment,
                                             int32_t require_contiguous, TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT int TVMFFITensorToDLPack(TVMFFIObjectHandle from, DLManagedTensor** out);
TVM_FFI_RT_EXPORT int TVMFFITensorFromDLPackVersioned(DLManagedTensorVersioned* from,
                                                      int32_t require_alignment,
                                                      int32_t require_contiguous,
                                                      TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT int TVMFFITensorToDLPackVersioned(TVMFFIObjectHandle from,
                                                    DLManagedTensorVersioned** out);
TVM_FFI_RT_EXPORT int TVMFFITensorCreateUnsafeView(TVMFFIObjectHandle source,
                                                   const DLTensor* prototype,
                                                   TVMFFIObjectHandle* out);

TVM_FFI_RT_EXPORT int TVMFFIEnvSetStream(int32_t device_type, int32_t device_id, void* stream,
                                         void** opt_out_original_stream);
TVM_FFI_RT_EXPORT void* TVMFFIEnvGetStream(int32_t device_type, int32_t device_id);
TVM_FFI_RT_EXPORT int TVMFFIEnvSetDLPackManagedTensorAllocator(
    DLPackManagedTensorAllocator allocator, int write_to_global_context,
    DLPackManagedTensorAllocator* opt_out_original_allocator);
TVM_FFI_RT_EXPORT DLPackManagedTensorAllocator TVMFFIEnvGetDLPackManagedTensorAllocator(void);
TVM_FFI_RT_EXPORT int TVMFFIEnvTensorAlloc(DLTensor* prototype, TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT int TVMFFIEnvCheckSignals(void);
TVM_FFI_RT_EXPORT int TVMFFIEnvRegisterCAPI(const char* name, void* symbol);
TVM_FFI_RT_EXPORT int TVMFFIEnvModLookupFromImports(TVMFFIObjectHandle library_ctx,
                                                    const char* func_name,
                                                    TVMFFIObjectHandle* out);
TVM_FFI_RT_EXPORT int TVMFFIEnvModRegisterContextSymbol(const char* name, void* symbol);
TVM_FFI_RT_EXPORT int TVMFFIEnvModRegisterSystemLibSymbol(const char* name, void* symbol);

// Big integers: integer literals beyond 64 bits. The content is the value in
// two's complement as little-endian 64-bit words; the returned array lives as
// long as the object. Returns NULL for an object that is not a big integer.
TVM_FFI_RT_EXPORT const TVMFFIByteArray* TVMFFIBigIntGetContentByteArray(TVMFFIObjectHandle obj);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TVM_FFI_RT_C_API_H_
