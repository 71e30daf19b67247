/*
 * Rewrites a JSON graph by editing its node list, in which nodes refer to each other by index.
 * MutateGraph parses the text, checks its frame with valid(), lets a seeded Mutator apply one
 * mutation and passes the result through the host's reader and writer. The Mutator first collects
 * the references it may redirect and the field that names each array. Mutations append nodes but
 * do not remove or reorder them, so recorded indices stay good. share() and compatible_expr() take
 * an existing node only if reaches() finds no path from it back to the referring node, which would
 * close a cycle.
 */
#include "graph_mutator.h"

#include <array>
#include <cstddef>
#include <random>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/error.h"
#include "ffi/string.h"
#include "host_values.h"

namespace fuzz {
namespace {

using nlohmann::json;

// Kinds of node, by type key.
const std::unordered_set<std::string_view>& ExprKinds() {
  static const std::unordered_set<std::string_view> kinds{
      "prim.Add",     "prim.Sub",        "prim.Mul",       "prim.Div",       "prim.Mod",   "prim.FloorDiv",
      "prim.FloorMod", "prim.Min",       "prim.Max",       "prim.EQ",        "prim.NE",    "prim.LT",
      "prim.LE",      "prim.GT",         "prim.GE",        "prim.And",       "prim.Or",    "prim.Not",
      "prim.BitwiseAnd", "prim.BitwiseOr", "prim.BitwiseXor", "prim.BitwiseNot", "prim.LShift", "prim.RShift",
      "prim.Select",  "prim.Cast",       "prim.Let",       "prim.Ramp",      "prim.Broadcast", "prim.Shuffle",
      "ir.Call",      "ir.TensorLoad",   "ir.IntImm",      "ir.FloatImm",    "ir.StringImm", "ir.Var"};
  return kinds;
}

const std::unordered_set<std::string_view>& StmtKinds() {
  static const std::unordered_set<std::string_view> kinds{
      "vura.SeqStmt",      "vura.For",        "vura.While",       "vura.IfThenElse", "vura.AttrStmt",
      "vura.BufferStore",  "vura.Evaluate",   "vura.Bind",        "vura.AllocBuffer", "vura.DeclBuffer",
      "vura.AssertStmt",   "vura.Break",      "vura.Continue",    "vura.Return",     "vura.ScopeIdDefStmt",
      "vura.TilePrimitiveCall"};
  return kinds;
}

// Fields that hold an expression operand, and arrays of them.
const std::unordered_set<std::string_view> kExprFields{"lhs",   "rhs",    "a",          "b",           "value",
                                                       "condition", "min", "extent",   "true_value",  "false_value",
                                                       "base",  "stride", "body"};
const std::unordered_set<std::string_view> kExprArrayFields{"indices", "args"};
// Fields that hold a statement, and arrays of them.
const std::unordered_set<std::string_view> kStmtFields{"body", "then_branch", "else_branch"};
const std::unordered_set<std::string_view> kStmtArrayFields{"stmts"};

// A reference to an expression or a statement: field `key` of node
// `holder`, or element `element` of the array node `holder` when `key` is
// empty.
struct Site {
  size_t holder;
  std::string key;
  size_t element;
  bool stmt;
};

// Serves one mutate() call, because collect() appends to `sites_` without clearing it. valid()
// must have returned true before that call, since the root index is then dereferenced unchecked.
class Mutator {
 public:
  Mutator(json doc, uint32_t seed) : doc_(std::move(doc)), rng_(seed) {}

  bool valid() const {
    if (!doc_.is_object() || !doc_.contains("nodes") || !doc_["nodes"].is_array()) return false;
    const json& root = doc_["root_index"];
    return root.is_number_integer() && root.get<int64_t>() >= 0 &&
           static_cast<size_t>(root.get<int64_t>()) < doc_["nodes"].size();
  }

