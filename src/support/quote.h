// The quoted form of a name or value inside a message: the one way every
// message of the library shows a host text, invalid UTF-8 included.
#ifndef TALVEX_SUPPORT_QUOTE_H_
#define TALVEX_SUPPORT_QUOTE_H_

#include <string>
#include <string_view>
#include <vector>

namespace support {

// `text` between double quotation marks: a backslash before '"' and '\\',
// \t \r \n for tab, carriage return and line feed, \u{hex} (lower case, no
// leading zeros) for every other unprintable character (Unicode categories
// Cc Cf Cs Co Cn Zl Zp and Zs other than the space) and for combining
// (Grapheme_Extend) characters, which would otherwise attach to their
// neighbour. A byte that is not part of valid UTF-8 is written \x{hh}.
std::string quoted(std::string_view text);
// `text` as a Rust string literal: as `quoted`, but a byte outside valid
// UTF-8 becomes U+FFFD ("\u{fffd}"), since Rust strings hold only UTF-8.
std::string rust_string_literal(std::string_view text);
// ["a", "b"]: each text `quoted`, separated by ", ".
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace support

#endif  // TALVEX_SUPPORT_QUOTE_H_
