#include "support/tether.h"

#include <filesystem>

namespace vrel::testing {

ChildTether::ChildTether() { write_file(dir_ / "alive", ""); }

ChildTether::~ChildTether() { release(); }

std::string ChildTether::shell_loop() const {
  // The temporary directory's name holds no quote, so single quotes suffice.
  return "while [ -e '" + (dir_ / "alive").string() + "' ]; do sleep 0.05; done";
}

void ChildTether::release() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "alive", ec);
}

}  // namespace vrel::testing