  // One mutation; false when none applied.
  bool mutate() {
    // Each mutation returns false only before its first change to the document, so a failed
    // attempt leaves nothing behind and the sites collected here still hold for the next one.
    collect();
    for (int attempt = 0; attempt < 4; ++attempt) {
      // The 20 values split 7 to nest(), 6 to share(), 4 to repeat_element() and 3 to
      // repeat_kernel().
      const uint32_t choice = pick(20);
      bool done = false;
      if (choice < 7) {
        done = nest();
      } else if (choice < 13) {
        done = share();
      } else if (choice < 17) {
        done = repeat_element();
      } else {
        done = repeat_kernel();
      }
      if (done) return true;
    }
    return false;
  }

  std::string text() const { return doc_.dump(-1, ' ', false, json::error_handler_t::replace); }

 private:
  json& nodes() { return doc_["nodes"]; }
  size_t size() const { return doc_["nodes"].size(); }
  // The output of mt19937 is fixed by the C++ standard and the modulo adds nothing that depends on
  // the library, so a seed gives the same choices everywhere. An `n` of 0 gives 0 without drawing
  // a number.
  uint32_t pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  std::string_view type(size_t i) const {
    const json& node = doc_["nodes"][i];
    if (!node.is_object()) return {};
    auto it = node.find("type");
    if (it == node.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  }
  const json* data(size_t i) const {
    const json& node = doc_["nodes"][i];
    if (!node.is_object()) return nullptr;
    auto it = node.find("data");
    return it == node.end() ? nullptr : &*it;
  }
  bool is_expr(size_t i) const { return ExprKinds().contains(type(i)); }
  bool is_stmt(size_t i) const { return StmtKinds().contains(type(i)); }
  bool is_array(size_t i) const { return type(i) == "ffi.Array"; }

  // The node `cell` names, if it names one.
  std::optional<size_t> index(const json& cell) const {
    // With 5 nodes, 4 names a node while 5 and -1 do not. An inline integer in that range cannot
    // be told from a reference here, so collect() also tests the type of the node found.
    if (!cell.is_number_integer()) return std::nullopt;
    const int64_t v = cell.get<int64_t>();
    if (v < 0 || static_cast<size_t>(v) >= size()) return std::nullopt;
    return static_cast<size_t>(v);
  }
  std::optional<size_t> field(size_t node, std::string_view key) const {
    const json* d = data(node);
    if (d == nullptr || !d->is_object()) return std::nullopt;
    auto it = d->find(key);
    return it == d->end() ? std::nullopt : index(*it);
  }

  // The dtype of an expression's type, or empty.
  std::string dtype(size_t expr) const {
    std::optional<size_t> ty = field(expr, "ty");
    if (!ty || type(*ty) != "ir.PrimType") return {};
    const json* d = data(*ty);
    if (d == nullptr || !d->is_object() || !d->contains("dtype") || !(*d)["dtype"].is_string()) return {};
    return (*d)["dtype"].get<std::string>();
  }

  // Every node index a node's payload names (also integers that are inline
  // values: it over-approximates what a node reaches).
  template <class F>
  void for_each_child(size_t i, F&& f) const {
    // Only array elements and object fields are tried as references. A scalar payload, such as the
    // number in an "int" node, names no child.
    const json* d = data(i);
    if (d == nullptr) return;
    if (d->is_array()) {
      for (const json& cell : *d) {
        if (auto c = index(cell)) f(*c);
      }
    } else if (d->is_object()) {
      for (const auto& [key, cell] : d->items()) {
        if (auto c = index(cell)) f(*c);
      }
    }
  }

  // Depth-first walk with its own stack, so a long chain does not deepen the call stack, and
  // `seen` expands each node once however often it is shared. A node reaches itself. An inline
  // integer taken for a reference can make the answer true without a real path, which costs the
  // caller a candidate.
  bool reaches(size_t from, size_t to) const {
    std::vector<bool> seen(size());
    std::vector<size_t> stack{from};
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      if (i == to) return true;
      if (seen[i]) continue;
      seen[i] = true;
      for_each_child(i, [&](size_t c) {
        if (!seen[c]) stack.push_back(c);
      });
    }
    return false;
  }

