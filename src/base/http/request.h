// Request: one HTTP request as a value (method, URL, headers, optional body), with helpers for
// JSON, form and raw bodies. Plain value; build it in one thread, send it from any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::base::http {

enum class Method { kGet, kPost, kPut, kPatch, kDelete, kHead };

// "GET", "POST", ...
std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::kGet;
  std::string url;
  std::vector<Header> headers;
  // None: no body is sent. PUT, PATCH and POST without one send an empty body.
  std::optional<std::string> body;

  static Request get(std::string url) { return Request{Method::kGet, std::move(url), {}, {}}; }
  static Request post(std::string url) { return Request{Method::kPost, std::move(url), {}, {}}; }

  Request& header(std::string name, std::string value);
  // True when a header of that name is set, compared ignoring ASCII case.
  bool has_header(std::string_view name) const;

  // The body helpers set Content-Type only when the caller has not set one already.
  // JSON text as the caller wrote it, typed "application/json; charset=utf-8".
  Request& json_body(std::string json_text);
  // application/x-www-form-urlencoded, fields in the given order.
  Request& form_body(const FormFields& fields);
  // Bytes as they are; an empty content type sends none.
  Request& raw_body(std::string bytes, std::string_view content_type);
};

// "a=1&b=x+y": names and values percent-encoded as HTML forms do (space as '+').
std::string form_urlencode(const FormFields& fields);

}  // namespace vrel::base::http
