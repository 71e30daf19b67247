// The prelude is read statement by statement: stack allocations of
// descriptors, their encode calls, assertions that must hold statically,
// buffer declarations and pure scalar bindings, whose values are folded into
// everything after them. The first refusal ends the call; the input function
// is never changed.
#include "frontend/emit/tma/host_prelude.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/integer_validation.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/tensor_map_entries.h"
#include "frontend/ir_queries.h"
#include "frontend/quote.h"
#include "frontend/serialization.h"
#include "frontend/service.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit::raw_tma::host_prelude {
namespace {

using analyze::Failure;
using analyze::Result;
using tvm::ir::Kind;
using tvm_ffi::ObjectRef;

// Folds the host statements before a device entry into the function itself: each TensorMap
// descriptor becomes an extra parameter, and its encode arguments become a JSON record in one
// attribute. normalize_prelude first classifies the prelude, then folds it in order while Context
// gathers the scalar bindings, and finally substitutes these into the encodes and the kernel.
// Record k, name k and appended parameter k all belong to allocation k. Helpers refuse by throwing
// Refused, which normalize turns back into a returned failure. The attribute also marks a function
// that is already normalized.
constexpr std::string_view kAttribute = "talvex.implicit_tensor_maps";

// A refusal on its way out to `normalize`.
struct Refused {
  Failure failure;
};

// Being noreturn lets a value-returning function such as static_int end in a refusal without a
// return statement.
[[noreturn]] void refuse(std::string message) { throw Refused{Failure::unsupported(std::move(message))}; }

// Bridges the two error styles: a failed Result becomes a thrown Refused, so callers can use the
// value directly inside an expression.
template <class T>
T take(Result<T> result) {
  if (!result.ok()) throw Refused{std::move(result).failure()};
  return std::move(result).value();
}

// Compares the type index itself, so an object of a derived type does not match; null gives false.
bool is_exactly(const ObjectRef& object, Kind kind) {
  return object && object.type_index() == tvm::ir::type_index(kind);
}

std::string kind_name(const ObjectRef& node) {
  std::optional<std::string_view> kind = analyze::kind(node);
  return kind ? std::string(*kind) : "unknown node";
}

std::optional<std::string> string_text(const ObjectRef& expr) {
  if (!is_exactly(expr, Kind::StringImm)) return std::nullopt;
  return tvm::ir::StringImm::unchecked(expr)->value.str();
}

// The call when `expr` is an "ir.Call" (exactly) of `op`.
std::optional<tvm::ir::Call> op_call(const ObjectRef& expr, std::string_view op) {
  if (!is_exactly(expr, Kind::Call)) return std::nullopt;
  tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
  // A call whose operator name cannot be read refuses the whole normalization instead of counting
  // as no match.
  if (take(analyze::call_op_name(*call.get())) != op) return std::nullopt;
  return call;
}

// The same, when its first argument is the string literal `first`.
std::optional<tvm::ir::Call> call_of(const ObjectRef& expr, std::string_view op, std::string_view first) {
  std::optional<tvm::ir::Call> call = op_call(expr, op);
  // The count is tested before the first argument is read. An argument that is not a string
  // literal yields no text and so never equals `first`.
  if (!call || (*call)->args.size() == 0 || string_text((*call)->args[0]) != first) return std::nullopt;
  return call;
}

// Enum arguments of an encode: the value indexes the row, a null row is
// JSON null.
struct EnumTable {
  std::string_view field;
  std::array<const char*, 4> rows;
  // Number of valid rows. It is needed because null is itself a meaningful row: interleave has 3
  // rows, the first null, and its unused fourth slot is null too.
  int64_t count;
};
// The order is the order of the arguments, as parse_encode reads one argument per table. Swizzle
// value 2 gives "64B", and fill_mode 1 gives "nan".
constexpr EnumTable kEnums[] = {
    {"interleave", {nullptr, "16B", "32B"}, 3},
    {"swizzle", {nullptr, "32B", "64B", "128B"}, 4},
    {"l2_promotion", {nullptr, "64B", "128B", "256B"}, 4},
    {"fill_mode", {"zero", "nan"}, 2},
};

// The accepted force_cu_dtype values other than -1.
struct ForcedDtype {
  int64_t value;
  std::string_view dtype;
  std::string_view field;
  std::string_view name;
};
// Value and dtype must both match a row: 11 with float32 sets tma_dtype to "tf32", while 11 with
// float4_e2m1fn is refused. The field column names the record key to set.
constexpr ForcedDtype kForcedDtypes[] = {
    {11, "float32", "tma_dtype", "tf32"},
    {13, "float4_e2m1fn", "fp4_shared_layout", "align8_packed"},
    {14, "float4_e2m1fn", "fp4_shared_layout", "align16_padded"},
};

// The list arguments of an encode from position 5 on: (name, count for
// rank r as r + delta).
constexpr std::pair<std::string_view, int64_t> kLists[] = {
    {"global_shape", 0}, {"global_strides", -1}, {"box_shape", 0}, {"element_strides", 0}};

// What the helpers share during one normalization. It refers to the function without owning it, so
// it must not outlive the call; of its members, fold_statement changes only host_bindings.
struct Context {
  const tvm::vura::stmt::PrimFunc& func;
  std::vector<tvm::ir::Var> scalar_params;
  tvm::analysis::Analyzer analyzer;
  tvm_ffi::Any version;
  // At most one entry per variable. Earlier bindings are substituted into a value before it is
  // stored, so one substitution pass resolves a chain of bindings.
  std::vector<std::pair<tvm::ir::Var, tvm::ir::Expr>> host_bindings;