  // The sites, the field naming each array, and the kernels.
  void collect() {
    // What an array's elements are depends on the field that refers to it, so these names must be
    // complete before the second loop examines the arrays. When several fields refer to one array,
    // the first in node order wins.
    array_field_.assign(size(), {});
    for (size_t i = 0; i < size(); ++i) {
      const json* d = data(i);
      if (d == nullptr || !d->is_object()) continue;
      for (const auto& [key, cell] : d->items()) {
        if (auto c = index(cell); c && is_array(*c) && array_field_[*c].empty()) array_field_[*c] = key;
      }
    }
    const size_t root = *index(doc_["root_index"]);
    // Overrides any field name found above, so the root's elements are not taken as operand or
    // statement sites, while repeat_element() still accepts the array.
    if (is_array(root)) array_field_[root] = "<root>";
    for (size_t i = 0; i < size(); ++i) {
      const json* d = data(i);
      if (d == nullptr) continue;
      if (d->is_object()) {
        const bool holder_is_expr = is_expr(i);
        for (const auto& [key, cell] : d->items()) {
          std::optional<size_t> c = index(cell);
          if (!c) continue;
          // `body` is in both field sets: under an expression such as `prim.Let` it is an operand,
          // under any other holder a statement.
          if (kExprFields.contains(key) && is_expr(*c) && (key != "body" || holder_is_expr)) {
            sites_.push_back({i, key, 0, false});
          } else if (kStmtFields.contains(key) && is_stmt(*c) && !holder_is_expr) {
            sites_.push_back({i, key, 0, true});
          }
        }
      } else if (d->is_array() && is_array(i)) {
        const bool exprs = kExprArrayFields.contains(array_field_[i]);
        const bool stmts = kStmtArrayFields.contains(array_field_[i]);
        for (size_t k = 0; k < d->size(); ++k) {
          std::optional<size_t> c = index((*d)[k]);
          if (!c) continue;
          if (exprs && is_expr(*c)) sites_.push_back({i, {}, k, false});
          if (stmts && is_stmt(*c)) sites_.push_back({i, {}, k, true});
        }
      }
    }
  }

  json& cell(const Site& s) {
    json& d = nodes()[s.holder]["data"];
    return s.key.empty() ? d[s.element] : d[s.key];
  }
  size_t target(const Site& s) { return *index(cell(s)); }

  // Appending leaves existing indices unchanged. The nodes a new one refers to are added first,
  // since their indices go into its payload.
  size_t add(json node) {
    nodes().push_back(std::move(node));
    return size() - 1;
  }
  size_t none() {
    if (!none_) {
      for (size_t i = 0; i < size() && !none_; ++i) {
        if (type(i) == "None") none_ = i;
      }
      if (!none_) none_ = add({{"type", "None"}});
    }
    return *none_;
  }
  size_t prim_type(const std::string& dt) {
    for (size_t i = 0; i < size(); ++i) {
      if (type(i) == "ir.PrimType" && data(i) != nullptr && data(i)->is_object() && data(i)->value("dtype", "") == dt) {
        return i;
      }
    }
    const size_t span = none();
    return add({{"type", "ir.PrimType"}, {"data", {{"span", span}, {"dtype", dt}}}});
  }
  size_t int_imm(const std::string& dt, int64_t value) {
    const size_t ty = prim_type(dt);
    const size_t v = add({{"type", "int"}, {"data", value}});
    return add({{"type", "ir.IntImm"}, {"data", {{"span", none()}, {"ty", ty}, {"value", v}}}});
  }
  size_t array(const std::vector<size_t>& items) { return add({{"type", "ffi.Array"}, {"data", items}}); }

  // An expression (not `other`) of dtype `dt` that does not reach `holder`.
  std::optional<size_t> compatible_expr(const std::string& dt, size_t holder, size_t other) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < size(); ++i) {
      if (i != other && is_expr(i) && dtype(i) == dt) candidates.push_back(i);
    }
    // Draws with replacement, at most 8 times, which bounds the number of graph walks. The result
    // can therefore be empty even though a usable candidate exists.
    for (int tries = 0; tries < 8 && !candidates.empty(); ++tries) {
      const size_t c = candidates[pick(candidates.size())];
      if (!reaches(c, holder)) return c;
    }
    return std::nullopt;
  }

