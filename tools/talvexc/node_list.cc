#include "node_list.h"

#include <iostream>
#include <optional>
#include <unordered_map>

namespace talvexc {
namespace {

using ffi_host::Any;

// An object the host prints whole holds no node and at most this many
// values (itself, its fields, their elements, ...), counted by occurrence.
constexpr int kSmallValues = 64;
// Values a line prints below the node's fields and the entries of its own
// containers (the fields of an object in a field, and so on); past them a
// value is "...".
constexpr int kNestedValues = 256;

bool IsSequence(int32_t type_index) { return type_index == kTVMFFIArray || type_index == kTVMFFIList; }
bool IsMapping(int32_t type_index) { return type_index == kTVMFFIMap || type_index == kTVMFFIDict; }

std::string Quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string FirstLine(std::string text) {
  size_t end = text.find('\n');
  if (end != std::string::npos) text = text.substr(0, end) + " ...";
  return text;
}

}  // namespace

struct NodeList::State {
  Any nodes;
  int64_t count = 0;
  std::unordered_map<const TVMFFIObject*, int64_t> index;
  // The reflected fields of each type met, its ancestors' first, spans and
  // fields the type keeps out of its text left out.
  std::unordered_map<int32_t, std::vector<const TVMFFIFieldInfo*>> fields;
  // The host's text of each object found small (nullopt: not small, or the
  // host has no text for it).
  std::unordered_map<const TVMFFIObject*, std::optional<std::string>> small_texts;
  ffi_host::ObjPtr repr;  // the host's printer, if it has one
  const TVMFFITypeAttrColumn* repr_hooks = nullptr;  // the types it prints its own way

  const std::vector<const TVMFFIFieldInfo*>& FieldsOf(int32_t type_index) {
    auto found = fields.find(type_index);
    if (found != fields.end()) return found->second;
    std::vector<const TVMFFIFieldInfo*>& list = fields[type_index];
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
    if (info == nullptr) return list;
    auto add = [&](const TVMFFITypeInfo* type) {
      for (int32_t i = 0; i < type->num_fields; ++i) {
        const TVMFFIFieldInfo* f = &type->fields[i];
        std::string_view name(f->name.data, f->name.size);
        if ((f->flags & kTVMFFIFieldFlagBitMaskReprOff) != 0 || name == "span") continue;
        list.push_back(f);
      }
    };
    for (int32_t d = 1; d < info->type_depth; ++d) add(info->type_ancestors[d]);
    add(info);
    return list;
  }

  static Any Field(TVMFFIObject* object, const TVMFFIFieldInfo* f) {
    TVMFFIAny out{};
    ffi_host::Check(f->getter(reinterpret_cast<char*>(object) + f->offset, &out));
    return Any::Adopt(out);
  }

  bool IsNode(const TVMFFIAny& v) const {
    return v.type_index >= kTVMFFIStaticObjectBegin && index.contains(v.v_obj);
  }

  // Whether `v` holds no node within `budget` values; spends the budget.
  bool NodeFree(const TVMFFIAny& v, int& budget) {
    if (--budget < 0) return false;
    if (v.type_index < kTVMFFIStaticObjectBegin || ffi_host::StringView(v)) return true;
    if (IsNode(v)) return false;
    return FieldsFree(v.v_obj, budget);
  }

  // Whether the values below `object` (its elements, entries or fields)
  // hold no node within `budget` values.
  bool FieldsFree(TVMFFIObject* object, int& budget) {
    if (IsSequence(object->type_index)) {
      for (int64_t i = 0, n = ffi_host::ArraySize(object); i < n; ++i) {
        if (!NodeFree(ffi_host::ArrayAt(object, i), budget)) return false;
      }
      return true;
    }
    if (IsMapping(object->type_index)) {
      return ffi_host::ForEachMapEntry(object, [&](const TVMFFIAny& key, const TVMFFIAny& value) {
        return NodeFree(key, budget) && NodeFree(value, budget);
      });
    }
    if (object->type_index == kTVMFFIShape) return true;
    for (const TVMFFIFieldInfo* f : FieldsOf(object->type_index)) {
      if (!NodeFree(Field(object, f).raw(), budget)) return false;
    }
    return true;
  }

  // Whether the host prints the type's objects its own way (else they
  // read best by their fields, without the spans the generic form shows).
  bool HostPrinted(int32_t type_index) const {
    if (repr_hooks == nullptr) return false;
    int64_t at = int64_t{type_index} - repr_hooks->begin_index;
    return at >= 0 && at < repr_hooks->size && repr_hooks->data[at].type_index != kTVMFFINone;
  }

