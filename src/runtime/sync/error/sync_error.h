// SyncError: the error of the sync module, one value per failure. It carries the display texts
// of the errors it wraps, so it depends on nothing above base; to_string() is the user's message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vrel::runtime::sync::error {

struct SyncError {
  enum class Kind {
    kSpecNotDefined,      // asset name
    kStageNotDefined,     // the rejected piece of a stage list
    kSpawn,               // "program: reason"
    kIo,                  // the I/O error's text
    kLog,                 // the log error's text
    kParseCompiledAsset,  // the YAML reader's text
    kCompile,             // the compile error's text
    kDbtCloud,
    kEvaluate,  // the evaluate error's text
    kConnection,
    kSerialization,
    kInvalidSyncType,  // the given sync type text
    kSubprocessEnv,    // the environment error's text
    kStepTimeout,      // stage text and whole seconds
    kLockNotAcquired,  // asset name
    kLockStorage,
  };

  Kind kind = Kind::kIo;
  std::string detail;
  // Whole seconds; only for kStepTimeout.
  std::uint64_t seconds = 0;

  static SyncError make(Kind kind, std::string detail) { return {kind, std::move(detail)}; }
  static SyncError spec_not_defined(std::string asset) {
    return {Kind::kSpecNotDefined, std::move(asset)};
  }
  static SyncError stage_not_defined(std::string piece) {
    return {Kind::kStageNotDefined, std::move(piece)};
  }
  static SyncError evaluate(std::string text) { return {Kind::kEvaluate, std::move(text)}; }
  static SyncError step_timeout(std::string stage, std::uint64_t seconds) {
    return {Kind::kStepTimeout, std::move(stage), seconds};
  }
  static SyncError lock_not_acquired(std::string asset) {
    return {Kind::kLockNotAcquired, std::move(asset)};
  }

  std::string to_string() const;
  bool operator==(const SyncError&) const = default;
};

}  // namespace vrel::runtime::sync::error