  // 1 level half the time, else up to 40 (each using the one below twice).
  uint32_t levels() { return pick(2) == 0 ? 1 : 1 + pick(40); }

  bool nest() {
    if (sites_.empty()) return false;
    const Site site = sites_[pick(sites_.size())];
    return site.stmt ? nest_stmt(site) : nest_expr(site);
  }

  // Builds the chain from the bottom up and redirects the site last. Three levels of `prim.Add`
  // over x give x + x, then twice that, then 8 occurrences of x from three new binary nodes.
  bool nest_expr(const Site& site) {
    size_t below = target(site);
    std::optional<size_t> ty = field(below, "ty");
    if (!ty) return false;
    static constexpr std::array<const char*, 7> kOps{"prim.Add", "prim.Add", "prim.Add", "prim.Mul",
                                                     "prim.Sub", "prim.Max", "prim.Min"};
    const char* op = kOps[pick(kOps.size())];
    const uint32_t n = levels();
    for (uint32_t level = 0; level < n; ++level) {
      size_t rhs = below;
      // Only a single level may get a different right operand. In longer chains both operands are
      // the level below, which doubles the occurrences each time.
      if (n == 1 && pick(2) == 0) {
        if (auto other = compatible_expr(dtype(below), site.holder, below)) rhs = *other;
      }
      below = add({{"type", op}, {"data", {{"span", none()}, {"ty", *ty}, {"lhs", below}, {"rhs", rhs}}}});
    }
    cell(site) = below;
    return true;
  }

  // One wrapper kind is drawn for the whole chain. SeqStmt and IfThenElse levels may refer to the
  // level below twice and so double it; For and AttrStmt levels refer to it once.
  bool nest_stmt(const Site& site) {
    size_t below = target(site);
    std::vector<size_t> attrs;
    for (size_t i = 0; i < size(); ++i) {
      if (type(i) == "vura.AttrStmt" && data(i) != nullptr && data(i)->is_object()) attrs.push_back(i);
    }
    // Holds at most one entry. When the graph offers no usable bool expression, the first
    // IfThenElse level makes `0 < 1` and the levels above reuse it.
    std::vector<size_t> conditions;
    if (auto c = compatible_expr("bool", site.holder, site.holder)) conditions.push_back(*c);
    const uint32_t wrapper = pick(4);
    const uint32_t n = levels();
    for (uint32_t level = 0; level < n; ++level) {
      if (wrapper == 1) {
        static constexpr std::array<int64_t, 6> kExtents{1, 2, 3, 16, 256, 65536};
        // `size()` is the index this string node is about to get, so each level's loop variable
        // has a name of its own: with 20 nodes present, `fz_i20`.
        const size_t name = add({{"type", "ffi.String"}, {"data", "fz_i" + std::to_string(size())}});
        const size_t i32 = prim_type("int32");
        const size_t var = add({{"type", "ir.Var"}, {"data", {{"span", none()}, {"ty", i32}, {"name", name}}}});
        const size_t min = int_imm("int32", 0);
        const size_t extent = int_imm("int32", kExtents[pick(kExtents.size())]);
        const size_t annotations = add({{"type", "ffi.Map"}, {"data", json::array()}});
        const int64_t kind = pick(2) == 0 ? 0 : 3;  // serial or unrolled
        below = add({{"type", "vura.For"},
                     {"data",
                      {{"span", none()}, {"loop_var", var}, {"min", min}, {"extent", extent}, {"kind", kind},
                       {"body", below}, {"thread_binding", none()}, {"annotations", annotations}, {"step", none()}}}});
      } else if (wrapper == 2) {
        size_t condition;
        if (!conditions.empty()) {
          condition = conditions[pick(conditions.size())];
        } else {
          const size_t lhs = int_imm("int32", 0);
          const size_t rhs = int_imm("int32", 1);
          condition = add({{"type", "prim.LT"},
                           {"data", {{"span", none()}, {"ty", prim_type("bool")}, {"lhs", lhs}, {"rhs", rhs}}}});
          conditions.push_back(condition);
        }
        const size_t otherwise = pick(2) == 0 ? none() : below;
        below = add({{"type", "vura.IfThenElse"},
                     {"data", {{"span", none()}, {"condition", condition}, {"then_branch", below},
                               {"else_branch", otherwise}}}});
      } else if (wrapper == 3 && !attrs.empty()) {
        // Works on a copy and changes only its body, so the other fields carry over and the
        // AttrStmt already in the graph stays as it is.
        json clone = nodes()[attrs[pick(attrs.size())]];
        clone["data"]["body"] = below;
        below = add(std::move(clone));
      } else {
        // Also reached for wrapper 3 when the graph has no AttrStmt. One time in four the sequence
        // has a single statement; otherwise both entries are the same node, so 10 doubled levels
        // give 1024 occurrences.
        const size_t stmts = pick(4) == 0 ? array({below}) : array({below, below});
        below = add({{"type", "vura.SeqStmt"}, {"data", {{"span", none()}, {"stmts", stmts}}}});
      }
    }
    cell(site) = below;
    return true;
  }

