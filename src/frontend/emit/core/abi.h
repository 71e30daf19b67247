// The text of calls into the engine's "v2" ABI and of their operand
// wrappers. Every emitter builds engine calls only through these builders,
// so the form of a call is fixed in one place: "v2::" + path, optional type
// arguments, "warp" (warp calls only), the context, the site, then the
// operation's own arguments; ".await" before "?".
#ifndef TALVEX_FRONTEND_EMIT_CORE_ABI_H_
#define TALVEX_FRONTEND_EMIT_CORE_ABI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frontend::emit::abi {

using Texts = std::vector<std::string>;

// "v2::<name>[::<g, ...>](<a, ...>)[.await][?]"
std::string call(std::string_view name, const Texts& arguments, const Texts& generics, bool fallible,
                 bool suspending);
std::string site_expr(std::string_view text);  // "v2::SiteId::new(<text>)"
std::string site(uint64_t number);             // "v2::SiteId::new(<n>_u64)"
std::string context(std::string_view text);    // "v2_context(<text>)"

// A warp-level call: "warp", the context ("v2_context(ctx)" when none is
// given), the site, then `arguments`.
std::string warp_call(std::string_view name, std::string_view site, const Texts& arguments,
                      std::optional<std::string_view> generic, std::optional<std::string_view> context,
                      bool suspending, bool fallible);
// A lane-level call: always fallible, never awaited.
std::string lane_call(std::string_view name, std::string_view site, const Texts& arguments,
                      std::optional<std::string_view> generic);
std::string lane_call_context(std::string_view name, std::string_view site, const Texts& arguments,
                              std::optional<std::string_view> generic, std::optional<std::string_view> context);

// Operand wrappers. Labels are written as JSON string literals.
std::string buffer_address(std::string_view type, std::string_view buffer, std::string_view index,
                           int64_t item_size, std::string_view label);
std::string cloned(std::string_view x);  // "(<x>).clone()"
std::string address(std::string_view type, std::string_view x, std::optional<std::string_view> label);
std::string register_value(std::string_view x);  // "v2_register((<x>).clone())"
std::string per_lane(std::string_view expression);
std::string splat(std::string_view x);
std::string physical_ptr(std::string_view storage, std::string_view index, int64_t item_size);
std::string element_ref(std::string_view element_type, std::string_view constructor, const Texts& arguments);
std::string named_buffer(std::string_view element_type, std::string_view buffer, std::string_view label);
std::string dims(const std::vector<int64_t>& values);  // "1_usize, 128_usize"
std::string table_state(const std::vector<int64_t>& dimensions, std::string_view elements);
// A table state without elements.
std::string empty_table_state(const std::vector<int64_t>& dimensions, std::string_view element_type);
// The whole line "let <name> = v2::MappedView::new(...);".
std::string mapped_view(std::string_view name, std::string_view element_type, std::string_view buffer,
                        std::string_view label, std::string_view map, std::string_view state);

}  // namespace frontend::emit::abi

#endif  // TALVEX_FRONTEND_EMIT_CORE_ABI_H_
