/*
 * Records a kernel's nodes one at a time: each gets a source-map entry, a tile-call slot and the
 * reasons it is unsupported. record_node reads the op id, appends the entry and slot, then runs
 * the bitwise check, the recorder table and either tile-call resolution or the packed-operand
 * check. An unsupported construct becomes an "op#n:" reason and lets recording go on, while other
 * failures go back to the caller. Nodes must arrive in op-id order, because an id is the source
 * map's size when its node arrives.
 */
#include "frontend/analyze/kernel/facts.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/node_text.h"
#include "frontend/analyze/base/spans.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/kernel/launch_validation.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/analyze/kernel/vector.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/analyze/layout/tmem_view.h"
#include "frontend/analyze/tile_forms/resolve.h"
#include "frontend/decode/decoded.h"
#include "frontend/dtypes.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;
using tvm_ffi::ObjectRef;

// "op#<n>:", the start of every text filed for the node with op id n.
std::string op_prefix(size_t op_id) {
  // A 64-bit id has at most 20 digits, so 24 characters hold it. to_chars writes no terminator,
  // hence the append by range: id 12 gives "op#12:".
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), op_id).ptr;
  std::string prefix = "op#";
  prefix.append(digits, end);
  prefix += ':';
  return prefix;
}

// The reasons of the node with op id n, each filed as "op#<n>:<reason>".
// Most nodes have none, so the prefix is written only for a reason.
class NodeReasons {
 public:
  // Holds the caller's list by reference, so reasons land there at once and the object must not
  // outlive the list.
  NodeReasons(std::vector<std::string>& reasons, size_t op_id) : reasons_(reasons), op_id_(op_id) {}
  void add(std::string_view reason) {
    std::string text = op_prefix(op_id_);
    text += reason;
    reasons_.push_back(std::move(text));
  }

  // An Unsupported failure of `result` becomes the node's reason; any other
  // failure is returned.
  template <class T>
  std::optional<Failure> file(Result<T> result) {
    if (result.ok()) return std::nullopt;
    if (const auto* unsupported = result.failure().template get_if<Failure::Unsupported>()) {
      add(unsupported->message);
      return std::nullopt;
    }
    return std::move(result).failure();
  }

  // A check has three outcomes: it could not run (its failure is returned), it found a fault (the
  // message becomes a reason), or it found nothing.
  std::optional<Failure> file_check(Result<CheckMessage> check) {
    if (!check.ok()) return std::move(check).failure();
    if (check.value()) add(*check.value());
    return std::nullopt;
  }

 private:
  std::vector<std::string>& reasons_;
  size_t op_id_;
};

// Whether the call's destination or a region operand lives in tensor memory.
bool touches_tmem(const tile_forms::ParsedTileCall& call) {
  if (is_tmem_scope(call.destination.scope)) return true;
  for (const tile_forms::TileOperand& operand : call.operands) {
    // Operands that are not regions give null here and are passed over.
    const auto* region = std::get_if<tile_forms::TileRegion>(&operand);
    if (region && is_tmem_scope(region->scope)) return true;
  }
  return false;
}

std::optional<Failure> record_attr(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  // The unchecked cast relies on the recorder table, which calls this only for nodes of the
  // matching kind; the same holds for the recorders below.
  return reasons.file_check(validate_attr_stmt(ctx, *tvm::vura::AttrStmt::unchecked(node).get()));
}

std::optional<Failure> record_for(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  return reasons.file_check(validate_for(ctx, *tvm::vura::For::unchecked(node).get()));
}

std::optional<Failure> record_store(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  const tvm::vura::BufferVar& buffer = tvm::vura::BufferStore::unchecked(node)->buffer;
  if (!is_supported_buffer_dtype(ctx, buffer)) {
    reasons.add("BufferStore(dtype=" + buffer_dtype(buffer) + ")");
  }
  return std::nullopt;
}

std::optional<Failure> record_load(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  tvm::ir::TensorLoad load = tvm::ir::TensorLoad::unchecked(node);
  std::optional<tvm::vura::BufferVar> buffer = as_buffer(load->buffer);
  // A source that is not a buffer ends the recording with a failure, whereas an unsupported dtype
  // only adds a reason. One load can therefore file two reasons, its dtype and its vector form.
  if (!buffer) return Failure::not_covered("TensorLoad source is not a typed buffer");
  if (!is_supported_buffer_dtype(ctx, *buffer)) {
    reasons.add("TensorLoad(dtype=" + buffer_dtype(*buffer) + ")");
  }
  return reasons.file(classify_vector_buffer_load(ctx, load, *buffer));
}

