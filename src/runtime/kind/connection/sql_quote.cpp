/*
 * Wraps text in a quote character and doubles each one inside: it's with ' gives 'it''s'.
 */
#include "runtime/kind/connection/sql_quote.h"

namespace vrel::runtime::kind::connection {

std::string quote_doubling(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char ch : text) {
    if (ch == quote) out += quote;
    out += ch;
  }
  out += quote;
  return out;
}

}  // namespace vrel::runtime::kind::connection