  // Appends nothing: one reference is redirected. Expressions must agree in dtype, while a
  // statement may give way to a statement of another kind.
  bool share() {
    if (sites_.empty()) return false;
    const Site site = sites_[pick(sites_.size())];
    const size_t current = target(site);
    if (!site.stmt) {
      std::optional<size_t> other = compatible_expr(dtype(current), site.holder, current);
      if (!other) return false;
      cell(site) = *other;
      return true;
    }
    std::vector<size_t> candidates;
    for (size_t i = 0; i < size(); ++i) {
      if (i != current && is_stmt(i)) candidates.push_back(i);
    }
    for (int tries = 0; tries < 8 && !candidates.empty(); ++tries) {
      const size_t c = candidates[pick(candidates.size())];
      if (!reaches(c, site.holder)) {
        cell(site) = c;
        return true;
      }
    }
    return false;
  }

  // The element already present comes on top of these: 1023 copies make a run of 1024.
  uint32_t copies() {
    static constexpr std::array<uint32_t, 8> kCopies{1, 2, 3, 7, 15, 63, 255, 1023};
    return kCopies[pick(kCopies.size())];
  }

  bool repeat_element() {
    std::vector<size_t> arrays;
    for (size_t i = 0; i < size(); ++i) {
      // `array_field_` has entries only for the nodes present at collect(). None has been added
      // since, as earlier failed attempts append nothing.
      const std::string& f = array_field_[i];
      if (is_array(i) && data(i) != nullptr && data(i)->is_array() && !data(i)->empty() &&
          (f == "<root>" || kStmtArrayFields.contains(f) || kExprArrayFields.contains(f))) {
        arrays.push_back(i);
      }
    }
    if (arrays.empty()) return false;
    json& items = nodes()[arrays[pick(arrays.size())]]["data"];
    const size_t k = pick(items.size());
    const json element = items[k];
    // Elements are indices, so the run repeats references to one node: `[a, b, c]` with `k` = 1
    // and 3 copies becomes `[a, b, b, b, b, c]`.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(k) + 1, copies(), element);
    return true;
  }

