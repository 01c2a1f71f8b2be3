/*
 * std::call_once installs the remote back-ends at most once per process, and concurrent callers
 * wait until it finishes.
 */
#include "interface/py/sync_lock.h"

#include <mutex>

#include "runtime/storage/remote/create_remote_store.h"

namespace vrel::interface::py {

void ensure_bucket_backends() {
  static std::once_flag installed;
  std::call_once(installed, [] { runtime::storage::remote::install_remote_backends(); });
}

}  // namespace vrel::interface::py
