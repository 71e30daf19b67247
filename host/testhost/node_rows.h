// The data of the test host's node registry: one row per IR node kind.
//
// A row names a type key, its parent, the byte size of its objects, its
// structural kind and the fields it adds to its parent's (name, byte offset
// from the object header, storage kind, declared type, field flags). Parents come before
// their children in registration order; the registrar derives depths from
// the parents and checks that fields neither overlap nor leave the object.
#ifndef TALVEX_TESTHOST_NODE_ROWS_H_
#define TALVEX_TESTHOST_NODE_ROWS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "tvm_ffi_rt/c_api.h"

namespace testhost {

// How a field is stored, which decides its getter, setter, release and copy.
enum class FieldKind : uint8_t {
  kRef,     // 8-byte object reference, never null in a complete node
  kOptRef,  // 8-byte object reference, null = none (defaults to none)
  kAny,     // 16-byte value cell held by value
  kStr,     // 16-byte value cell holding a String (small or heap)
  kI32,
  kI64,
  kBool,    // 1 byte
  kF64,
  kDType,   // 4-byte DLDataType
};

// Field flags used by the rows (the ABI's bit values).
inline constexpr int64_t kNoFlags = 0;
inline constexpr int64_t kIgnore = kTVMFFIFieldFlagBitMaskSEqHashIgnore;
inline constexpr int64_t kDefRec = kTVMFFIFieldFlagBitMaskSEqHashDefRecursive;
inline constexpr int64_t kDefNonRec = kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive;

// Structural kinds, short names for the rows.
inline constexpr int32_t kTree = kTVMFFISEqHashKindTreeNode;
inline constexpr int32_t kConstTree = kTVMFFISEqHashKindConstTreeNode;
inline constexpr int32_t kFreeVar = kTVMFFISEqHashKindFreeVar;
inline constexpr int32_t kDag = kTVMFFISEqHashKindDAGNode;
inline constexpr int32_t kUnique = kTVMFFISEqHashKindUniqueInstance;

// `type` is the field's declared type (see field_types.h), which its setter
// enforces: required for a reference (an optional reference declares the
// type of its value), "Any" when a value cell leaves it out; the other
// storage kinds imply theirs.
struct FieldRow {
  const char* name;
  int32_t offset;
  FieldKind kind;
  const char* type = nullptr;
  int64_t flags = kNoFlags;
};

struct NodeRow {
  const char* key;
  const char* parent;  // nullptr = "ffi.Object"
  int32_t size;
  int32_t structural_kind;
  std::vector<FieldRow> fields;
};

// Row families, registered in this order.
const std::vector<NodeRow>& EarlyTestRows();
const std::vector<NodeRow>& IrRows();
const std::vector<NodeRow>& PrimRows();
const std::vector<NodeRow>& VuraRows();
const std::vector<NodeRow>& ServiceRows();
const std::vector<NodeRow>& TestRows();

// Registers the rows of one family; throws ffi_host::Error on a bad row.
// The kinds that declared field types name are found as they are
// registered, by this call or a later one.
void RegisterRows(const std::vector<NodeRow>& rows);
// Throws an InternalError naming a kind that a declared field type names
// and no registered row is; called once every row is in, after which the
// declared types answer for the registered kinds without asking the runtime.
void CheckFieldTypesResolved();
// Nodes the registry has allocated and not yet freed.
int64_t LiveNodeCount();

// A C string as the runtime's byte array.
inline TVMFFIByteArray Bytes(const char* s) { return {s, std::strlen(s)}; }

}  // namespace testhost

#endif  // TALVEX_TESTHOST_NODE_ROWS_H_
