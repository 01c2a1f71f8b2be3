// Helpers shared by the log store's source files; not part of the public interface.
// Stateless.
#pragma once

#include "runtime/log/log_error.h"
#include "runtime/log/sqlite.h"

namespace vrel::runtime::log {

LogError sqlite_error(SqliteError error);

}  // namespace vrel::runtime::log