std::optional<Failure> record_ramp(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  return reasons.file(
      classify_contiguous_ramp(ctx, tvm::prim::Ramp::unchecked(node), std::nullopt));
}

std::optional<Failure> record_shuffle(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  return reasons.file(classify_vector_extract(ctx, tvm::prim::Shuffle::unchecked(node)));
}

std::optional<Failure> record_cast(const Ctx& ctx, const ObjectRef& node, NodeReasons& reasons) {
  Result<std::string> from = dtype_of(tvm::prim::Cast::unchecked(node)->value);
  if (!from.ok()) return std::move(from).failure();
  Result<std::string> to = dtype_of(node);
  if (!to.ok()) return std::move(to).failure();
  // Both ends must be listed in the schema. If "bool" were not, a cast from "int32" to it would
  // file "Cast(int32->bool)".
  if (!ctx.schema.cast_dtypes.contains(from.value()) ||
      !ctx.schema.cast_dtypes.contains(to.value())) {
    reasons.add("Cast(" + from.value() + "->" + to.value() + ")");
  }
  return std::nullopt;
}

using Recorder = std::optional<Failure> (*)(const Ctx&, const ObjectRef&, NodeReasons&);
// Pairs a node kind with its check. The recorder casts without testing, so a wrong pairing would
// read the node as another type.
struct KindRecorder {
  Kind kind;
  Recorder record;
};
constexpr KindRecorder kKindRecorders[] = {
    {Kind::AttrStmt, &record_attr},
    {Kind::For, &record_for},
    {Kind::BufferStore, &record_store},
    {Kind::TensorLoad, &record_load},
    {Kind::Ramp, &record_ramp},
    {Kind::Shuffle, &record_shuffle},
    {Kind::Cast, &record_cast},
};

// Integer operands, or booleans outside the shifts.
std::optional<Failure> record_bitwise_operands(const BitwiseExpr& bitwise, NodeReasons& reasons) {
  const std::vector<std::string>& integers = dtypes::integer_dtypes();
  for (const ObjectRef& operand : bitwise.operands) {
    Result<std::string> dtype = dtype_of(operand);
    if (!dtype.ok()) return std::move(dtype).failure();
    bool integer = std::find(integers.begin(), integers.end(), dtype.value()) != integers.end();
    // Booleans pass for operations such as and, or and xor, but not for names that start with
    // "shift_".
    bool boolean = dtype.value() == "bool" && !bitwise.operation.starts_with("shift_");
    if (!integer && !boolean) {
      // Filed per operand: two "float32" operands give two reasons for the same node.
      reasons.add(std::string(bitwise.operation) +
                  " requires scalar integer or boolean operands, got " + dtype.value());
    }
  }
  return std::nullopt;
}

// Arithmetic and comparisons (`kind` is one) on a packed vector dtype need
// an explicit vector operation.
std::optional<Failure> record_packed_operands(const Ctx& ctx, const ObjectRef& node,
                                              std::string_view kind, NodeReasons& reasons) {
  auto operands = topology_operands(node);
  // A node without an operand pair has nothing to check here.
  if (!operands) return std::nullopt;
  bool packed = false;
  for (const tvm::ir::PrimExpr& operand : {operands->first, operands->second}) {
    std::optional<tvm::ir::Type> type = expr_type(operand);
    std::optional<tvm_ffi::DataType> dtype = type ? prim_dtype(*type) : std::nullopt;
    if (!dtype) return Failure::not_covered("binary operand without a primitive type");
    // A common dtype's kept text, read in place.
    const std::string* common = common_dtype_text(*dtype);
    // One packed operand is enough. The loop still visits the second, so its missing type is
    // reported even when the first was packed, and the reason is filed once per node.
    packed = packed || (common != nullptr ? ctx.schema.vector_dtype_abis.contains(*common)
                                          : ctx.schema.vector_dtype_abis.contains(dtype_text(*dtype)));
  }
  if (packed) {
    reasons.add(std::string(kind) +
                " on packed vector storage requires an explicit CUDA/PTX vector operation");
  }
  return std::nullopt;
}

