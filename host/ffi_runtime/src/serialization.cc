// JSON object graphs: "ffi.ToJSONGraph", "ffi.ToJSONGraphString",
// "ffi.FromJSONGraph", "ffi.FromJSONGraphString".
//
// A graph is {"root_index", "nodes"[, "metadata"]}; nodes are written
// children first and de-duplicated by Any-equality, so shared objects stay
// shared when read back. Objects are written field by field through
// reflection, inlining the POD fields their static type says are POD.
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "containers.h"
#include "internal.h"
#include "json.h"
#include "reflection.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

// The values met so far, found again by Any-equality, each with its node
// index once written (-1 while its children are being written, which is how
// a value that contains itself is found): an open-addressed table of 8-byte
// slots (a position and 32 bits of the value's key) over the list of values,
// since the table is probed once per field written and how its probes meet
// the cache decides its speed on large graphs.
//
// Most values are objects equal only to themselves, met for the first time:
// their addresses choose their slots the way memory holds them (the slots of
// one 4 KB page side by side, the page itself hashed), so a walk over objects
// made one after another probes the table's cache lines in turn. Other values
// (strings, objects of custom equality, plain values) take the slot of their
// Any-hash.
class NodeIndex {
 public:
  static constexpr int64_t kAbsent = -2;
  static constexpr int64_t kWriting = -1;

  // Where a value's probes start and the bits its slots keep, computed once
  // per value.
  struct Key {
    uint64_t spread;  // masked into the table
    uint32_t tag;
  };

  static Key KeyOf(const TVMFFIAny& v) {
    if (EqualOnlyToItself(v)) {
      return Key{PageOrderedSpread(v.v_obj),
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v.v_obj) >> kSpreadSlotShift)};
    }
    const uint64_t hash = AnyHash(v);
    return Key{MixBits(hash), static_cast<uint32_t>(hash)};
  }

  // The node index stored for `v` (whose key is `key`), kWriting, or
  // kAbsent.
  int64_t Find(const TVMFFIAny& v, Key key) const {
    if (slots_.empty()) return kAbsent;
    for (size_t at = key.spread & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.index_plus_one == 0) return kAbsent;
      if (slot.tag == key.tag && AnyEqual(keys_[slot.index_plus_one - 1].raw(), v)) {
        return nodes_[slot.index_plus_one - 1];
      }
    }
  }

  // Stores `v`, which is not in the table, as being written; returns its
  // position for Written.
  size_t Insert(Any v, Key key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) Grow();
    const auto position = static_cast<uint32_t>(keys_.size());
    keys_.push_back(std::move(v));
    nodes_.push_back(kWriting);
    keys_of_.push_back(key);
    Place(key.spread, Slot{position + 1, key.tag});
    return position;
  }

  void Written(size_t position, int64_t node) { nodes_[position] = node; }

 private:
  struct Slot {
    uint32_t index_plus_one;  // 0 for an empty slot
    uint32_t tag;
  };

  void Place(uint64_t spread, Slot slot) {
    size_t at = spread & mask_;
    while (slots_[at].index_plus_one != 0) at = (at + 1) & mask_;
    slots_[at] = slot;
  }

  // The values are placed again in the order they were met, so the new
  // table too is written page by page.
  void Grow() {
    const size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    for (uint32_t position = 0; position < keys_of_.size(); ++position) {
      Place(keys_of_[position].spread, Slot{position + 1, keys_of_[position].tag});
    }
  }

  std::vector<Slot> slots_;
  std::vector<Any> keys_;  // by position; also keeps the written values alive
  std::vector<int64_t> nodes_;  // by position
  std::vector<Key> keys_of_;  // by position
  size_t mask_ = 0;
};

Any Adopt(TVMFFIObject* obj) { return Any::Object(ObjPtr::Adopt(obj)); }

Any JsonObject(std::initializer_list<std::pair<Any, Any>> entries) {
  std::vector<KVCell> pairs;
  pairs.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    pairs.push_back({Any(key).Release(), Any(value).Release()});
  }
  return Adopt(BuildMap(kTVMFFIMap, pairs));
}

Any JsonArray(const std::vector<Any>& items) {
  std::vector<TVMFFIAny> cells;
  cells.reserve(items.size());
  for (const Any& item : items) cells.push_back(item.raw());
  return Adopt(NewArray(cells));
}

