/*
 * Turns the outcome of an export into the map with "value" and "error" that the host reads. A
 * failure is first written as JSON, by visiting its variant, and that JSON is then converted
 * recursively into host values. The overloads of service_result meet in the last one, which picks
 * the value or the failure path from a Result. No state is kept between calls.
 */
#include "frontend/service.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "ffi/string.h"

namespace frontend {
namespace {

using analyze::Failure;

constexpr const char* kRecordedEscaped = "recorded emission failure escaped collection";

// One overload per kind of failure and no catch-all, so a new alternative in the variant fails to
// compile until it gets a payload here. Taking rvalues lets the texts be moved out.
struct PayloadOf {
  nlohmann::json operator()(Failure::Unsupported&& f) const {
    return {{"kind", "unsupported"},
            {"message", std::move(f.message)},
            {"unsupported", nlohmann::json(std::move(f.unsupported))}};
  }
  nlohmann::json operator()(Failure::Unmodeled&& f) const {
    // "span" is present even without a span, as null, so a reader can index the key without
    // testing for it.
    return {{"kind", "unmodeled"},
            {"message", std::move(f.message)},
            {"span", f.span ? std::move(*f.span) : nlohmann::json(nullptr)},
            {"target", std::move(f.target)}};
  }
  nlohmann::json operator()(Failure::NotCovered&& f) const {
    return {{"kind", "not_covered"}, {"message", std::move(f.message)}};
  }
  // The failure's own content is dropped: the host sees the same kind as for NotCovered, and only
  // the fixed message tells the two apart.
  nlohmann::json operator()(Failure::Recorded&&) const {
    return {{"kind", "not_covered"}, {"message", kRecordedEscaped}};
  }
  nlohmann::json operator()(Failure::Host&& f) const { throw std::move(f.error); }
};

}  // namespace

nlohmann::json failure_payload(Failure failure) {
  return std::visit(PayloadOf{}, std::move(failure).variant());
}

tvm_ffi::Any payload_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return tvm_ffi::Any();
    case Type::boolean:
      return tvm_ffi::Any(value.get<bool>());
    case Type::number_integer:
      return tvm_ffi::Any(value.get<int64_t>());
    case Type::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 goes on to the
      // double below, since a cast to int64_t would make it negative. Doubles of that size may
      // round.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return tvm_ffi::Any(static_cast<int64_t>(u));
      }
      return tvm_ffi::Any(static_cast<double>(u));
    }
    case Type::number_float:
      return tvm_ffi::Any(value.get<double>());
    case Type::string:
      return tvm_ffi::Any(tvm_ffi::String(value.get_ref<const std::string&>()));
    case Type::array: {
      std::vector<tvm_ffi::Any> items;
      items.reserve(value.size());
      for (const nlohmann::json& item : value) items.push_back(payload_value(item));
      return tvm_ffi::Any(tvm_ffi::Array::from(std::move(items)));
    }
    case Type::object: {
      std::vector<tvm_ffi::Map::Entry> entries;
      entries.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        entries.emplace_back(tvm_ffi::Any(tvm_ffi::String(key)), payload_value(item));
      }
      return tvm_ffi::Any(tvm_ffi::Map::from(entries));
    }
    case Type::binary:
      break;
  }
  return tvm_ffi::Any();  // the front end builds no binary values
}

tvm_ffi::Map service_result(tvm_ffi::Any value) {
  return tvm_ffi::Map({{tvm_ffi::Any("value"), std::move(value)},
                       {tvm_ffi::Any("error"), tvm_ffi::Any()}});
}

tvm_ffi::Map service_result(Failure failure) {
  // Built before the result map, so a Host failure throws here.
  tvm_ffi::Any payload = payload_value(failure_payload(std::move(failure)));
  return tvm_ffi::Map({{tvm_ffi::Any("value"), tvm_ffi::Any()},
                       {tvm_ffi::Any("error"), std::move(payload)}});
}

tvm_ffi::Map service_result(analyze::Result<tvm_ffi::Any> outcome) {
  if (outcome.ok()) return service_result(std::move(outcome).value());
  return service_result(std::move(outcome).failure());
}

}  // namespace frontend