  tvm::ir::PrimExpr simplify(const ObjectRef& expr) const { return analyzer.simplify(take(analyze::prim(expr))); }

  // Builds a new map from the bindings made so far; a map taken earlier does not follow later
  // changes.
  tvm_ffi::Map binding_map() const {
    std::vector<tvm_ffi::Map::Entry> entries;
    for (const auto& [var, value] : host_bindings) entries.emplace_back(tvm_ffi::Any(var), tvm_ffi::Any(value));
    return tvm_ffi::Map::from(entries);
  }

  // Simplifies but does not apply the host bindings, so a caller whose expression may use them
  // must substitute first. The label only completes the message.
  int64_t static_int(const ObjectRef& expr, std::string_view label) const {
    tvm::ir::PrimExpr simplified = simplify(expr);
    if (std::optional<int64_t> value = analyze::int_imm(simplified)) return *value;
    refuse("host TensorMap " + std::string(label) + " must be a static integer for TalVex, got " +
           kind_name(simplified));
  }

  nlohmann::json enum_value(const EnumTable& table, const ObjectRef& expr) const {
    int64_t value = static_int(expr, table.field);
    // The check must come before the cast to size_t, where a negative value would wrap to a huge
    // index. The limit is the table's count, not the array's size of 4.
    if (value < 0 || value >= table.count) {
      refuse("host TensorMap " + std::string(table.field) + " enum value " + std::to_string(value) +
             " is not supported by TalVex");
    }
    const char* name = table.rows[static_cast<size_t>(value)];
    return name ? nlohmann::json(name) : nlohmann::json();
  }