const TVMFFIShapeCell* ShapeOf(TVMFFIObject* shape) {
  return reinterpret_cast<const TVMFFIShapeCell*>(reinterpret_cast<char*>(shape) + 24);
}

Any DTypeText(DLDataType t) {
  TVMFFIAny out{};
  ffi_host::Check(TVMFFIDataTypeToString(&t, &out));
  return Any::Adopt(out);
}

const TVMFFIAny* JsonGet(const Any& object, std::string_view key) {
  if (object.type_index() != kTVMFFIMap) return nullptr;
  Any k = Any::Str(key);
  return MapFind(object.as_obj(), k.raw());
}

// ---------------------------------------------------------------- base64
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

std::string Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) throw Error("ValueError", "base64 text length must be a multiple of 4");
  auto value = [](char c) -> int {
    const char* p = std::strchr(kBase64, c);
    return c != '\0' && p != nullptr ? static_cast<int>(p - kBase64) : -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=');
    if (pad > 0 && i + 4 != in.size()) throw Error("ValueError", "invalid base64 padding");
    uint32_t n = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      int v = value(in[i + j]);
      if (v < 0) throw Error("ValueError", "invalid base64 character");
      n |= static_cast<uint32_t>(v) << (18 - 6 * j);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// ---------------------------------------------------------------- writing
// `{"root_index":` and `,"nodes":[` around at most 20 digits.
constexpr size_t kGraphTextHeadRoom = 64;

class GraphWriter {
 public:
  // `text`: each node is written as JSON text as it is met (what GraphText
  // gives), rather than made as a value (what Graph gives).
  explicit GraphWriter(bool text) : text_mode_(text) {}

  // The node index of `v`, written (children first) when first met; a value
  // met again while its children are written contains itself.
  int64_t Visit(const TVMFFIAny& v) {
    const NodeIndex::Key key = NodeIndex::KeyOf(v);
    if (int64_t found = index_.Find(v, key); found != NodeIndex::kAbsent) {
      if (found == NodeIndex::kWriting) {
        throw Error("ValueError", "Cannot serialize `" + ffi_host::TypeName(v) + "`: it contains itself");
      }
      return found;
    }
    Any owned = Any::FromView(v);
    const size_t position = index_.Insert(owned, key);
    if (text_mode_) {
      // A node's text is made while its children are written: one buffer
      // per depth, kept from node to node.
      if (depth_ == node_texts_.size()) node_texts_.emplace_back();
      std::string& node = node_texts_[depth_];
      node.clear();
      ++depth_;
      ffi_host::GuardRecursion([&] { EncodeText(owned, node); });
      --depth_;
      if (written_ != 0) text_.Append(',');
      text_.Append(node);
    } else {
      Any node = ffi_host::GuardRecursion([&] { return Encode(owned); });
      nodes_.push_back(std::move(node));
    }
    // The children took the indices before this one.
    index_.Written(position, written_);
    return written_++;
  }

  // The text JsonStringify gives of Graph(), written without it, as a
  // String object (the nodes' text written once, in the object's memory).
  Any GraphText(int64_t root, const Any& metadata) {
    std::string head = "{\"root_index\":";
    AppendInt(head, root);
    head += ",\"nodes\":[";
    std::string tail = "]";
    if (!metadata.is_none()) {
      tail += ",\"metadata\":";
      JsonAppend(tail, metadata.raw(), 1);
    }
    tail += '}';
    return Adopt(text_.Finish(kTVMFFIStr, head, tail));
  }

  // The graph as a value; the nodes move into it.
  Any Graph(int64_t root, const Any& metadata) {
    std::vector<TVMFFIAny> cells;
    cells.reserve(nodes_.size());
    for (Any& node : nodes_) cells.push_back(node.Release());
    nodes_.clear();
    Any nodes = Adopt(NewArrayAdopting(cells));
    if (metadata.is_none()) {
      return JsonObject({{Any::Str("root_index"), Any::Int(root)}, {Any::Str("nodes"), nodes}});
    }
    return JsonObject({{Any::Str("root_index"), Any::Int(root)},
                       {Any::Str("nodes"), nodes},
                       {Any::Str("metadata"), metadata}});
  }

 private:
  // What writing an object of one type needs, looked up once per type.
  struct TypeCodec {
    Any key;                                     // the type key as a string
    const TVMFFIAny* to_json = nullptr;          // "__data_to_json__", if any
    bool creatable = false;
    std::vector<std::pair<const TVMFFIFieldInfo*, Any>> fields;  // with their names
    // For text: the node's opening up to its data, and each field's quoted
    // name with its colon; `names_unique` false when a name repeats (the
    // map then keeps one entry, so the text is written from the map).
    std::string text_open;
    std::vector<std::string> text_names;
    bool names_unique = true;
  };

  // Strings every node repeats (type keys, field names, data types) are
  // made once per graph and shared by the nodes that name them.
  const Any& Text(std::string_view text) {
    auto found = texts_.find(text);
    if (found != texts_.end()) return found->second;
    return texts_.emplace(text, Any::Str(text)).first->second;
  }

  const TypeCodec& CodecOf(const TVMFFITypeInfo* info) {
    auto found = codecs_.find(info->type_index);
    if (found != codecs_.end()) return found->second;
    TypeCodec codec;
    codec.key = Any::Str(TypeKey(info));
    codec.to_json = TypeAttr("__data_to_json__", info->type_index);
    codec.creatable = (info->metadata != nullptr && info->metadata->creator != nullptr) ||
                      TypeAttr("__ffi_new__", info->type_index) != nullptr;
    for (const TVMFFIFieldInfo* f : AllFields(info)) codec.fields.emplace_back(f, Any::Str(FieldName(f)));
    codec.text_open = "{\"type\":";
    JsonAppendString(codec.text_open, TypeKey(info));
    codec.text_open += ",\"data\":";
    std::unordered_set<std::string_view> seen;
    for (const auto& [f, name] : codec.fields) {
      std::string quoted = codec.text_names.empty() ? "" : ",";
      JsonAppendString(quoted, FieldName(f));
      quoted += ':';
      codec.text_names.push_back(std::move(quoted));
      codec.names_unique = seen.insert(FieldName(f)).second && codec.names_unique;
    }
    return codecs_.emplace(info->type_index, std::move(codec)).first->second;
  }

  static void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
  }

  // `{"type":"TYPE"` and, with data, `,"data":` (the caller writes the data
  // and the closing brace).
  static void OpenText(std::string& out, std::string_view type, bool with_data) {
    out += "{\"type\":";
    JsonAppendString(out, type);
    out += with_data ? ",\"data\":" : "}";
  }

  void IndicesText(std::span<const TVMFFIAny> items, std::string& out) {
    std::vector<int64_t> at;
    at.reserve(items.size());
    for (const TVMFFIAny& item : items) at.push_back(Visit(item));
    out += '[';
    for (size_t i = 0; i < at.size(); ++i) {
      if (i != 0) out += ',';
      AppendInt(out, at[i]);
    }
    out += ']';
  }

  // One node's text, its children written first: what Encode makes, as text.
  void EncodeText(const Any& v, std::string& out) {
    auto leaf = [&](std::string_view type, const TVMFFIAny& data) {
      OpenText(out, type, true);
      JsonAppend(out, data, 3);
      out += '}';
    };
    switch (v.type_index()) {
      case kTVMFFINone:
        return OpenText(out, "None", false);
      case kTVMFFIBool:
        return leaf("bool", v.raw());
      case kTVMFFIInt:
        return leaf("int", v.raw());
      case kTVMFFIFloat:
        return leaf("float", v.raw());
      case kTVMFFIDataType:
        return leaf("DataType", DTypeTextOf(v.raw().v_dtype).raw());
      case kTVMFFIDevice:
      case kTVMFFISmallBytes:
      case kTVMFFIBytes:
        return AppendNodeText(Encode(v), out);
      case kTVMFFISmallStr:
      case kTVMFFIStr:
        return leaf("ffi.String", v.raw());
      default:
        break;
    }
    if (!v.is_object()) return AppendNodeText(Encode(v), out);  // its error
    EncodeObjectText(v, v.as_obj(), out);
  }

  void EncodeObjectText(const Any& v, TVMFFIObject* obj, std::string& out) {
    switch (v.type_index()) {
      case kTVMFFIArray:
      case kTVMFFIList:
        OpenText(out, v.type_index() == kTVMFFIArray ? "ffi.Array" : "ffi.List", true);
        IndicesText(Elements(obj), out);
        out += '}';
        return;
      case kTVMFFIMap:
      case kTVMFFIDict:
      case kTVMFFIShape:
        return AppendNodeText(EncodeObject(v, obj), out);
      default:
        return EncodeReflectedText(obj, out);
    }
  }

  void EncodeReflectedText(TVMFFIObject* obj, std::string& out) {
    const TypeCodec& codec = CodecOf(TVMFFIGetTypeInfo(obj->type_index));
    if (codec.to_json != nullptr || !codec.creatable || !codec.names_unique) {
      return AppendNodeText(EncodeReflected(obj), out);
    }
    // The fields' children go to the graph's text while `out` is made.
    out += codec.text_open;
    out += '{';
    for (size_t i = 0; i < codec.fields.size(); ++i) {
      const TVMFFIFieldInfo* f = codec.fields[i].first;
      Any value = GetField(obj, f);
      out += codec.text_names[i];
      if (!IsInlineStaticType(f->field_static_type_index)) {
        AppendInt(out, Visit(value.raw()));
      } else if (value.type_index() == kTVMFFIDataType) {
        JsonAppend(out, DTypeTextOf(value.raw().v_dtype).raw(), 4);
      } else {
        JsonAppend(out, value.raw(), 4);
      }
    }
    out += "}}";
  }

  // The text of a node made as a value: the rarer kinds share Encode.
  static void AppendNodeText(const Any& node, std::string& out) { JsonAppend(out, node.raw(), 2); }

  const Any& DTypeTextOf(DLDataType t) {
    const uint32_t packed = uint32_t{t.code} << 24 | uint32_t{t.bits} << 16 | t.lanes;
    auto found = dtypes_.find(packed);
    if (found != dtypes_.end()) return found->second;
    return dtypes_.emplace(packed, DTypeText(t)).first->second;
  }

  Any Node(std::string_view type) { return Node(Text(type)); }
  Any Node(std::string_view type, Any data) { return Node(Text(type), std::move(data)); }
  // {"type": type[, "data": data]}, made directly in the small layout (the
  // keys are distinct and short, so they are inline strings).
  static Any Node(const Any& type) {
    KVCell cells[] = {{Any::Str("type").Release(), Any(type).Release()}};
    return Adopt(BuildCompactMap(kTVMFFIMap, cells));
  }
  static Any Node(const Any& type, Any data) {
    KVCell cells[] = {{Any::Str("type").Release(), Any(type).Release()},
                      {Any::Str("data").Release(), data.Release()}};
    return Adopt(BuildCompactMap(kTVMFFIMap, cells));
  }

  Any Indices(std::span<const TVMFFIAny> items) {
    std::vector<TVMFFIAny> out;  // integers: nothing to own
    out.reserve(items.size());
    for (const TVMFFIAny& item : items) out.push_back(Any::Int(Visit(item)).raw());
    return Adopt(NewArray(out));
  }

  Any Encode(const Any& v) {
    switch (v.type_index()) {
      case kTVMFFINone:
        return Node("None");
      case kTVMFFIBool:
        return Node("bool", v);
      case kTVMFFIInt:
        return Node("int", v);
      case kTVMFFIFloat:
        return Node("float", v);
      case kTVMFFIDataType:
        return Node("DataType", DTypeTextOf(v.raw().v_dtype));
      case kTVMFFIDevice:
        return Node("Device", JsonArray({Any::Int(v.raw().v_device.device_type),
                                         Any::Int(v.raw().v_device.device_id)}));
      case kTVMFFISmallStr:
      case kTVMFFIStr:
        return Node("ffi.String", v);
      case kTVMFFISmallBytes:
      case kTVMFFIBytes:
        return Node("ffi.Bytes", Any::Str(Base64Encode(v.as_str())));
      default:
        break;
    }
    if (!v.is_object()) {
      throw Error("RuntimeError", "Cannot serialize type `" + ffi_host::TypeName(v.raw()) + "`");
    }
    return EncodeObject(v, v.as_obj());
  }

  Any EncodeObject(const Any& v, TVMFFIObject* obj) {
    switch (v.type_index()) {
      case kTVMFFIArray:
        return Node("ffi.Array", Indices(Elements(obj)));
      case kTVMFFIList:
        return Node("ffi.List", Indices(Elements(obj)));
      case kTVMFFIMap:
      case kTVMFFIDict: {
        std::vector<TVMFFIAny> flat;
        for (uint64_t pos = MapFirst(obj); pos != kNoPos; pos = MapNext(obj, pos)) {
          const KVCell* kv = MapEntryAt(obj, pos);
          flat.push_back(kv->key);
          flat.push_back(kv->value);
        }
        return Node(v.type_index() == kTVMFFIMap ? "ffi.Map" : "ffi.Dict", Indices(flat));
      }
      case kTVMFFIShape: {
        const TVMFFIShapeCell* shape = ShapeOf(obj);
        std::vector<Any> dims;
        for (size_t i = 0; i < shape->size; ++i) dims.push_back(Any::Int(shape->data[i]));
        return Node("ffi.Shape", JsonArray(dims));
      }
      default:
        return EncodeReflected(obj);
    }
  }

  Any EncodeReflected(TVMFFIObject* obj) {
    const TypeCodec& codec = CodecOf(TVMFFIGetTypeInfo(obj->type_index));
    if (codec.to_json != nullptr) {
      return Node(codec.key, ffi_host::Call(codec.to_json->v_obj, {Any::Object(ObjPtr::Borrow(obj))}));
    }
    if (!codec.creatable) {
      throw Error("TypeError", "Cannot serialize type `" + std::string(codec.key.as_str()) +
                                   "`: it cannot be created by reflection");
    }
    // Up to four fields (the small layout) in place, more on the heap; the
    // values taken so far are released when a child fails.
    constexpr size_t kInlineFields = 4;
    KVCell inline_fields[kInlineFields];
    std::vector<KVCell> heap_fields;
    const size_t count = codec.fields.size();
    if (count > kInlineFields) heap_fields.resize(count);
    std::span<KVCell> fields(count > kInlineFields ? heap_fields.data() : inline_fields, count);
    size_t taken = 0;
    try {
      for (; taken < count; ++taken) {
        const auto& [f, name] = codec.fields[taken];
        Any value = GetField(obj, f);
        Any data;
        if (!IsInlineStaticType(f->field_static_type_index)) {
          data = Any::Int(Visit(value.raw()));
        } else if (value.type_index() == kTVMFFIDataType) {
          data = DTypeTextOf(value.raw().v_dtype);
        } else {
          data = std::move(value);
        }
        fields[taken] = {Any(name).Release(), data.Release()};
      }
    } catch (...) {
      for (size_t i = 0; i < taken; ++i) {
        Any::Adopt(fields[i].key);
        Any::Adopt(fields[i].value);
      }
      throw;
    }
    return Node(codec.key, Adopt(BuildCompactMap(kTVMFFIMap, fields)));
  }

  std::vector<Any> nodes_;
  NodeIndex index_;
  std::unordered_map<std::string_view, Any> texts_;
  std::unordered_map<int32_t, TypeCodec> codecs_;
  std::unordered_map<uint32_t, Any> dtypes_;
  // The nodes written so far, comma separated, behind room for the head.
  StrObjectWriter text_{kGraphTextHeadRoom};
  std::deque<std::string> node_texts_;  // by depth; a deque keeps them in place
  size_t depth_ = 0;
  int64_t written_ = 0;  // the nodes written so far
  bool text_mode_;
};

