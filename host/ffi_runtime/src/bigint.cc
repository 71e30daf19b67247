// Big integers: integer values beyond 64 bits, kept as two's-complement
// little-endian 64-bit words.
#include "internal.h"

namespace ffirt {
namespace {

struct BigIntObj {
  TVMFFIObject header;
  TVMFFIByteArray content;
  // words follow inline
};

int32_t BigIntTypeIndex() {
  static const int32_t index = [] {
    const char* key = "ffi.BigInt";
    TVMFFIByteArray k{key, std::strlen(key)};
    int32_t i = TVMFFITypeGetOrAllocIndex(&k, -1, 1, 0, 0, kTVMFFIObject);
    TVMFFITypeMetadata meta{{nullptr, 0}, nullptr, static_cast<int32_t>(sizeof(BigIntObj)),
                            kTVMFFISEqHashKindTreeNode};
    TVMFFITypeRegisterMetadata(i, &meta);
    return i;
  }();
  return index;
}

// Parses a signed decimal text into two's-complement words (shortest form
// that keeps the sign).
std::vector<uint64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) throw ffi_host::Error("ValueError", "invalid integer text `" + std::string(text) + "`");
  std::vector<uint64_t> mag{0};
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      throw ffi_host::Error("ValueError", "invalid integer text `" + std::string(text) + "`");
    }
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    for (uint64_t& w : mag) {
      unsigned __int128 v = static_cast<unsigned __int128>(w) * 10 + carry;
      w = static_cast<uint64_t>(v);
      carry = v >> 64;
    }
    if (carry != 0) mag.push_back(static_cast<uint64_t>(carry));
  }
  mag.push_back(0);  // room for the sign bit
  if (negative) {
    unsigned __int128 carry = 1;
    for (uint64_t& w : mag) {
      unsigned __int128 v = static_cast<unsigned __int128>(~w) + carry;
      w = static_cast<uint64_t>(v);
      carry = v >> 64;
    }
  }
  // Drop words that only repeat the sign of the word below.
  while (mag.size() > 1) {
    uint64_t top = mag.back();
    uint64_t below = mag[mag.size() - 2];
    bool sign_below = (below >> 63) != 0;
    if ((top == 0 && !sign_below) || (top == ~uint64_t{0} && sign_below)) {
      mag.pop_back();
    } else {
      break;
    }
  }
  return mag;
}

}  // namespace

TVMFFIObject* NewBigInt(std::string_view raw_content) {
  auto* obj = NewObject<BigIntObj>(BigIntTypeIndex(), raw_content.size() + 1);
  char* data = reinterpret_cast<char*>(obj + 1);
  if (!raw_content.empty()) std::memcpy(data, raw_content.data(), raw_content.size());
  obj->content = {data, raw_content.size()};
  return &obj->header;
}

TVMFFIObject* NewBigIntFromDecimal(std::string_view text) {
  std::vector<uint64_t> words = ParseDecimal(text);
  return NewBigInt({reinterpret_cast<const char*>(words.data()), words.size() * 8});
}

}  // namespace ffirt

// Built without it, the runtime stands for the TVM FFI releases that came
// before this entry.
#ifndef TVM_FFI_RT_WITHOUT_BIG_INT_CONTENT
extern "C" const TVMFFIByteArray* TVMFFIBigIntGetContentByteArray(TVMFFIObjectHandle handle) {
  auto* obj = static_cast<ffirt::BigIntObj*>(handle);
  if (obj == nullptr || obj->header.type_index != ffirt::BigIntTypeIndex()) return nullptr;
  return &obj->content;
}
#endif
