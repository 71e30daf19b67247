// Failures as payloads and service results, and the JSON writing rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/json.h"
#include "frontend/service.h"
#include "host_values.h"

namespace service_test {
namespace {

using frontend::analyze::Failure;
using tvm_ffi::Any;
using nlohmann::json;

// Keys are joined in the map's own iteration order, each followed by a comma, so comparing the
// text checks the order as well as which keys are there. A key that is not a string does not suit
// this helper.
std::string Keys(const tvm_ffi::Map& map) {
  std::string out;
  for (const auto& [k, v] : map.items()) out += std::string(k.as<tvm_ffi::String>().view()) + ",";
  return out;
}

TEST(FailurePayload, EachVariant) {
  json span = {{"kind", "span"}, {"line", 1}};
  struct Case {
    const char* label;
    Failure failure;
    json payload;
  };
  // Optional parts keep their key when absent: a missing list becomes an empty array and a missing
  // span becomes null, so readers can rely on a fixed set of keys for each kind. A recorded
  // failure has no kind of its own and is reported as not_covered with a fixed message.
  Case cases[] = {
      {"unsupported", Failure::unsupported("m", {"a", "b"}),
       {{"kind", "unsupported"}, {"message", "m"}, {"unsupported", {"a", "b"}}}},
      {"unsupported, no list", Failure::unsupported("m"),
       {{"kind", "unsupported"}, {"message", "m"}, {"unsupported", json::array()}}},
      {"unmodeled", Failure::unmodeled("t", "m", span),
       {{"kind", "unmodeled"}, {"message", "m"}, {"span", span}, {"target", "t"}}},
      {"unmodeled, no span", frontend::analyze::unmodeled("t", "m"),
       {{"kind", "unmodeled"}, {"message", "m"}, {"span", nullptr}, {"target", "t"}}},
      {"not covered", Failure::not_covered("m"), {{"kind", "not_covered"}, {"message", "m"}}},
      {"recorded", Failure::recorded(),
       {{"kind", "not_covered"}, {"message", "recorded emission failure escaped collection"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The failure is moved out of its case, so the loop takes the cases by non-const reference and
    // each can be used only once.
    EXPECT_EQ(frontend::failure_payload(std::move(c.failure)), c.payload);
  }
}

TEST(FailurePayload, HostFailureIsRaisedAsTheSameErrorObject) {
  tvm_ffi::Error error("KeyError", "host said no");
  // The reference is taken before the error is handed over, so the check below compares object
  // identity. An error rebuilt with the same kind and message would fail it.
  tvm_ffi::ObjectRef object = error.to_object();
  try {
    frontend::service_result(Failure::host(error));
    // Reached only if the host failure came back as an ordinary result map instead of being
    // raised.
    FAIL() << "no error raised";
  } catch (const tvm_ffi::Error& raised) {
    EXPECT_TRUE(raised.to_object().same_as(object));
    EXPECT_EQ(raised.kind(), "KeyError");
  }
}

TEST(ServiceResult, ValueOrPayloadUnderTwoKeysInOrder) {
  // Both keys are present on success and on failure, with None in the one that does not apply. A
  // caller can therefore read either key without first testing that it exists.
  tvm_ffi::Map ok = frontend::service_result(Any(tvm_ffi::String("text")));
  EXPECT_EQ(Keys(ok), "value,error,");
  EXPECT_EQ(ok.at(Any("value")).as<tvm_ffi::String>().view(), "text");
  EXPECT_TRUE(ok.at(Any("error")).is_none());

  tvm_ffi::Map failed = frontend::service_result(frontend::analyze::unmodeled("t", "m"));
  EXPECT_EQ(Keys(failed), "value,error,");
  EXPECT_TRUE(failed.at(Any("value")).is_none());
  tvm_ffi::Map payload = failed.at(Any("error")).as<tvm_ffi::Map>();
  // The payload keys come out in alphabetical order, which is how nlohmann::json keeps object
  // members.
  EXPECT_EQ(Keys(payload), "kind,message,span,target,");
  EXPECT_TRUE(payload.at(Any("span")).is_none());

  tvm_ffi::Map empty_list = frontend::service_result(Failure::unsupported("m"));
  tvm_ffi::Map unsupported = empty_list.at(Any("error")).as<tvm_ffi::Map>();
  // The empty list crosses into host values as an array of size 0 and not as None.
  EXPECT_EQ(unsupported.at(Any("unsupported")).as<tvm_ffi::Array>().size(), 0);
}

TEST(PayloadValue, NumbersAndContainers) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  // The largest uint64_t, 18446744073709551615, does not fit a signed 64-bit integer, so it
  // becomes a float. The nearest double is 2^64, one higher, which is the value expected below.
  Any big = frontend::payload_value(json(kU64Max));
  ASSERT_EQ(big.type_index(), kTVMFFIFloat);
  EXPECT_EQ(big.as<double>(), 18446744073709551616.0);
  // Being stored as unsigned is not what forces a float: a value up to the int64_t maximum stays
  // an exact integer.
  Any top = frontend::payload_value(json(static_cast<uint64_t>(kI64Max)));
  ASSERT_EQ(top.type_index(), kTVMFFIInt);
  EXPECT_EQ(top.as<int64_t>(), kI64Max);
  EXPECT_EQ(frontend::payload_value(json(-1)).as<int64_t>(), -1);
  EXPECT_EQ(frontend::payload_value(json(2.5)).as<double>(), 2.5);
  // The type index is compared because reading the value as a number would not tell a boolean from
  // an integer 1.
  EXPECT_EQ(frontend::payload_value(json(true)).type_index(), kTVMFFIBool);
  EXPECT_TRUE(frontend::payload_value(json(nullptr)).is_none());

  // "b" is written first but "a" comes out first, as the JSON object sorts its keys. The null
  // inside the array keeps its place as None, so positions do not shift.
  json object = {{"b", 1}, {"a", json::array({"x", nullptr})}};
  tvm_ffi::Map map = frontend::payload_value(object).as<tvm_ffi::Map>();
  EXPECT_EQ(Keys(map), "a,b,");
  tvm_ffi::Array a = map.at(Any("a")).as<tvm_ffi::Array>();
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a[0].as<tvm_ffi::String>().view(), "x");
  EXPECT_TRUE(a[1].is_none());
}

TEST(JsonWrite, CompactSortedAndEscapedAsTheDocumentsRequire) {
  json doc = {{"z", 1}, {"B", -2}, {"a", {{"é", "\"\\/\b\f\n\r\t\x01\x1f\x7f é"}}}};
  EXPECT_EQ(frontend::json::write(doc, "doc"),
            "{\"B\":-2,\"a\":{\"é\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"},\"z\":1}");
  // Byte order: upper case before lower case, and a prefix first.
  EXPECT_EQ(frontend::json::write({{"ab", 1}, {"a", 2}, {"_", 3}, {"Z", 4}}, "doc"),
            R"({"Z":4,"_":3,"a":2,"ab":1})");
}

// The string writer copies plain bytes a word at a time: every byte that
// needs an escape, at every place in and across a word, is escaped as the
// document writer escapes it.
TEST(JsonWrite, StringTextEscapesAsTheDocumentWriterAtEveryPlace) {
  // The text is 31 bytes long, with 0x7f at index 8 as a high byte that must be copied plainly.
  const std::string plain = "abcdefgh\x7fijklmnopqrstuvwxyz0123";
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    for (size_t at = 0; at <= 20; ++at) {
      // The lengths put the special byte last before the accented letter, two bytes earlier, eight
      // bytes earlier, or inside the full text. This varies how many plain bytes follow it.
      for (size_t length : {at + 1, at + 3, at + 9, size_t{31}}) {
        if (length <= at || length > plain.size()) continue;
        std::string text = plain.substr(0, length) + "é";
        // Assigning by index keeps the length, so the zero byte is part of the text and does not
        // end it.
        text[at] = special;
        std::string written;
        frontend::json::append_string(written, text);
        EXPECT_EQ(written, json(text).dump()) << "byte " << int(special) << " at " << at << " of " << length;
      }
    }
  }
}

TEST(JsonWrite, InvalidUtf8IsAValueErrorNamingIt) {
  std::string bad = "a\xff";
  std::string message = tvm_test::ErrorOf([&] { frontend::json::write(json{{"k", bad}}, "manifest"); });
  EXPECT_EQ(message, "ValueError: manifest holds text that is not valid UTF-8");
  EXPECT_EQ(tvm_test::ErrorOf([&] { frontend::json::text(bad, "kernel name"); }),
            "ValueError: kernel name is not valid UTF-8");
  // These three bytes would decode to U+D800, which UTF-8 does not allow even though the byte
  // pattern looks well formed.
  EXPECT_EQ(tvm_test::ErrorOf([&] { frontend::json::text("\xed\xa0\x80", "kernel name"); }),
            "ValueError: kernel name is not valid UTF-8");  // a surrogate
  EXPECT_EQ(frontend::json::text("ok é", "kernel name"), json("ok é"));
}

}  // namespace
}  // namespace service_test
