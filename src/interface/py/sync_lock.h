// The bucket back-ends of the sync lock for the Python functions. They live in a target of their
// own that plain C++ programs may leave out; the module always has them. Thread-safe.
#pragma once

namespace vrel::interface::py {

// Makes the "s3" and "gcs" back-ends available to every sync lock built after it; once per process.
void ensure_bucket_backends();

}  // namespace vrel::interface::py
