// Readable printing of values: "ffi.ReprPrint".
//
// POD values print as literals, strings quoted, containers with brackets,
// and objects through their "__ffi_repr__" hook or, without one, as
// `TypeKey(field=value, ...)` over their reflected fields (ReprOff fields
// left out). A shared object is printed at most twice and its text reused
// afterwards; an object met again while it is being printed (a cycle) prints
// as "...".
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "containers.h"
#include "internal.h"
#include "reflection.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::ObjPtr;

std::string Quote(std::string_view text, bool bytes) {
  std::string out = bytes ? "b\"" : "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F || (bytes && u >= 0x80)) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof(buf), d).ptr;
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string DeviceText(DLDevice d) {
  static const std::pair<int32_t, const char*> kNames[] = {
      {1, "cpu"}, {2, "cuda"}, {3, "cuda_host"}, {4, "opencl"}, {7, "vulkan"}, {8, "metal"},
      {9, "vpi"}, {10, "rocm"}, {12, "ext_dev"}, {16, "hexagon"}, {15, "webgpu"}};
  for (const auto& [type, name] : kNames) {
    if (type == d.device_type) return std::string(name) + ":" + std::to_string(d.device_id);
  }
  return "device(" + std::to_string(d.device_type) + "):" + std::to_string(d.device_id);
}

class Printer {
 public:
  std::string Print(const TVMFFIAny& v) {
    switch (v.type_index) {
      case kTVMFFINone: return "None";
      case kTVMFFIBool: return v.v_int64 != 0 ? "True" : "False";
      case kTVMFFIInt: return std::to_string(v.v_int64);
      case kTVMFFIFloat: return FloatText(v.v_float64);
      case kTVMFFIDataType: {
        TVMFFIAny out{};
        if (TVMFFIDataTypeToString(&v.v_dtype, &out) != 0) ffi_host::ThrowRaised();
        return std::string(Any::Adopt(out).as_str());
      }
      case kTVMFFIDevice: return DeviceText(v.v_device);
      case kTVMFFISmallStr:
      case kTVMFFIStr:
      case kTVMFFIRawStr: return Quote(*ffi_host::StringView(v), false);
      case kTVMFFISmallBytes:
      case kTVMFFIBytes:
      case kTVMFFIByteArrayPtr: return Quote(*ffi_host::StringView(v), true);
      default: break;
    }
    if (v.type_index < kTVMFFIStaticObjectBegin) return "<" + ffi_host::TypeName(v) + ">";
    TVMFFIObject* obj = v.v_obj;
    auto [seen, first] = seen_.try_emplace(obj, Seen::kActive);
    if (!first) {
      if (seen->second == Seen::kActive) return "...";
      if (seen->second == Seen::kCached) return cache_.at(obj);
      seen->second = Seen::kActive;  // printed once: printed again, then kept
    }
    std::string text = ffi_host::GuardRecursion([&] { return PrintObject(obj); });
    // Only the text of an object met again is kept: keeping every text of a
    // deep nest would take memory of the square of its depth.
    Seen& state = seen_.at(obj);
    if (first) {
      state = Seen::kPrinted;
    } else {
      state = Seen::kCached;
      cache_.emplace(obj, text);
    }
    return text;
  }

 private:
  template <typename Items>
  std::string Join(const Items& items, const char* open, const char* close) {
    std::string out = open;
    bool first = true;
    for (const std::string& item : items) {
      if (!first) out += ", ";
      out += item;
      first = false;
    }
    return out + close;
  }

  std::string PrintObject(TVMFFIObject* obj) {
    std::vector<std::string> parts;
    switch (obj->type_index) {
      case kTVMFFIArray:
      case kTVMFFIList: {
        const TVMFFISeqCell* cell = SeqCell(obj);
        for (int64_t i = 0; i < cell->size; ++i) {
          parts.push_back(Print(static_cast<const TVMFFIAny*>(cell->data)[i]));
        }
        return Join(parts, "[", "]");
      }
      case kTVMFFIMap:
      case kTVMFFIDict:
        for (uint64_t pos = MapFirst(obj); pos != kNoPos; pos = MapNext(obj, pos)) {
          const KVCell* kv = MapEntryAt(obj, pos);
          parts.push_back(Print(kv->key) + ": " + Print(kv->value));
        }
        return Join(parts, "{", "}");
      case kTVMFFIShape: {
        auto* cell = reinterpret_cast<const TVMFFIShapeCell*>(reinterpret_cast<char*>(obj) + 24);
        for (size_t i = 0; i < cell->size; ++i) parts.push_back(std::to_string(cell->data[i]));
        return Join(parts, "Shape(", ")");
      }
      default:
        break;
    }
    Any self = Any::Object(ObjPtr::Borrow(obj));
    static TypeAttrColumnRef repr_column("__ffi_repr__");
    if (const TVMFFIAny* hook = repr_column.Get(obj->type_index)) {
      return std::string(ffi_host::Call(hook->v_obj, {self, Any::Object(ReprFunction())}).as_str());
    }
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index);
    for (const TVMFFIFieldInfo* f : AllFields(info)) {
      if ((f->flags & kTVMFFIFieldFlagBitMaskReprOff) != 0) continue;
      parts.push_back(std::string(FieldName(f)) + "=" + Print(GetField(obj, f).raw()));
    }
    return Join(parts, (std::string(TypeKey(info)) + "(").c_str(), ")");
  }

  // The printer as a function for hooks: (value) -> String.
  ObjPtr ReprFunction() {
    if (!repr_fn_) {
      repr_fn_ = ffi_host::MakeFunction([this](Args args) {
        ffi_host::CheckArgCount(args, 1, "fn_repr");
        return Any::Str(Print(args[0]));
      });
    }
    return repr_fn_;
  }

  // What the printer knows of an object: being printed (met again, it is a
  // cycle), printed once, or printed twice with its text kept.
  enum class Seen : uint8_t { kActive, kPrinted, kCached };
  std::unordered_map<TVMFFIObject*, Seen> seen_;
  std::unordered_map<TVMFFIObject*, std::string> cache_;
  ObjPtr repr_fn_;
};

}  // namespace

void RegisterReprGlobals() {
  ffi_host::RegisterGlobal("ffi.ReprPrint", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "ffi.ReprPrint");
    return Any::Str(Printer().Print(args[0]));
  });
}

}  // namespace ffirt
