#include "base/process/process_error.h"

#include <string.h>

namespace vrel::base::process {

std::string os_error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(error, buf, sizeof buf));
}

}  // namespace vrel::base::process