  // Copies of a kernel under their own names (the attributes' symbol
  // changed), sharing its parameters and body, added to the root array (one
  // made of the kernel when the root is the kernel).
  bool repeat_kernel() {
    const size_t root = *index(doc_["root_index"]);
    std::vector<size_t> kernels;
    if (type(root) == "vura.PrimFunc") {
      kernels.push_back(root);
    } else if (is_array(root) && data(root) != nullptr && data(root)->is_array()) {
      for (const json& c : *data(root)) {
        if (auto k = index(c); k && type(*k) == "vura.PrimFunc") kernels.push_back(*k);
      }
    }
    if (kernels.empty()) return false;
    const size_t kernel = kernels[pick(kernels.size())];
    if (data(kernel) == nullptr || !data(kernel)->is_object()) return false;
    std::vector<size_t> added;
    // One time in four the same node is listed again, name and all, instead of being cloned.
    const bool same_node = pick(4) == 0;
    const uint32_t n = pick(2) == 0 ? 1 + pick(4) : copies();
    for (uint32_t c = 0; c < n; ++c) {
      if (same_node) {
        added.push_back(kernel);
        continue;
      }
      // Copying the node copies the indices in it, so parameters and body stay shared; only the
      // attributes are replaced.
      json clone = nodes()[kernel];
      renamed_attrs(clone["data"], c);
      added.push_back(add(std::move(clone)));
    }
    if (is_array(root)) {
      json& items = nodes()[root]["data"];
      for (size_t a : added) items.push_back(a);
    } else {
      // The root was the kernel itself. It stays first in the new array, ahead of its copies.
      added.insert(added.begin(), kernel);
      doc_["root_index"] = array(added);
    }
    return true;
  }

  // A kernel's attributes with its "global_symbol" made unique.
  void renamed_attrs(json& kernel_data, uint32_t copy) {
    std::optional<size_t> attrs = field_of(kernel_data, "attrs");
    if (!attrs || type(*attrs) != "ir.DictAttrs") return;
    std::optional<size_t> dict = field(*attrs, "dict");
    if (!dict || type(*dict) != "ffi.Map" || data(*dict) == nullptr || !data(*dict)->is_array()) return;
    json entries = *data(*dict);
    // Map payloads are flat, with keys at even positions and each value after its key. A last key
    // without a value is passed over.
    for (size_t k = 0; k + 1 < entries.size(); k += 2) {
      std::optional<size_t> key = index(entries[k]);
      std::optional<size_t> value = index(entries[k + 1]);
      if (!key || !value || type(*key) != "ffi.String" || data(*key) == nullptr || *data(*key) != "global_symbol") {
        continue;
      }
      const json* old = data(*value);
      const std::string base = old != nullptr && old->is_string() ? old->get<std::string>() : "kernel";
      // With 50 nodes present, copy 0 of `f` becomes `f_fz50_0`. It adds four nodes in all, so
      // copy 1 becomes `f_fz54_1`.
      const std::string name = base + "_fz" + std::to_string(size()) + "_" + std::to_string(copy);
      entries[k + 1] = add({{"type", "ffi.String"}, {"data", name}});
    }
    const size_t map = add({{"type", "ffi.Map"}, {"data", std::move(entries)}});
    json attrs_node = nodes()[*attrs];
    attrs_node["data"]["dict"] = map;
    kernel_data["attrs"] = add(std::move(attrs_node));
  }
  std::optional<size_t> field_of(const json& d, std::string_view key) const {
    if (!d.is_object()) return std::nullopt;
    auto it = d.find(key);
    return it == d.end() ? std::nullopt : index(*it);
  }

  json doc_;
  std::mt19937 rng_;
  std::vector<Site> sites_;
  std::vector<std::string> array_field_;
  std::optional<size_t> none_;
};

// The graph as the host writes it after reading it, or nothing when the
// host does not read it.
std::optional<std::string> Rewritten(const std::string& text) {
  try {
    tvm_ffi::Any value = tvm_test::CallGlobal("ffi.FromJSONGraphString", {tvm_ffi::Any(text)});
    tvm_ffi::Any out = tvm_test::CallGlobal("ffi.ToJSONGraphString", {value, tvm_ffi::Any()});
    return std::string(out.as<tvm_ffi::String>().view());
  } catch (const tvm_ffi::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> MutateGraph(std::string_view text, uint32_t seed) {
  try {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    Mutator mutator(std::move(doc), seed);
    if (!mutator.valid() || !mutator.mutate()) return std::nullopt;
    std::string mutated = mutator.text();
    if (std::optional<std::string> rewritten = Rewritten(mutated)) return rewritten;
    return mutated;
  } catch (const std::exception&) {
    // nlohmann::json throws when a value has another type than the access asks for; such a graph
    // gets no mutation.
    return std::nullopt;
  }
}

}  // namespace fuzz
