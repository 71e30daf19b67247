// The mbarrier op-name classifiers and the engine type markers of the
// synchronisation calls: pure functions of names and modifier texts, so the
// decoders and writers only look them up.
#include <array>
#include <string>
#include <string_view>

#include "frontend/emit/sync/sync.h"
#include "frontend/tables.h"

namespace frontend::emit::sync {
namespace {

// The classifiers that go through mbarrier_part compare against bare parts, so those tables leave
// this prefix out. kMulticastRows and kNoCompleteRows spell full names instead and are matched
// against the unstripped name; a bare part added there would never match.
constexpr std::string_view kMbarrier = "vura.ptx.mbarrier_";

// The part of an mbarrier op name after "vura.ptx.mbarrier_"; none for any
// other name.
std::optional<std::string_view> mbarrier_part(std::string_view name) {
  if (!name.starts_with(kMbarrier)) return std::nullopt;
  // The result is a view into the caller's name and must not outlive it.
  // "vura.ptx.mbarrier_test_wait" gives "test_wait", and the prefix alone gives an empty part,
  // which no table lists.
  return name.substr(kMbarrier.size());
}

struct ReportRow {
  std::string_view part;
  ReportForm form;
};
// The first flag is true for the try_wait parts and false for the test_wait parts; the second is
// true for the parts without "parity". A new row has to keep both in step with its name.
constexpr std::array<ReportRow, 12> kReportRows = {{
    {"try_wait_report", {true, true}},
    {"try_wait_report_hint", {true, true}},
    {"try_wait_report_value", {true, true}},
    {"try_wait_report_value_hint", {true, true}},
    {"test_wait_report", {false, true}},
    {"test_wait_report_value", {false, true}},
    {"try_wait_parity_report", {true, false}},
    {"try_wait_parity_report_hint", {true, false}},
    {"try_wait_parity_report_value", {true, false}},
    {"try_wait_parity_report_value_hint", {true, false}},
    {"test_wait_parity_report", {false, false}},
    {"test_wait_parity_report_value", {false, false}},
}};

// Queries without a report. The reporting ones are left out because is_mbarrier_query_call also
// asks report_query.
constexpr std::array<std::string_view, 6> kPlainQueries = {
    "try_wait", "test_wait", "try_wait_hint", "try_wait_parity", "test_wait_parity", "try_wait_parity_no_hint"};

struct MulticastRow {
  std::string_view multicast, base;
};
// Each base is the multicast name with "_multicast32" removed. The views refer to string literals,
// so what multicast_base returns stays valid for the whole run.
constexpr std::array<MulticastRow, 8> kMulticastRows = {{
    {"vura.ptx.mbarrier_arrive_multicast32", "vura.ptx.mbarrier_arrive"},
    {"vura.ptx.mbarrier_arrive_multicast32_nocount", "vura.ptx.mbarrier_arrive_nocount"},
    {"vura.ptx.mbarrier_arrive_expect_tx_multicast32", "vura.ptx.mbarrier_arrive_expect_tx"},
    {"vura.ptx.mbarrier_arrive_drop_multicast32", "vura.ptx.mbarrier_arrive_drop"},
    {"vura.ptx.mbarrier_arrive_drop_multicast32_nocount", "vura.ptx.mbarrier_arrive_drop_nocount"},
    {"vura.ptx.mbarrier_arrive_drop_expect_tx_multicast32", "vura.ptx.mbarrier_arrive_drop_expect_tx"},
    {"vura.ptx.mbarrier_expect_tx_multicast32", "vura.ptx.mbarrier_expect_tx"},
    {"vura.ptx.mbarrier_complete_tx_multicast32", "vura.ptx.mbarrier_complete_tx"},
}};

// The drop rows are these arrive rows with "arrive" become "arrive_drop".
constexpr std::array<std::string_view, 8> kDropRows = {
    "arrive_drop_nocount",     "arrive_drop",           "arrive_drop_count_state",     "arrive_drop_state",
    "arrive_drop_expect_tx",   "arrive_drop_expect_tx_state", "arrive_drop_no_complete", "arrive_drop_no_complete_sink"};

// Eight arrive forms plus expect_tx and complete_tx, which have no drop counterpart. Drop and
// multicast names are not repeated here, since is_mbarrier_statement_call tests for them first.
constexpr std::array<std::string_view, 10> kStatementRows = {
    "arrive",             "expect_tx",          "complete_tx",        "arrive_state",           "arrive_nocount",
    "arrive_expect_tx",   "arrive_count_state", "arrive_no_complete", "arrive_expect_tx_state", "arrive_no_complete_sink"};

// The arrive and arrive_drop forms for which write_mbarrier_statement leaves out the trailing true
// operand.
constexpr std::array<std::string_view, 4> kNoCompleteRows = {
    "vura.ptx.mbarrier_arrive_no_complete", "vura.ptx.mbarrier_arrive_no_complete_sink",
    "vura.ptx.mbarrier_arrive_drop_no_complete", "vura.ptx.mbarrier_arrive_drop_no_complete_sink"};

// The comparison is on the whole text, so "arrive" does not match "arrive_state" and each suffix
// needs its own row.
template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The value of the first modifier named `slot`, when there is one.
const std::string* first_modifier(const DecodedPtx& ptx, std::string_view slot) {
  // A later modifier of the same name is ignored. The pointer refers into ptx.modifiers, so it
  // holds only while ptx lives unchanged; null means the slot is absent, which differs from a slot
  // with an empty value.
  for (const auto& [name, value] : ptx.modifiers) {
    if (name == slot) return &value;
  }
  return nullptr;
}

}  // namespace

std::optional<ReportForm> report_query(std::string_view name) {
  std::optional<std::string_view> part = mbarrier_part(name);
  if (!part) return std::nullopt;
  for (const ReportRow& row : kReportRows) {
    if (row.part == *part) return row.form;
  }
  return std::nullopt;
}

bool is_mbarrier_query_call(std::string_view name) {
  std::optional<std::string_view> part = mbarrier_part(name);
  // "try_wait_report_hint" is missing from kPlainQueries but has a report row, so it still counts
  // as a query.
  return part && (listed(kPlainQueries, *part) || report_query(name).has_value());
}

bool is_drop_call(std::string_view name) {
  std::optional<std::string_view> part = mbarrier_part(name);
  return part && listed(kDropRows, *part);
}

std::optional<std::string_view> multicast_base(std::string_view name) {
  for (const MulticastRow& row : kMulticastRows) {
    if (row.multicast == name) return row.base;
  }
  return std::nullopt;
}

bool is_mbarrier_statement_call(std::string_view name) {
  // These two tests cover names that kStatementRows lacks: "arrive_multicast32" is found only
  // through its full name, "arrive_drop" only through the drop table.
  if (multicast_base(name) || is_drop_call(name)) return true;
  std::optional<std::string_view> part = mbarrier_part(name);
  return part && listed(kStatementRows, *part);
}

bool is_no_complete_call(std::string_view name) { return listed(kNoCompleteRows, name); }

std::string mbarrier_init_variant(const DecodedPtx& ptx) {
  const std::string* layout = first_modifier(ptx, "layout");
  // A missing layout modifier, or one with any other text, falls through to the variant without a
  // template argument.
  if (layout && *layout == "layout::v1") return "v2::sync::variant::MbarrierInit<true>";
  return "v2::sync::variant::MbarrierInit";
}

std::string mbarrier_query_marker(const DecodedPtx& ptx, std::string_view semantic, bool try_wait,
                                  bool state_form) {
  // The pieces are appended in the order of the marker's spelling, and the report wrapper comes
  // last because it encloses the finished name. A relaxed, conditional try_wait in state form with
  // a report gives "Report<v2::sync::variant::TryWaitStateRelaxed<true>>". The outermost name has
  // no namespace here; the query writer passes it through sync_variant.
  std::string marker = try_wait ? "TryWait" : "TestWait";
  marker += state_form ? "State" : "Parity";
  if (semantic == "relaxed") marker += "Relaxed";
  const std::string* phase_type = first_modifier(ptx, "phase_type");
  if (phase_type && *phase_type == "phase_type::conditional") marker += "<true>";
  if (report_query(ptx.op_name)) marker = "Report<v2::sync::variant::" + marker + ">";
  return marker;
}

std::string cluster_arrive_variant(std::string_view semantic, bool aligned) {
  // Every semantic other than "release" and "relaxed", the empty one included, selects
  // DefaultRelease, so an unexpected text is not reported here.
  std::string_view ordering = semantic == "release" ? "Release" : semantic == "relaxed" ? "Relaxed" : "DefaultRelease";
  return "v2::sync::variant::ClusterArrive<v2::sync::variant::" + std::string(ordering) + ", " +
         (aligned ? "true" : "false") + ">";
}

std::string cluster_wait_variant(bool aligned) {
  // The first literal is made a std::string because two character pointers cannot be added.
  return std::string("v2::sync::variant::ClusterWait<") + (aligned ? "true" : "false") + ">";
}

namespace {

struct MarkerRow {
  std::string_view text, marker;
};
// The markers carry their own leading comma, so fence_variant can append them directly after the
// scope. An empty semantic and "acq_rel" both add nothing, which leaves the scope as the only
// template argument.
constexpr std::array<MarkerRow, 5> kFenceOrderings = {{
    {"", ""},
    {"acq_rel", ""},
    {"sc", ", v2::sync::variant::Sc"},
    {"acquire", ", v2::sync::variant::Acquire"},
    {"release", ", v2::sync::variant::Release"},
}};
constexpr std::array<MarkerRow, 4> kProxySpaces = {{
    {"", "All"}, {"global", "Global"}, {"shared::cta", "SharedCta"}, {"shared::cluster", "SharedCluster"}}};

template <size_t N>
std::string_view marker_of(const std::array<MarkerRow, N>& rows, std::string_view text) {
  // An unset modifier arrives as empty text and has a row of its own, so it is told apart from an
  // unknown text, which throws instead of yielding a marker.
  for (const MarkerRow& row : rows) {
    if (row.text == text) return row.marker;
  }
  // The decoders admit only the texts of the tables.
  throw std::logic_error("synchronisation marker of an undecoded value " + std::string(text));
}

}  // namespace

std::string fence_variant(std::string_view semantic, std::string_view scope) {
  // With the semantic "sc" the text after the scope marker is ", v2::sync::variant::Sc>"; with
  // "acq_rel" it is just ">".
  return "v2::sync::variant::Fence<v2::sync::variant::" + std::string(tables::scope_marker(scope)) +
         std::string(marker_of(kFenceOrderings, semantic)) + ">";
}

std::string proxy_async_variant(std::string_view space) {
  // An empty space selects All, while "shared::cta" gives
  // "v2::sync::variant::ProxyAsync<v2::sync::variant::SharedCta>".
  return "v2::sync::variant::ProxyAsync<v2::sync::variant::" + std::string(marker_of(kProxySpaces, space)) + ">";
}

}  // namespace frontend::emit::sync