// `texts` answers the node's printed text; without it the text is the
// node's type key.
std::optional<Failure> append_source_map_entry(SourceMap& source_map, const ObjectRef& node,
                                               NodeTexts* texts) {
  // The steps that can fail come before the append, so a failure leaves the source map without a
  // partial entry.
  Result<std::string_view> runtime = runtime_kind_view(node);
  if (!runtime.ok()) return std::move(runtime).failure();
  Result<std::string> text = texts != nullptr ? texts->text(node) : Result<std::string>(std::string(runtime.value()));
  if (!text.ok()) return std::move(text).failure();
  std::optional<std::string> op_name;  // a call's alone
  if (tvm::ir::is_kind(node.type_index(), tvm::ir::Kind::Call)) {
    Result<std::optional<std::string>> name = call_op_name(node);
    if (!name.ok()) return std::move(name).failure();
    // The map holds the canonical name, while call_op_name gives the raw one. A call whose callee
    // is not an operation leaves the name empty.
    if (name.value()) op_name = decode::canonical_op_name(*name.value());
  }
  std::optional<tvm::ir::Span> span = node_span(node);
  // A node without a span is entered with a null reference, which keeps its place in the map.
  source_map.append(runtime.value(), op_name, span ? ObjectRef(std::move(*span)) : ObjectRef(), text.value());
  return std::nullopt;
}

}  // namespace

std::optional<Failure> KernelFacts::record_refused_node(const ObjectRef& node) {
  // No checks run and no text is printed, but the node still takes an entry and a tile-call slot
  // so that later nodes keep their op ids.
  if (auto failure = append_source_map_entry(source_map, node, nullptr)) return failure;
  tile_calls.append_node();
  return std::nullopt;
}

std::optional<Failure> KernelFacts::record_node(const Ctx& ctx, const ObjectRef& node) {
  const std::optional<std::string_view> kind = analyze::kind(node);
  if (!kind) return std::move(kind_or_bail(node)).failure();
  // Read before the entry is appended: with three nodes recorded, this one is op#3. Reading it
  // afterwards would shift each reason by one.
  const size_t op_id = source_map.size();
  const schema::NodeKindAnswers answers = schema::node_kind_answers(node.type_index(), *kind);
  // An unknown kind is noted without returning, so the node still gets its entry and the checks
  // below.
  if (!answers.known) {
    unsupported_kinds.push_back(op_prefix(op_id) + std::string(*kind));
  }
  if (auto failure = append_source_map_entry(source_map, node, &ctx.node_texts)) return failure;
  // The slot is added for each node, tile call or not, so slots and source-map entries stay in
  // step. resolve_last below fills this one, so no other slot may be appended in between.
  tile_calls.append_node();

  NodeReasons node_reasons(reasons, op_id);
  if (std::optional<BitwiseExpr> bitwise = bitwise_expr(node)) {
    if (auto failure = record_bitwise_operands(*bitwise, node_reasons)) return failure;
  }
  for (const KindRecorder& recorder : kKindRecorders) {
    // A kind without a recorder matches no row and goes on to the checks below.
    if (node.type_index() != tvm::ir::type_index(recorder.kind)) continue;
    if (auto failure = recorder.record(ctx, node, node_reasons)) return failure;
  }
  if (node.type_index() == tvm::ir::type_index(Kind::TilePrimitiveCall)) {
    Result<tile_forms::ParsedTileCall> parsed = tile_forms::resolve_tile_call(ctx, node);
    // Work the call's budget refused refuses the tile call, whatever form the
    // parse settled on without it.
    if (std::optional<std::string> refused = ctx.budget.take_refusal()) {
      node_reasons.add(*std::move(refused));
      return std::nullopt;
    }
    if (!parsed.ok()) {
      // An unsupported form leaves the slot unresolved and lets the kernel's remaining nodes be
      // recorded; other failures are returned, with the node's span where they lack one.
      if (const auto* refused = parsed.failure().get_if<Failure::Unsupported>()) {
        node_reasons.add(refused->message);
        return std::nullopt;
      }
      return with_node_span(std::move(parsed).failure(), node);
    }
    // Once one tile call touches tensor memory the flag stays set for the kernel. It is read
    // before the parsed call is moved away.
    uses_tmem_tiles = uses_tmem_tiles || touches_tmem(parsed.value());
    tile_calls.resolve_last(std::move(parsed).value());
    return std::nullopt;
  }
  if (!answers.arithmetic && !answers.comparison) return std::nullopt;
  return record_packed_operands(ctx, node, *kind, node_reasons);
}

}  // namespace frontend::analyze