// ---------------------------------------------------------------- reading
class GraphReader {
 public:
  explicit GraphReader(const Any& graph) {
    const TVMFFIAny* root = JsonGet(graph, "root_index");
    const TVMFFIAny* nodes = JsonGet(graph, "nodes");
    if (root == nullptr || root->type_index != kTVMFFIInt || nodes == nullptr ||
        nodes->type_index != kTVMFFIArray) {
      throw Error("ValueError",
                  "a JSON graph must be an object with an int \"root_index\" and an array \"nodes\"");
    }
    root_ = root->v_int64;
    nodes_ = Elements(nodes->v_obj);
    cache_.resize(nodes_.size());
    state_.resize(nodes_.size(), kUnread);
  }

  Any Root() { return Decode(root_); }

 private:
  enum State : uint8_t { kUnread, kReading, kRead };

  Any Decode(int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(nodes_.size())) {
      throw Error("ValueError", "JSON graph node index " + std::to_string(index) + " is out of range");
    }
    if (state_[index] == kRead) return cache_[index];
    if (state_[index] == kReading) {
      throw Error("ValueError", "JSON graph node " + std::to_string(index) + " refers to itself");
    }
    state_[index] = kReading;
    cache_[index] = ffi_host::GuardRecursion([&] { return DecodeNode(Any::FromView(nodes_[index])); });
    state_[index] = kRead;
    return cache_[index];
  }

  Any DecodeIndex(const TVMFFIAny& ref) {
    if (ref.type_index != kTVMFFIInt) {
      throw Error("ValueError", "expected a node index, got `" + ffi_host::TypeName(ref) + "`");
    }
    return Decode(ref.v_int64);
  }

  // Owned as they are decoded, so that a later node that fails to decode
  // releases the earlier ones.
  std::vector<Any> DecodeIndices(const Any& data, const char* type) {
    if (data.type_index() != kTVMFFIArray) {
      throw Error("ValueError", std::string("the data of a ") + type + " node must be an array");
    }
    std::vector<Any> values;
    for (const TVMFFIAny& ref : Elements(data.as_obj())) values.push_back(DecodeIndex(ref));
    return values;
  }

  static Any Seq(int32_t type_index, const std::vector<Any>& values) {
    std::vector<TVMFFIAny> cells;  // views; the sequence takes its own references
    for (const Any& v : values) cells.push_back(v.raw());
    return Adopt(type_index == kTVMFFIArray ? NewArray(cells) : NewList(cells));
  }

  static Any Pod(std::string_view type, const Any& data) {
    if (type == "bool") return Any::Bool(data.as_bool());
    if (type == "int") return Any::Int(data.as_int());
    if (type == "float") return Any::Float(data.as_float());
    if (type == "DataType") return Any::DType(data.as_str());
    // "Device"
    if (data.type_index() != kTVMFFIArray || Elements(data.as_obj()).size() != 2) {
      throw Error("ValueError", "the data of a Device node must be an array of two ints");
    }
    std::span<const TVMFFIAny> d = Elements(data.as_obj());
    return Any::Device(static_cast<int32_t>(Any::FromView(d[0]).as_int()),
                       static_cast<int32_t>(Any::FromView(d[1]).as_int()));
  }

  Any DecodeNode(const Any& node) {
    const TVMFFIAny* type_cell = JsonGet(node, "type");
    if (type_cell == nullptr || !ffi_host::StringView(*type_cell)) {
      throw Error("ValueError", "a JSON graph node must be an object with a string \"type\"");
    }
    std::string_view type = *ffi_host::StringView(*type_cell);
    const TVMFFIAny* data_cell = JsonGet(node, "data");
    Any data = data_cell != nullptr ? Any::FromView(*data_cell) : Any();
    if (type == "None") return Any();
    if (type == "bool" || type == "int" || type == "float" || type == "DataType" ||
        type == "Device") {
      return Pod(type, data);
    }
    if (type == "ffi.String") return Any::Str(data.as_str());
    if (type == "ffi.Bytes") return Any::Bytes(Base64Decode(data.as_str()));
    if (type == "ffi.Array") return Seq(kTVMFFIArray, DecodeIndices(data, "ffi.Array"));
    if (type == "ffi.List") return Seq(kTVMFFIList, DecodeIndices(data, "ffi.List"));
    if (type == "ffi.Map" || type == "ffi.Dict") return DecodeMap(type, data);
    if (type == "ffi.Shape") {
      if (data.type_index() != kTVMFFIArray) {
        throw Error("ValueError", "the data of a ffi.Shape node must be an array");
      }
      std::vector<int64_t> dims;
      for (const TVMFFIAny& d : Elements(data.as_obj())) dims.push_back(Any::FromView(d).as_int());
      return Adopt(NewShape(dims));
    }
    return DecodeObject(type, data);
  }

  Any DecodeMap(std::string_view type, const Any& data) {
    std::vector<Any> owned = DecodeIndices(data, "map");
    if (owned.size() % 2 != 0) {
      throw Error("ValueError", "the data of a " + std::string(type) +
                                    " node must hold an even number of indices");
    }
    std::vector<KVCell> pairs;
    for (size_t i = 0; i < owned.size(); i += 2) {
      pairs.push_back({owned[i].Release(), owned[i + 1].Release()});
    }
    return Adopt(BuildMap(type == "ffi.Map" ? kTVMFFIMap : kTVMFFIDict, pairs));
  }

  // What reading an object of one type needs, looked up once per type key.
  struct TypeCodec {
    int32_t index = 0;
    const TVMFFITypeInfo* info = nullptr;
    const TVMFFIAny* from_json = nullptr;  // "__data_from_json__", if any
    std::vector<std::pair<const TVMFFIFieldInfo*, Any>> fields;  // with their names
  };

  const TypeCodec& CodecOf(std::string_view type) {
    auto found = codecs_.find(type);
    if (found != codecs_.end()) return found->second;
    TypeCodec codec;
    TVMFFIByteArray key{type.data(), type.size()};
    ffi_host::Check(TVMFFITypeKeyToIndex(&key, &codec.index));
    codec.from_json = TypeAttr("__data_from_json__", codec.index);
    codec.info = TVMFFIGetTypeInfo(codec.index);
    for (const TVMFFIFieldInfo* f : AllFields(codec.info)) codec.fields.emplace_back(f, Any::Str(FieldName(f)));
    // Keyed by the registry's copy of the key, which outlives the reader.
    return codecs_.emplace(TypeKey(codec.info), std::move(codec)).first->second;
  }

  Any DecodeObject(std::string_view type, const Any& data) {
    const TypeCodec& codec = CodecOf(type);
    if (codec.from_json != nullptr) return ffi_host::Call(codec.from_json->v_obj, {data});
    if (data.type_index() != kTVMFFIMap) {
      throw Error("ValueError", "the data of a `" + std::string(type) + "` node must be an object");
    }
    ObjPtr obj = CreateEmpty(codec.info);
    for (const auto& [f, name] : codec.fields) {
      const TVMFFIAny* stored = MapFind(data.as_obj(), name.raw());
      Any value;
      if (stored == nullptr) {
        if ((f->flags & kTVMFFIFieldFlagBitMaskHasDefault) == 0) {
          throw Error("TypeError", "Required field `" + std::string(FieldName(f)) +
                                       "` not set in type `" + std::string(type) + "`");
        }
        value = FieldDefault(f);
      } else if (!IsInlineStaticType(f->field_static_type_index)) {
        value = DecodeIndex(*stored);
      } else if (f->field_static_type_index == kTVMFFIDataType) {
        value = Any::DType(Any::FromView(*stored).as_str());
      } else {
        value = Any::FromView(*stored);
      }
      SetField(obj.get(), f, value.raw());
    }
    return Any::Object(std::move(obj));
  }

  int64_t root_ = 0;
  std::span<const TVMFFIAny> nodes_;
  std::vector<Any> cache_;
  std::vector<State> state_;
  std::unordered_map<std::string_view, TypeCodec> codecs_;
};

