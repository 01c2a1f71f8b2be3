// The built-in values of the workspace configuration's settings, named once for the
// configuration and for every caller that runs without one. Constants only; no dependencies.
#pragma once

#include <cstdint>
#include <string_view>

namespace vrel::runtime::config {

// `backend.type`: the sync lock and the stores live in the local state directory.
inline constexpr std::string_view kDefaultBackendType = "local";
// `lockTtlSeconds`: how long a sync lock holds before another holder may take it over.
inline constexpr std::uint64_t kDefaultLockTtlSeconds = 3600;
// `lockRetryIntervalSeconds`: the wait between two attempts at a held sync lock in serve.
inline constexpr std::uint64_t kDefaultLockRetryIntervalSeconds = 900;
// `lockRetryMaxAttempts`: serve's attempts at a held sync lock before the sync is skipped.
inline constexpr std::uint32_t kDefaultLockRetryMaxAttempts = 3;
// `defaultTimeout`, in seconds: for connecting, and for conditions and sync steps that set none.
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 3600;

}  // namespace vrel::runtime::config