  std::optional<std::string> HostText(TVMFFIObject* object) {
    if (!repr || !HostPrinted(object->type_index)) return std::nullopt;
    TVMFFIAny cell{};
    cell.type_index = object->type_index;
    cell.v_obj = object;
    try {
      Any text = ffi_host::Call(repr.get(), {Any::FromView(cell)});
      if (text.is_string()) return FirstLine(std::string(text.as_str()));
    } catch (const ffi_host::Error&) {
      // No text from the host: the object is printed by its fields.
    }
    return std::nullopt;
  }

  static inline const std::optional<std::string> kNoText;

  // The host's text of an object that holds no node and few values.
  const std::optional<std::string>& SmallText(TVMFFIObject* object) {
    auto found = small_texts.find(object);
    if (found != small_texts.end()) return found->second;
    if (!HostPrinted(object->type_index)) return kNoText;
    int budget = kSmallValues;
    std::optional<std::string> text;
    if (FieldsFree(object, budget)) text = HostText(object);
    return small_texts.emplace(object, std::move(text)).first->second;
  }
};

namespace {

// One node's line.
class LineWriter {
 public:
  LineWriter(NodeList::State& state, NodeLine& line) : state_(state), line_(line) {}

  void Fields(TVMFFIObject* object, int level) {
    bool first = true;
    for (const TVMFFIFieldInfo* f : state_.FieldsOf(object->type_index)) {
      if (!first) out() += ", ";
      first = false;
      out().append(f->name.data, f->name.size);
      out() += '=';
      Value(NodeList::State::Field(object, f).raw(), level);
    }
  }

  // `level` 0 is a field of the node, 1 an entry of one of its containers
  // or a field of an object in one of its fields; deeper values share
  // kNestedValues.
  void Value(const TVMFFIAny& v, int level) {
    if (level >= 2 && nested_-- <= 0) {
      out() += "...";
      return;
    }
    if (std::optional<std::string_view> text = ffi_host::StringView(v)) {
      out() += Quoted(*text);
      return;
    }
    switch (v.type_index) {
      case kTVMFFINone: out() += "None"; return;
      case kTVMFFIBool: out() += v.v_int64 != 0 ? "True" : "False"; return;
      case kTVMFFIInt: out() += std::to_string(v.v_int64); return;
      case kTVMFFIFloat: out() += Json(v.v_float64).dump(); return;
      default: break;
    }
    if (v.type_index < kTVMFFIStaticObjectBegin) {
      out() += ToJson(Any::FromView(v)).dump();  // a data type's text, a device
      return;
    }
    TVMFFIObject* object = v.v_obj;
    if (auto node = state_.index.find(object); node != state_.index.end()) {
      out() += "op#" + std::to_string(node->second);
      line_.children.push_back(node->second);
      return;
    }
    if (IsSequence(object->type_index)) {
      out() += '[';
      for (int64_t i = 0, n = ffi_host::ArraySize(object); i < n; ++i) {
        if (i > 0) out() += ", ";
        Value(ffi_host::ArrayAt(object, i), level + 1);
      }
      out() += ']';
      return;
    }
    if (IsMapping(object->type_index)) {
      out() += '{';
      bool first = true;
      ffi_host::ForEachMapEntry(object, [&](const TVMFFIAny& key, const TVMFFIAny& value) {
        if (!first) out() += ", ";
        first = false;
        Value(key, level + 1);
        out() += ": ";
        Value(value, level + 1);
        return true;
      });
      out() += '}';
      return;
    }
    if (const std::optional<std::string>& text = state_.SmallText(object)) {
      out() += *text;
      return;
    }
    out() += ffi_host::TypeName(v);
    out() += '(';
    Fields(object, level + 1);
    out() += ')';
  }

 private:
  std::string& out() { return line_.text; }