  // The semantic IR JSON of the simplified expression, which may use only
  // what host rendering can compute from the scalar parameters.
  nlohmann::json serialize_integer(const ObjectRef& expr, const std::string& label) const {
    tvm::ir::PrimExpr simplified = simplify(expr);
    // Parameters are matched by identity, not by name: another variable with the same name as a
    // parameter is not available.
    auto available = [&](const ObjectRef& var) {
      return std::any_of(scalar_params.begin(), scalar_params.end(),
                         [&](const tvm::ir::Var& p) { return analyze::same(p, var); });
    };
    if (auto failure = validate_integer_expression(simplified, available, "host TensorMap " + label)) {
      throw Refused{std::move(*failure)};
    }
    return serialization::semantic_ir_json(simplified, version).str();
  }
};

// The variable a canonical single-descriptor stack allocation binds.
std::optional<tvm::ir::Var> tensor_map_alloca(const Context& c, const ObjectRef& stmt) {
  if (!analyze::is_object_of(stmt, Kind::Bind)) return std::nullopt;
  tvm::vura::Bind bind = tvm::vura::Bind::unchecked(stmt);
  std::optional<tvm::ir::Call> call = call_of(bind->value, "vura.tvm_stack_alloca", "tensormap");
  if (!call) return std::nullopt;
  // From here on the statement is known to be a descriptor allocation, so a deviation is refused,
  // not passed on as an ordinary binding. The count is read before the prelude is folded, so it
  // must be constant without help from host bindings.
  if ((*call)->args.size() != 2 || c.static_int((*call)->args[1], "allocation count") != 1) {
    refuse("TalVex only supports canonical single-descriptor TensorMap stack allocations");
  }
  if (!is_tensor_map_pointer(bind->var)) refuse("host TensorMap allocation must bind a variable with TensorMap type");
  return bind->var;
}

// Recognises the call by its packed function name alone. The target is matched in
// normalize_prelude, and the argument count and values are checked in parse_encode.
std::optional<tvm::ir::Call> encode_call(const ObjectRef& stmt) {
  if (!analyze::is_object_of(stmt, Kind::Evaluate)) return std::nullopt;
  return call_of(tvm::vura::Evaluate::unchecked(stmt)->value, "vura.tvm_call_packed",
                 "runtime.cuTensorMapEncodeTiled");
}

// (base buffer name, serialised byte offset) of a global address: byte
// offsets around a data projection, followed through buffers declared over
// views of other buffers down to a parameter buffer.
std::pair<std::string, nlohmann::json> base_buffer_and_offset(const Context& c,
                                                              const analyze::BufferBindings& bindings,
                                                              ObjectRef address) {
  std::vector<tvm::ir::Expr> offsets;
  analyze::IdSet followed;  // declarations may refer to each other in a cycle
  std::optional<tvm::vura::BufferVar> root;
  while (!root) {
    // Peels nested additions from the outside in: add(add(data, 16), 8) records 8, then 16, and
    // leaves data as the address.
    for (auto add = op_call(address, "vura.handle_add_byte_offset"); add && (*add)->args.size() == 2;
         add = op_call(address, "vura.handle_add_byte_offset")) {
      offsets.push_back((*add)->args[1]);
      address = (*add)->args[0];
    }
    std::optional<tvm::vura::BufferVar> buffer = take(decode::projected_buffer(address));
    // A buffer that was already followed means the declarations form a cycle. Refusing here is
    // what guarantees that the outer loop ends.
    if (!buffer || !followed.add(analyze::buffer_ref(*buffer))) {
      refuse("host TensorMap global address must derive from a typed-buffer data projection");
    }
    // The key is either a buffer, which becomes the root and ends the loop, or another address
    // expression, which the next round peels in the same way. Offsets from all rounds add up.
    ObjectRef key = take(bindings.storage_key(analyze::buffer_ref(*buffer)));
    root = analyze::as_buffer(key);
    address = key;
  }
  // A zero literal stands for an address without offsets, so the record holds an integer
  // expression in that case too.
  tvm::ir::Expr offset = tvm::ir::IntImm::new_("int64", 0);
  if (!offsets.empty()) {
    offset = offsets[0];
    for (size_t i = 1; i < offsets.size(); ++i) offset = tvm::prim::Add::with_span(offset, offsets[i], {});
  }
  nlohmann::json serialized = c.serialize_integer(offset, "global address byte offset");
  const std::string name = analyze::buffer_name(*root);
  const auto& params = c.func->params;
  bool is_param = false;
  // Ownership is decided by identity with a parameter, so a local buffer that shares a parameter's
  // name is refused.
  for (int64_t i = 0; i < params.size() && !is_param; ++i) is_param = analyze::same(params[i], *root);
  if (!is_param) refuse("host TensorMap base buffer " + frontend::quoted(name) + " is not a PrimFunc parameter");
  return {name, std::move(serialized)};
}

// Argument 0 is the packed function name, followed by the allocation, dtype, rank and global
// address. The lists start at position 5, then come four enums and an optional forced dtype. The
// name stored here is provisional; normalize_prelude replaces it once unique names are chosen.
nlohmann::json parse_encode(const Context& c, const analyze::BufferBindings& bindings, const tvm::ir::Call& call,
                            const tvm::ir::Var& allocation) {
  const std::string name = allocation->name.str();
  const auto& args = call->args;
  const int64_t n = args.size();
  // The count is tested first because arguments 1 to 3 are read before the exact length can be
  // known from the rank.
  if (n < 4 || !analyze::same(args[1], allocation)) {
    refuse("host TensorMap encode does not target allocation " + frontend::quoted(name));
  }
  std::optional<std::string> dtype = string_text(args[2]);
  if (!dtype) refuse("host TensorMap dtype must be a static dtype string");
  const int64_t rank = c.static_int(args[3], "rank");
  if (rank < 1 || rank > 5) refuse("host TensorMap rank must be in 1..5, got " + std::to_string(rank));
  // Five leading arguments, lists of r, r - 1, r and r entries, and four enums make 4r + 8; the
  // forced dtype adds one. Rank 2 thus takes 16 or 17. After this check the running position
  // cannot pass the end.
  if (n != 4 * rank + 8 && n != 4 * rank + 9) {
    refuse("host TensorMap rank-" + std::to_string(rank) + " encode has " + std::to_string(n) +
           " arguments; expected " + std::to_string(4 * rank + 8) + " or " + std::to_string(4 * rank + 9));
  }
  nlohmann::json record = nlohmann::json::object();
  int64_t position = 5;
  for (const auto& [list, delta] : kLists) {
    nlohmann::json values = nlohmann::json::array();
    // The strides list is one shorter than the rank, so for rank 1 it stays an empty array, but
    // the key is still written.
    for (int64_t i = 0; i < rank + delta; ++i) {
      values.push_back(c.serialize_integer(args[position++], std::string(list) + "[" + std::to_string(i) + "]"));
    }
    record[std::string(list)] = std::move(values);
  }
  for (const EnumTable& table : kEnums) record[std::string(table.field)] = c.enum_value(table, args[position++]);
  // Both keys are present in each record; null means that nothing was forced.
  record["tma_dtype"] = nullptr;
  record["fp4_shared_layout"] = nullptr;
  if (n == 4 * rank + 9) {
    // The position has now moved past the lists and enums to the last argument: index 16 for rank
    // 2 with 17 arguments. A value of -1 leaves both keys null.
    const int64_t forced = c.static_int(args[position], "force_cu_dtype");
    const auto* row = std::find_if(std::begin(kForcedDtypes), std::end(kForcedDtypes),
                                   [&](const ForcedDtype& f) { return f.value == forced && f.dtype == *dtype; });
    if (row != std::end(kForcedDtypes)) {
      record[std::string(row->field)] = row->name;
    } else if (forced != -1) {
      refuse("host TensorMap force_cu_dtype must be -1, TFLOAT32 (11) for float32, or 16U4_ALIGN8B/ALIGN16B "
             "(13/14) for float4_e2m1fn");
    }
  }
  // The address is argument 4 but is resolved last, so a bad shape, stride or enum is reported
  // before a bad address.
  auto [base, offset] = base_buffer_and_offset(c, bindings, args[4]);
  record["base_buffer"] = std::move(base);
  record["base_byte_offset"] = std::move(offset);
  record["dtype"] = *dtype;
  record["name"] = name;
  return record;
}

// A descriptor found in the prelude. The encode stays empty until its call is met, and the order
// of allocation fixes the order of records and new parameters.
struct Allocation {
  tvm::ir::Var var;
  std::optional<tvm::ir::Call> encode;
};

// The prelude's statements other than allocations and encodes: assertions
// must hold, declarations the kernel does not use are dropped, scalar
// bindings join the host bindings.
void fold_statement(Context& c, const ObjectRef& stmt, const ObjectRef& entry,
                    std::optional<analyze::IdSet>& kernel_nodes) {
  if (analyze::is_object_of(stmt, Kind::AssertStmt)) {
    // Uses the bindings made before this statement. A condition that does not reduce to a constant
    // is refused just like one that is false, since the check disappears from the result.
    ObjectRef condition = substitute(tvm::vura::AssertStmt::unchecked(stmt)->condition, c.binding_map());
    std::optional<int64_t> value = analyze::int_imm(c.simplify(condition));
    if (!value || *value == 0) refuse("host assertion before vura.device_entry must simplify to true");
    return;
  }
  if (analyze::is_object_of(stmt, Kind::DeclBuffer)) {
    tvm::vura::BufferVar buffer = tvm::vura::DeclBuffer::unchecked(stmt)->buffer;
    // The node set is built at the first declaration and kept by the caller, so the kernel is
    // traversed at most once for this purpose, and not at all without declarations.
    if (!kernel_nodes) {
      kernel_nodes.emplace();
      for (tvm_ffi::AnyView node : post_order_nodes(entry)) kernel_nodes->add(ObjectRef::borrow(node.object()));
    }
    if (kernel_nodes->contains(analyze::buffer_ref(buffer))) {
      refuse("host buffer declaration " + frontend::quoted(analyze::buffer_name(buffer)) +
             " before vura.device_entry is used by the kernel");
    }
    // Dropping the declaration does not hide it from the descriptors: normalize_prelude builds the
    // buffer bindings from the whole original body, so an address may still pass through this
    // buffer.
    return;
  }
  if (!analyze::is_object_of(stmt, Kind::Bind)) {
    refuse("unsupported host statement before vura.device_entry: " + kind_name(stmt));
  }
  tvm::vura::Bind bind = tvm::vura::Bind::unchecked(stmt);
  // Substituting before the checks means that purity and dtype are judged on the value that will
  // really be stored.
  ObjectRef value = substitute(bind->value, c.binding_map());
  for (tvm_ffi::AnyView node : post_order_nodes(value)) {
    std::optional<std::string_view> kind = analyze::kind(ObjectRef::borrow(node.object()));
    // The value is copied to the places that use the variable, including the kernel. A call or a
    // load copied that way could run more than once, or at another point than the host statement
    // did.
    if (kind == "Call" || kind == "TensorLoad") {
      refuse("host scalar binding before vura.device_entry must be a pure expression");
    }
  }
  std::string dtype = analyze::prim_dtype_text(value);
  if (!dtype.starts_with("int") && !dtype.starts_with("uint")) {
    refuse("host TensorMap binding " + frontend::quoted(bind->var->name.str()) + " must be an integer expression, got dtype " +
           frontend::quoted(dtype));
  }
  // A second binding of a variable replaces the first. The new value has already absorbed the old
  // one: with x bound to 4, binding x to x + 1 stores 5.
  std::erase_if(c.host_bindings, [&](const auto& pair) { return analyze::same(pair.first, bind->var); });
  c.host_bindings.emplace_back(bind->var, c.simplify(value));
}

// Unique names for the maps: a variable's own name while it is free and
// borne by one allocation only, else its base buffer's name + "_tmap"
// (with "_1", "_2", ... appended while taken).
std::vector<std::string> map_names(const tvm::vura::stmt::PrimFunc& func, const std::vector<Allocation>& allocations,
                                   const std::vector<nlohmann::json>& records) {
  // Starts from the function's own parameters, because the descriptors will join the same
  // parameter list.
  std::set<std::string> used;
  for (int64_t i = 0; i < func->params.size(); ++i) used.insert(func->params[i]->name.str());
  std::vector<std::string> names;
  for (size_t k = 0; k < allocations.size(); ++k) {
    std::string candidate = allocations[k].var->name.str();
    // The count includes the allocation itself, so only a result above 1 means a shared name. All
    // bearers of that name are then renamed, not just the later ones.
    const auto bearers = std::count_if(allocations.begin(), allocations.end(),
                                       [&](const Allocation& a) { return a.var->name.str() == candidate; });
    if (used.contains(candidate) || bearers > 1) {
      const std::string base = records[k]["base_buffer"].get<std::string>() + "_tmap";
      candidate = base;
      // Two allocations both named "t" over buffer "A" become "A_tmap" and "A_tmap_1", since the
      // first name is already in the set when the second is chosen.
      for (int n = 1; used.contains(candidate); ++n) candidate = base + "_" + std::to_string(n);
    }
    used.insert(candidate);
    names.push_back(std::move(candidate));
  }
  return names;
}

tvm::vura::stmt::PrimFunc normalize_prelude(const tvm::vura::stmt::PrimFunc& func, const tvm_ffi::String& version) {
  // Normalizing twice is harmless: the existing attribute is read, so that bad metadata is still
  // refused, and the function is returned as it is.
  if (func->attrs->dict.get(tvm_ffi::String(kAttribute))) {
    take(implicit_tensor_map_metadata(func));
    return func;
  }
  if (!func->body) throw Refused{Failure::host(tvm::transform::utils::missing_body_error())};
  const tvm::vura::Stmt body = *func->body.value();
  std::vector<ObjectRef> top;
  // Flattens one level only; a sequence nested in the body counts as a single top-level statement.
  if (analyze::is_object_of(body, Kind::SeqStmt)) {
    for (tvm_ffi::AnyView stmt : tvm::vura::SeqStmt::unchecked(body)->stmts) top.push_back(ObjectRef::borrow(stmt.object()));
  } else {
    top.push_back(body);
  }
  std::vector<size_t> entries;
  for (size_t i = 0; i < top.size(); ++i) {
    if (!analyze::is_object_of(top[i], Kind::AttrStmt)) continue;
    std::string_view key = tvm::vura::AttrStmt::unchecked(top[i])->attr_key.view();
    // Either attribute key marks a kernel entry, so one of each at top level counts as two entries
    // and is refused.
    if (key == "vura.device_entry" || key == "thread_extent") entries.push_back(i);
  }
  if (entries.empty()) return func;
  if (entries.size() > 1) refuse("TalVex requires exactly one top-level vura.device_entry");
  const size_t entry = entries[0];
  // Nothing precedes the kernel, so there is no prelude to fold.
  if (entry == 0) return func;

  Context c{func, scalar_parameters(func), tvm::analysis::Analyzer::new_(), tvm_ffi::Any(version), {}};
  std::vector<std::pair<std::optional<tvm::ir::Var>, std::optional<tvm::ir::Call>>> forms;
  // The whole prelude is classified before anything is folded. A function without descriptors
  // therefore leaves unchanged at the next test, before fold_statement could refuse one of its
  // host statements.
  for (size_t i = 0; i < entry; ++i) forms.emplace_back(tensor_map_alloca(c, top[i]), encode_call(top[i]));
  if (std::none_of(forms.begin(), forms.end(), [](const auto& f) { return f.first || f.second; })) return func;
  // The new body consists of the entry alone, so statements after it would be lost. This is tested
  // only once a descriptor is known to be involved.
  if (entry + 1 != top.size()) refuse("TalVex does not support host statements after the top-level vura.device_entry");

  std::vector<Allocation> allocations;
  std::optional<analyze::IdSet> kernel_nodes;
  for (size_t i = 0; i < entry; ++i) {
    const std::optional<tvm::ir::Var>& allocated = forms[i].first;
    const std::optional<tvm::ir::Call>& encode = forms[i].second;
    if (allocated) {
      bool again = std::any_of(allocations.begin(), allocations.end(),
                               [&](const Allocation& a) { return analyze::same(a.var, *allocated); });
      if (again) refuse("host TensorMap " + frontend::quoted((*allocated)->name.str()) + " is allocated more than once");
      allocations.push_back({*allocated, std::nullopt});
    } else if (encode) {
      const auto& args = (*encode)->args;
      // Searches only the allocations met so far, which forces an encode to come after the
      // allocation it fills.
      auto target = std::find_if(allocations.begin(), allocations.end(), [&](const Allocation& a) {
        return args.size() >= 2 && analyze::same(args[1], a.var);
      });
      if (target == allocations.end()) refuse("host TensorMap encode targets no preceding allocation");
      if (target->encode) refuse("host TensorMap " + frontend::quoted(target->var->name.str()) + " is encoded more than once");
      target->encode = *encode;
    } else {
      fold_statement(c, top[i], top[entry], kernel_nodes);
    }
  }
  // Gathers all missing encodes first, so one message names them together.
  std::vector<std::string> unencoded;
  for (const Allocation& a : allocations) {
    if (!a.encode) unencoded.push_back(a.var->name.str());
  }
  if (!unencoded.empty()) refuse("host TensorMaps are not encoded: " + quoted_list(unencoded));

  const analyze::BufferBindings bindings = analyze::BufferBindings::build(walk_statements(body));
  const tvm_ffi::Map final_bindings = c.binding_map();
  std::vector<nlohmann::json> records;
  for (const Allocation& a : allocations) {
    ObjectRef encode = substitute(*a.encode, final_bindings);
    // Substitution returns a general object, so its kind must be confirmed before the unchecked
    // conversion to a call below.
    if (!is_exactly(encode, Kind::Call)) {
      throw Refused{Failure::host("TypeError", "Cannot convert from type `" + tvm_ffi::AnyView(encode).type_name() +
                                                   "` to `ir.Call`")};
    }
    records.push_back(parse_encode(c, bindings, tvm::ir::Call::unchecked(encode), a.var));
  }

  // Names are chosen after parsing because a fallback name needs the base buffer found in the
  // record.
  const std::vector<std::string> names = map_names(func, allocations, records);
  std::vector<tvm_ffi::Map::Entry> renames;
  std::vector<tvm::ir::Var> params;
  for (int64_t i = 0; i < func->params.size(); ++i) params.push_back(func->params[i]);
  for (size_t k = 0; k < allocations.size(); ++k) {
    records[k]["name"] = names[k];
    tvm::ir::Var var = allocations[k].var;
    if (names[k] != var->name.str()) {
      // A renamed variable is a new object, so uses of the old one in the kernel must be replaced
      // as well; the map collects these pairs. An unchanged name keeps its variable and needs no
      // entry.
      tvm::ir::Var renamed = tvm::ir::Var::copy_with(var, tvm_ffi::String(names[k]), var->ty);
      renames.emplace_back(tvm_ffi::Any(var), tvm_ffi::Any(renamed));
      var = renamed;
    }
    // Descriptors follow the original parameters, whose positions stay the same.
    params.push_back(std::move(var));
  }
  // Starting from the entry is what drops the prelude. The host bindings go in first, then the
  // renames replace the descriptor variables with the new parameters.
  ObjectRef new_body = substitute(substitute(top[entry], final_bindings), tvm_ffi::Map::from(renames));

  std::vector<tvm_ffi::Map::Entry> attrs = func->attrs->dict.items();
  // Existing attributes are kept, and the records are added as the text of one JSON array.
  attrs.emplace_back(tvm_ffi::Any(tvm_ffi::String(kAttribute)), tvm_ffi::Any(tvm_ffi::String(nlohmann::json(records).dump())));
  return tvm::vura::stmt::PrimFunc::with_metadata(std::move(params), tvm::vura::Stmt::unchecked(new_body),
                                                  func->return_type, tvm::ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(attrs)),
                                                  func->span);
}

}  // namespace

analyze::Result<tvm::vura::stmt::PrimFunc> normalize(const tvm::vura::stmt::PrimFunc& func, const tvm_ffi::String& version) {
  // Refusals and host errors take different ways out: catch_host handles host errors, and the
  // handler outside it unpacks Refused. Callers get a Result either way.
  try {
    return analyze::catch_host([&] { return normalize_prelude(func, version); });
  } catch (Refused& refused) {
    return std::move(refused.failure);
  }
}

}  // namespace frontend::emit::raw_tma::host_prelude

namespace frontend {

// Success and failure both pass through service_result, so the caller receives a map in either
// case.
tvm_ffi::Map normalize_host_tensor_maps(tvm::vura::stmt::PrimFunc func, tvm_ffi::String version) {
  analyze::Result<tvm::vura::stmt::PrimFunc> normalized = emit::raw_tma::host_prelude::normalize(func, version);
  if (!normalized.ok()) return service_result(std::move(normalized).failure());
  return service_result(tvm_ffi::Any(std::move(normalized).value()));
}

}  // namespace frontend