Any ToJSONGraph(const Any& value, const Any& metadata) {
  GraphWriter writer(false);
  int64_t root = writer.Visit(value.raw());
  return writer.Graph(root, metadata);
}

Any FromJSONGraph(const Any& graph) { return GraphReader(graph).Root(); }

}  // namespace

void RegisterSerializationGlobals() {
  ffi_host::RegisterGlobal("ffi.ToJSONGraph", [](Args args) {
    ffi_host::CheckArgCount(args, 2, "ffi.ToJSONGraph");
    return ToJSONGraph(Any::FromView(args[0]), Any::FromView(args[1]));
  });
  ffi_host::RegisterGlobal("ffi.ToJSONGraphString", [](Args args) {
    ffi_host::CheckArgCount(args, 2, "ffi.ToJSONGraphString");
    GraphWriter writer(true);
    int64_t root = writer.Visit(args[0]);
    return writer.GraphText(root, Any::FromView(args[1]));
  });
  ffi_host::RegisterGlobal("ffi.FromJSONGraph", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "ffi.FromJSONGraph");
    return FromJSONGraph(Any::FromView(args[0]));
  });
  ffi_host::RegisterGlobal("ffi.FromJSONGraphString", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "ffi.FromJSONGraphString");
    return FromJSONGraph(JsonParse(Any::FromView(args[0]).as_str()));
  });
}

}  // namespace ffirt
