// Response: the status, headers and body one exchange gave back. A plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"

namespace vrel::base::http {

struct Response {
  long status = 0;
  // The final response's headers in the order received (interim 1xx replies dropped).
  std::vector<Header> headers;
  std::string body;

  // The first header of that name, compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace vrel::base::http
