// Writing the JSON documents of the front end (manifest, host ABI facts,
// registry report, launch topology): compact, object keys in ascending byte
// order, integers in decimal, strings in UTF-8 with only the quotation mark,
// the backslash and the control characters below 0x20 escaped (\b \f \n \r \t
// by name, the others as \u00xx in lower case).
#ifndef TALVEX_FRONTEND_JSON_H_
#define TALVEX_FRONTEND_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ffi/error.h"

namespace frontend::json {

// The compact text of `document`; `what` names the document in the
// ValueError raised when one of its strings is not valid UTF-8.
std::string write(const nlohmann::json& document, std::string_view what);

// A host text as a JSON string; a text that is not valid UTF-8 is the
// ValueError "<what> is not valid UTF-8".
nlohmann::json text(std::string_view host_text, std::string_view what);

bool is_valid_utf8(std::string_view text) noexcept;
// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string with_valid_utf8(std::string_view text);
// The ValueError of a document `what` that holds text that is not valid UTF-8.
tvm_ffi::Error invalid_utf8(std::string_view what);

// Appends `text` as a JSON string literal, escaped as `write` escapes it.
// Bytes are copied unchecked: a writer that must refuse invalid UTF-8 checks
// what it wrote with `is_valid_utf8`.
void append_string(std::string& out, std::string_view text);
// The same without the quotes around it, for a writer that writes them
// with the text beside them.
void append_string_content(std::string& out, std::string_view text);

// The value of a JSON text; malformed text (a NUL byte anywhere, a number
// beyond the double range) is the ValueError `prefix` + the reader's
// description of the fault.
nlohmann::json parse(std::string_view text, std::string_view prefix);

}  // namespace frontend::json

#endif  // TALVEX_FRONTEND_JSON_H_
