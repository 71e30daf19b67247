// The front end's names for the quoting every message of the library uses.
#ifndef TALVEX_FRONTEND_QUOTE_H_
#define TALVEX_FRONTEND_QUOTE_H_

#include "support/quote.h"

namespace frontend {

using support::quoted;
using support::quoted_list;
using support::rust_string_literal;

}  // namespace frontend

#endif  // TALVEX_FRONTEND_QUOTE_H_