  NodeList::State& state_;
  NodeLine& line_;
  int nested_ = kNestedValues;
};

}  // namespace

NodeList::NodeList(const Any& nodes) : state_(std::make_unique<State>()) {
  state_->nodes = nodes;
  state_->count = ffi_host::ArraySize(nodes.as_obj());
  state_->index.reserve(static_cast<size_t>(state_->count));
  for (int64_t n = 0; n < state_->count; ++n) {
    const TVMFFIAny& node = ffi_host::ArrayAt(nodes.as_obj(), n);
    if (node.type_index >= kTVMFFIStaticObjectBegin) state_->index.emplace(node.v_obj, n);
  }
  state_->repr = ffi_host::GetGlobal("ffi.ReprPrint");
  static constexpr std::string_view kHook = "__ffi_repr__";
  const TVMFFIByteArray hook{kHook.data(), kHook.size()};
  state_->repr_hooks = TVMFFIGetTypeAttrColumn(&hook);
}

NodeList::~NodeList() = default;

int64_t NodeList::size() const { return state_->count; }

NodeLine NodeList::Line(int64_t n) {
  const TVMFFIAny& node = ffi_host::ArrayAt(state_->nodes.as_obj(), n);
  NodeLine line{"op#" + std::to_string(n), ffi_host::TypeName(node), "", {}};
  if (node.type_index < kTVMFFIStaticObjectBegin) {
    line.text = ToJson(Any::FromView(node)).dump();
    return line;
  }
  int budget = kSmallValues;
  if (state_->HostPrinted(node.type_index) && state_->FieldsFree(node.v_obj, budget)) {
    if (std::optional<std::string> text = state_->HostText(node.v_obj)) {
      line.text = std::move(*text);
      return line;
    }
  }
  LineWriter(*state_, line).Fields(node.v_obj, 0);
  return line;
}

NodeLine NodeList::ValueLine(const Any& value) {
  NodeLine line{"result", ffi_host::TypeName(value.raw()), "", {}};
  LineWriter(*state_, line).Value(value.raw(), 0);
  return line;
}

ObjectCount CountObjects(const Any& value, uint64_t cap) {
  ObjectCount count;
  if (value.raw().type_index < kTVMFFIStaticObjectBegin || ffi_host::StringView(value.raw())) return count;
  NodeList::State types;  // only its table of each type's fields
  auto children_of = [&](TVMFFIObject* object) {
    std::vector<Any> children;
    auto add = [&](const TVMFFIAny& v) {
      // Texts are printed as they are, with no object under them.
      if (v.type_index >= kTVMFFIStaticObjectBegin && !ffi_host::StringView(v)) children.push_back(Any::FromView(v));
    };
    if (IsSequence(object->type_index)) {
      for (int64_t i = 0, n = ffi_host::ArraySize(object); i < n; ++i) add(ffi_host::ArrayAt(object, i));
    } else if (IsMapping(object->type_index)) {
      ffi_host::ForEachMapEntry(object, [&](const TVMFFIAny& key, const TVMFFIAny& entry) {
        add(key);
        add(entry);
        return true;
      });
    } else if (object->type_index != kTVMFFIShape) {
      for (const TVMFFIFieldInfo* f : types.FieldsOf(object->type_index)) {
        Any field = NodeList::State::Field(object, f);
        add(field.raw());
      }
    }
    return children;
  };
  auto add = [cap](uint64_t a, uint64_t b) { return b > cap - a ? cap : a + b; };
  // Each object's occurrences in the text of it (itself and all under it),
  // once its children are counted; kCounting while they are.
  constexpr uint64_t kCounting = 0;
  std::unordered_map<const TVMFFIObject*, uint64_t> under;
  struct Frame {
    TVMFFIObject* object;
    std::vector<Any> children;
    size_t next = 0;
    uint64_t total = 1;
  };
  std::vector<Frame> stack;
  auto enter = [&](TVMFFIObject* object) {
    under.emplace(object, kCounting);
    ++count.distinct;
    const int32_t type = object->type_index;
    if (IsSequence(type) || IsMapping(type) || type == kTVMFFIShape) ++count.containers;
    stack.push_back(Frame{object, children_of(object)});
  };
  enter(value.as_obj());
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      const uint64_t total = top.total;
      under[top.object] = total;
      stack.pop_back();
      if (stack.empty()) {
        count.occurrences = total;
      } else {
        stack.back().total = add(stack.back().total, total);
      }
      continue;
    }
    TVMFFIObject* child = top.children[top.next++].as_obj();
    auto found = under.find(child);
    if (found == under.end()) {
      enter(child);
    } else {
      // A child still being counted holds its parent: printed whole, the
      // text would never end.
      top.total = add(top.total, found->second == kCounting ? cap : found->second);
    }
  }
  return count;
}

std::string LineText(const NodeLine& line) {
  std::string text = line.op + ' ' + line.type + ':';
  if (!line.text.empty()) text += ' ' + line.text;
  text += '\n';
  return text;
}

void PrintNodeLines(const Any& nodes) {
  NodeList list(nodes);
  for (int64_t n = 0; n < list.size(); ++n) std::cout << LineText(list.Line(n));
}

Json NodeListJson(const Any& nodes) {
  NodeList list(nodes);
  Json listed = Json::array();
  for (int64_t n = 0; n < list.size(); ++n) {
    NodeLine line = list.Line(n);
    Json children = Json::array();
    for (int64_t child : line.children) children.push_back("op#" + std::to_string(child));
    listed.push_back(Json{{"op", std::move(line.op)},
                          {"type", std::move(line.type)},
                          {"text", std::move(line.text)},
                          {"children", std::move(children)}});
  }
  return listed;
}

}  // namespace talvexc
