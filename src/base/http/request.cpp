/*
 * Builds Request values and encodes form bodies. The body helpers go through raw_body, which sets
 * the body and adds a Content-Type only when none is present, so a type the caller set earlier is
 * kept.
 */
#include "base/http/request.h"

#include <cstdio>

#include "base/ascii.h"

namespace vrel::base::http {
namespace {

// Keeps letters, digits and * - . _; turns a space into '+' and every other byte into upper-case
// %XX. Example: "a b&c" becomes "a+b%26c".
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
    case Method::kHead:
      return "HEAD";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

bool Request::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return true;
  }
  return false;
}

Request& Request::json_body(std::string json_text) {
  return raw_body(std::move(json_text), "application/json; charset=utf-8");
}

Request& Request::form_body(const FormFields& fields) {
  return raw_body(form_urlencode(fields), "application/x-www-form-urlencoded");
}

Request& Request::raw_body(std::string bytes, std::string_view content_type) {
  body = std::move(bytes);
  // Compared ignoring ASCII case, so a caller's "content-type" also blocks the default.
  if (!content_type.empty() && !has_header("Content-Type")) {
    header("Content-Type", std::string(content_type));
  }
  return *this;
}

std::string form_urlencode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // '&' goes only between pairs; an empty field list gives an empty string.
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace vrel::base::http
