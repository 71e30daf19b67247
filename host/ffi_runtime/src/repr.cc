// Readable printing of values: "ffi.ReprPrint".
//
// POD values print as literals, strings quoted, containers with brackets,
// and objects through their "__ffi_repr__" hook or, without one, as
// `TypeKey(field=value, ...)` over their reflected fields (ReprOff fields
// left out). A shared object is printed at most twice and its text reused
// afterwards; an object met again while it is being printed (a cycle) prints
// as "...". Every text is appended to one buffer per call of the printer.
#include <charconv>
#include <memory>
#include <vector>

#include "containers.h"
#include "internal.h"
#include "reflection.h"
#include "tvm_ffi_rt/print_memo.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::ObjPtr;

void AppendQuoted(std::string& out, std::string_view text, bool bytes) {
  out += bytes ? "b\"" : "\"";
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
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
}

void AppendDevice(std::string& out, DLDevice d) {
  static const std::pair<int32_t, const char*> kNames[] = {
      {1, "cpu"}, {2, "cuda"}, {3, "cuda_host"}, {4, "opencl"}, {7, "vulkan"}, {8, "metal"},
      {9, "vpi"}, {10, "rocm"}, {12, "ext_dev"}, {16, "hexagon"}, {15, "webgpu"}};
  for (const auto& [type, name] : kNames) {
    if (type == d.device_type) {
      out += name;
      out += ':';
      AppendInt(out, d.device_id);
      return;
    }
  }
  out += "device(";
  AppendInt(out, d.device_type);
  out += "):";
  AppendInt(out, d.device_id);
}

// One print: every text is appended to the caller's buffer, so an object's
// children are printed once into the one text rather than into texts of
// their own that are copied into their parent's. The printer a hook gets
// to print values below its object prints them into this print, with what
// it knows of the objects met so far.
class Printer {
 public:
  Printer() : outer_(current_) { current_ = this; }
  ~Printer() { current_ = outer_; }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void Print(const TVMFFIAny& v, std::string& out) {
    switch (v.type_index) {
      case kTVMFFINone: out += "None"; return;
      case kTVMFFIBool: out += v.v_int64 != 0 ? "True" : "False"; return;
      case kTVMFFIInt: AppendInt(out, v.v_int64); return;
      case kTVMFFIFloat: ffi_host::AppendFloatText(out, v.v_float64); return;
      case kTVMFFIDataType: {
        TVMFFIAny text{};
        if (TVMFFIDataTypeToString(&v.v_dtype, &text) != 0) ffi_host::ThrowRaised();
        out += Any::Adopt(text).as_str();
        return;
      }
      case kTVMFFIDevice: AppendDevice(out, v.v_device); return;
      case kTVMFFISmallStr:
      case kTVMFFIStr:
      case kTVMFFIRawStr: AppendQuoted(out, *ffi_host::StringView(v), false); return;
      case kTVMFFISmallBytes:
      case kTVMFFIBytes:
      case kTVMFFIByteArrayPtr: AppendQuoted(out, *ffi_host::StringView(v), true); return;
      default: break;
    }
    if (v.type_index < kTVMFFIStaticObjectBegin) {
      out += '<';
      out += ffi_host::TypeName(v);
      out += '>';
      return;
    }
    if (!memo_.Enter(v.v_obj, out)) return;
    size_t start = out.size();
    ffi_host::GuardRecursion([&] { PrintObject(v.v_obj, out); });
    memo_.Leave(v.v_obj, out, start);
  }

 private:
  void PrintObject(TVMFFIObject* obj, std::string& out) {
    switch (obj->type_index) {
      case kTVMFFIArray:
      case kTVMFFIList: {
        const TVMFFISeqCell* cell = SeqCell(obj);
        out += '[';
        for (int64_t i = 0; i < cell->size; ++i) {
          if (i > 0) out += ", ";
          Print(static_cast<const TVMFFIAny*>(cell->data)[i], out);
        }
        out += ']';
        return;
      }
      case kTVMFFIMap:
      case kTVMFFIDict: {
        out += '{';
        const uint64_t head = MapFirst(obj);
        for (uint64_t pos = head; pos != kNoPos; pos = MapNext(obj, pos)) {
          const KVCell* kv = MapEntryAt(obj, pos);
          if (pos != head) out += ", ";
          Print(kv->key, out);
          out += ": ";
          Print(kv->value, out);
        }
        out += '}';
        return;
      }
      case kTVMFFIShape: {
        auto* cell = reinterpret_cast<const TVMFFIShapeCell*>(reinterpret_cast<char*>(obj) + 24);
        out += "Shape(";
        for (size_t i = 0; i < cell->size; ++i) {
          if (i > 0) out += ", ";
          AppendInt(out, cell->data[i]);
        }
        out += ')';
        return;
      }
      default:
        break;
    }
    static TypeAttrColumnRef repr_column("__ffi_repr__");
    if (const TVMFFIAny* hook = repr_column.Get(obj->type_index)) {
      TVMFFIAny args[2]{};
      args[0].type_index = obj->type_index;
      args[0].v_obj = obj;
      args[1] = ReprFunction().raw();
      TVMFFIAny text{};
      if (TVMFFIFunctionCall(hook->v_obj, args, 2, &text) != 0) ffi_host::ThrowRaised();
      out += Any::Adopt(text).as_str();
      return;
    }
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index);
    out += TypeKey(info);
    out += '(';
    bool first = true;
    for (const TVMFFIFieldInfo* f : AllFields(info)) {
      if ((f->flags & kTVMFFIFieldFlagBitMaskReprOff) != 0) continue;
      if (!first) out += ", ";
      first = false;
      out += FieldName(f);
      out += '=';
      Print(GetField(obj, f).raw(), out);
    }
    out += ')';
  }

  // The text of a value below an object whose hook is being called. The
  // hook's text is written while this one is, so each depth of such calls
  // has a buffer of its own, kept for the next call at that depth.
  Any Nested(const TVMFFIAny& v) {
    if (depth_ == buffers_.size()) buffers_.push_back(std::make_unique<std::string>());
    std::string& text = *buffers_[depth_];
    text.clear();
    ++depth_;
    struct Leave {
      size_t& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    Print(v, text);
    return Any::Str(text);
  }

  // The printer as a function for hooks: (value) -> String, one for the
  // process. It prints into the innermost print on the calling thread, or,
  // called outside any (a hook that kept it), on its own.
  static const Any& ReprFunction() {
    static const Any* fn = new Any(Any::Object(ffi_host::MakeFunction([](Args args) {  // lives for the process
      ffi_host::CheckArgCount(args, 1, "fn_repr");
      if (current_ != nullptr) return current_->Nested(args[0]);
      std::string text;
      Printer().Print(args[0], text);
      return Any::Str(text);
    })));
    return *fn;
  }

  static thread_local Printer* current_;
  Printer* outer_;
  ffi_host::PrintMemo memo_;
  std::vector<std::unique_ptr<std::string>> buffers_;
  size_t depth_ = 0;
};

thread_local Printer* Printer::current_ = nullptr;

}  // namespace

void RegisterReprGlobals() {
  ffi_host::RegisterGlobal("ffi.ReprPrint", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "ffi.ReprPrint");
    std::string text;
    Printer().Print(args[0], text);
    return Any::Str(text);
  });
}

}  // namespace ffirt
