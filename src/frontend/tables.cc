/*
 * Maps dtype names to Rust type names, memory carriers and byte sizes, and scope and rounding
 * names to markers. Small constant tables are searched first; for types and carriers, a name they
 * lack falls back to the schema's vector entries, where the total width picks the type. Plain
 * lookups return an empty optional for an unknown name, and the functions returning a Result turn
 * that into an unsupported failure. The names and markers handed back view string literals, so
 * they stay valid after the schema is gone.
 */
#include "frontend/tables.h"

#include <algorithm>
#include <span>
#include <vector>

#include "ffi/error.h"
#include "frontend/dtypes.h"
#include "frontend/json.h"
#include "frontend/quote.h"

namespace frontend::tables {
namespace {

using analyze::Failure;

struct NamePair {
  std::string_view from;
  std::string_view to;
};

// Every expression asks for its type: the commonest dtypes first (each
// name is listed once, so the order decides nothing else).
constexpr NamePair kScalarTypes[] = {
    {"int32", "i32"},
    {"float32", "f32"},
    {"int64", "i64"},
    {"bool", "bool"},
    {"uint32", "u32"},
    {"handle", "u64"},
    {"uint64", "u64"},
    {"float16", "f32"},
    {"bfloat16", "f32"},
    {"int8", "i8"},
    {"int16", "i16"},
    {"uint8", "u8"},
    {"uint16", "u16"},
    {"float8_e4m3fn", "f32"},
    {"float8_e8m0fnu", "f32"},
    {"float4_e2m1fn", "f32"},
    {"float64", "f64"},
    {"int128", "U64x2"},
    {"uint128", "U64x2"},
    {"uint64x2", "U64x2"},
    {"float16x2", "u32"},
    {"bfloat16x2", "u32"},
    {"float32x2", "u64"},
    {"uint32x2", "u64"},
    {"float32x4", "F32x4"},
};

// Not a full inverse of kScalarTypes, where several dtypes share a Rust type: each Rust type gets
// one dtype here. So float16 goes to "f32" and comes back as float32, and handle goes to "u64" and
// comes back as uint64.
constexpr NamePair kDtypesByRustType[] = {
    {"i32", "int32"},       {"f32", "float32"}, {"i64", "int64"},   {"bool", "bool"},
    {"u32", "uint32"},      {"u64", "uint64"},  {"i8", "int8"},     {"i16", "int16"},
    {"u8", "uint8"},        {"u16", "uint16"},  {"f64", "float64"}, {"F32x4", "float32x4"},
    {"U64x2", "uint64x2"},
};

// "U64x2" is absent, so the Rust type of int128 and uint128 does not count as an integer type, nor
// does "bool".
constexpr std::string_view kIntegerRustTypes[] = {"i8", "i16", "i32", "i64",
                                                  "u8", "u16", "u32", "u64"};

// Finer than the scalar table: float16 and bfloat16 are both "f32" as expressions but have
// carriers of their own in memory.
constexpr NamePair kV2Carriers[] = {
    {"int8", "v2::reg::variant::I8"},
    {"int16", "v2::reg::variant::I16"},
    {"int32", "v2::reg::variant::I32"},
    {"int64", "v2::reg::variant::I64"},
    {"uint8", "v2::reg::variant::U8"},
    {"uint16", "v2::reg::variant::U16"},
    {"uint32", "v2::reg::variant::U32"},
    {"uint64", "v2::reg::variant::U64"},
    {"float32", "v2::reg::variant::F32"},
    {"float64", "v2::reg::variant::F64"},
    {"bool", "v2::mem::variant::Bool"},
    {"float16", "v2::mem::variant::F16"},
    {"bfloat16", "v2::mem::variant::Bf16"},
    {"int128", "v2::mem::variant::U64x2"},
    {"uint128", "v2::mem::variant::U64x2"},
    {"uint64x2", "v2::mem::variant::U64x2"},
    {"float32x4", "v2::mem::variant::F32x4"},
};

// The carrier of a vector type.
constexpr NamePair kVectorCarriers[] = {
    {"U64x2", "v2::mem::variant::U64x2"},
    {"F32x4", "v2::mem::variant::F32x4"},
    {"u16", "v2::reg::variant::U16"},
    {"u32", "v2::reg::variant::U32"},
    {"u64", "v2::reg::variant::U64"},
};

// Ties a total width to an unsigned type that holds all the lanes together, whatever their element
// type.
struct WidthType {
  int64_t total_bits;
  std::string_view rust_type;
};
constexpr WidthType kVectorTypesByWidth[] = {
    {16, "u16"}, {32, "u32"}, {64, "u64"}, {128, "U64x2"},
};

constexpr NamePair kScopeMarkers[] = {
    {"cluster", "Cluster"}, {"cta", "Cta"}, {"gpu", "Gpu"}, {"sys", "Sys"},
};
constexpr NamePair kRoundMarkers[] = {
    {"rn", "Rn"}, {"rm", "Rm"}, {"rp", "Rp"}, {"rz", "Rz"},
};

std::optional<std::string_view> lookup(std::span<const NamePair> table, std::string_view key) {
  // The names are short: compared byte by byte, after their lengths.
  for (const NamePair& p : table) {
    // Equal lengths keep the index below within both names and stop a prefix such as "int3" from
    // matching "int32". An empty key finds nothing, as no table lists an empty name.
    if (p.from.size() != key.size()) continue;
    size_t i = 0;
    while (i < key.size() && p.from[i] == key[i]) ++i;
    if (i == key.size()) return p.to;
  }
  return std::nullopt;
}

}  // namespace

bool is_integer_dtype(std::string_view dtype) {
  const std::vector<std::string>& integers = dtypes::integer_dtypes();
  return std::find(integers.begin(), integers.end(), dtype) != integers.end();
}

std::optional<std::string_view> stmt_rust_scalar_by_dtype(std::string_view dtype) {
  return lookup(kScalarTypes, dtype);
}

std::optional<std::string_view> expr_rust_type_by_dtype(std::string_view dtype) {
  // The one name on which statements and expressions differ: a statement gets "f32" for it, an
  // expression gets no scalar type.
  if (dtype == "float4_e2m1fn") return std::nullopt;
  return stmt_rust_scalar_by_dtype(dtype);
}

analyze::Result<std::string_view> expr_rust_type(const schema::Schema& schema,
                                                 std::string_view dtype) {
  // The fixed names win over the schema, so float16x2 is "u32" even when the schema has no entry
  // for it.
  if (auto scalar = expr_rust_type_by_dtype(dtype)) return *scalar;
  if (auto vector = vector_rust_type(schema, dtype)) return *vector;
  return Failure::unsupported("Rust scalar lowering is not implemented for " + std::string(dtype));
}

std::optional<std::string_view> dtype_by_rust_type(std::string_view rust_type) {
  return lookup(kDtypesByRustType, rust_type);
}

bool is_integer_rust_type(std::string_view rust_type) {
  return std::find(std::begin(kIntegerRustTypes), std::end(kIntegerRustTypes), rust_type) !=
         std::end(kIntegerRustTypes);
}

std::optional<std::string_view> vector_rust_type(const schema::Schema& schema,
                                                 std::string_view dtype) {
  auto it = schema.vector_dtype_abis.find(dtype);
  // The schema decides whether a dtype is a vector at all; even float32x4 has no vector type
  // without an entry.
  if (it == schema.vector_dtype_abis.end()) return std::nullopt;
  // Must come before the search by width: at 128 bits in all, float32x4 would otherwise become
  // "U64x2".
  if (dtype == "float32x4") return "F32x4";
  for (const WidthType& w : kVectorTypesByWidth) {
    // Two lanes of 32 bits total 64 and give "u64". A width outside the table, such as 256, gives
    // no type.
    if (w.total_bits == it->second.total_bits) return w.rust_type;
  }
  return std::nullopt;
}

analyze::Result<std::string_view> v2_memory_type_rust(const schema::Schema& schema,
                                                      std::string_view dtype) {
  if (auto carrier = lookup(kV2Carriers, dtype)) return *carrier;
  // Two steps for a vector without a carrier of its own: float32x2 with a 64-bit schema entry
  // becomes "u64", which then selects the U64 carrier. Without that entry it is unsupported,
  // although the scalar table knows the name.
  if (auto vector = vector_rust_type(schema, dtype)) {
    if (auto carrier = lookup(kVectorCarriers, *vector)) return *carrier;
  }
  return Failure::unsupported("no v2 memory carrier for dtype " + quoted(dtype));
}

std::optional<int64_t> dtype_itemsize(const schema::Schema& schema, std::string_view dtype) {
  // Sizes come from the schema alone, scalars before vectors. An entry of 128 bits gives 16 bytes.
  if (auto it = schema.dtype_bits.find(dtype); it != schema.dtype_bits.end()) {
    return it->second / 8;
  }
  if (auto abi = schema.vector_dtype_abi(dtype)) return abi->total_bits / 8;
  return std::nullopt;
}

analyze::Result<int64_t> dtype_byte_len(const schema::Schema& schema, std::string_view dtype) {
  if (auto size = dtype_itemsize(schema, dtype)) return *size;
  return Failure::unsupported("raw pointer dtype " + quoted(dtype) + " is not implemented");
}

std::string_view scope_marker(std::string_view scope) {
  if (auto marker = lookup(kScopeMarkers, scope)) return *marker;
  // The scope must have been checked by the caller, so an unknown one is raised as an error rather
  // than returned as a Failure. round_marker instead leaves an unknown mode to its caller.
  throw tvm_ffi::Error("RuntimeError", "validated scope");
}

std::optional<std::string_view> round_marker(std::string_view mode) {
  return lookup(kRoundMarkers, mode);
}

// Written here rather than through the JSON library, which refuses invalid
// UTF-8: a generated literal copies every byte it is given.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string phase_binding_name(int64_t kernel_index, std::string_view kernel_name,
                               int64_t kernel_count) {
  // A lone kernel keeps its bare name and its index is ignored. Among several, index 1 with the
  // name "scale" gives "k1:scale", so kernels that share a name stay distinct through their
  // indices.
  if (kernel_count == 1) return std::string(kernel_name);
  return "k" + std::to_string(kernel_index) + ":" + std::string(kernel_name);
}

}  // namespace frontend::tables
