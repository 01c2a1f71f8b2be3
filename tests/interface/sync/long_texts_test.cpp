// A text that a user writes in a file or passes as an argument reaches many layers beyond the
// YAML reader: the back-end builders, the file layer, the sync entry point, the resource parser,
// cron, durations and the log filter. Each quotes at most the first 256 bytes of it, cut at a
// character and marked, however long it is; a path too long to be one is described instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "interface/sync/execute.h"
#include "interface/sync/sync_lock.h"
#include "runtime/config/load_config.h"
#include "runtime/cron/cron_schedule.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/document.h"
#include "runtime/log/subscriber/level_filter.h"
#include "runtime/serve/startup.h"
#include "runtime/storage/remote/create_remote_store.h"
#include "support/temp_dir.h"

namespace vrel::interface::sync {
namespace {
namespace VREL_UNITY_ID {

namespace rt = vrel::runtime;

template <class T, class E>
std::string error_text(const base::Result<T, E>& result) {
  if (result.ok()) return "(no error)";
  if constexpr (std::is_same_v<E, std::string>) {
    return result.error();
  } else {
    return result.error().to_string();
  }
}

TEST(LongTextsTest, EveryLayerQuotesAtMostTheCut) {
  testing::TempDir dir;
  // Each long text is one letter repeated, so that the part quoted is easy to find.
  const std::string type(10 << 20, 't');
  const std::string sync_type(5 << 20, 's');
  const std::string api_version(1 << 20, 'v');
  const std::string cron_field(1 << 20, 'c');
  const std::string unit(1 << 20, 'u');
  const std::string level(1 << 20, 'l');
  // Names of a file name's length at most, so that the whole may be a path; the first is a file,
  // so that nothing can be read through it.
  const std::string name(250, 'p');
  testing::write_file(dir / name, "");
  const std::string path_in_range = (dir / name / name / name).string();
  const std::string token(2000, 'k');
  const std::string path_too_long = "/" + std::string(5 << 20, 'p');
  testing::write_file(dir / "typed" / "vrel.yaml", "backend:\n  type: " + type + "\n");
  struct Case {
    const char* what;
    std::function<std::string()> error;
    // The letter whose run is quoted in part, or 0 where the text is described instead.
    char letter;
  };
  const Case cases[] = {
      {"backend.type, for the sync lock",
       [&] { return error_text(build_sync_lock_from_project(dir / "typed")); }, 't'},
      {"backend.type, for the bucket store",
       [&] {
         rt::config::BackendConfig backend;
         backend.type = type;
         backend.bucket = "b";
         return error_text(rt::storage::remote::create_remote_store(backend));
       },
       't'},
      {"backend.type, for serve",
       [&] {
         auto config = rt::config::load_config(dir / "typed");
         if (!config.ok()) return config.error().to_string();
         return error_text(rt::serve::build_backend_stores(*config));
       },
       't'},
      {"sync_type", [&] { return error_text(check_sync_type(sync_type)); }, 's'},
      {"apiVersion",
       [&] {
         return error_text(rt::kind::parse_kinds("apiVersion: " + api_version +
                                                 "\nkind: Asset\nmetadata: {name: a}\nspec: {}\n"));
       },
       'v'},
      {"a cron field",
       [&] { return error_text(rt::cron::CronSchedule::parse(cron_field + " * * * *")); }, 'c'},
      {"a duration unit", [&] { return error_text(rt::duration::Duration::parse("5" + unit)); },
       'u'},
      {"a log directive",
       [&] {
         return error_text(rt::log::subscriber::LevelFilter::parse_strict("vrel_core=" + level));
       },
       'l'},
      {"a path longer than the cut",
       [&] { return error_text(rt::config::load_config(path_in_range)); }, 'p'},
      {"a path longer than a path can be",
       [&] { return error_text(rt::config::load_config(path_too_long)); }, 0},
      {"a token where a path belongs", [&] { return error_text(rt::config::load_config(token)); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.error();
    EXPECT_LT(text.size(), 1024u) << text.substr(0, 1024);
    if (c.letter == 0) {
      EXPECT_NE(text.find("where a path belongs"), std::string::npos) << text;
      continue;
    }
    const std::size_t at = text.find(std::string(200, c.letter));
    if (at == std::string::npos) {
      ADD_FAILURE() << text.substr(0, 1024);
      continue;
    }
    // The run is cut at the bound: the closing mark, if any, and the cut mark follow it.
    const std::size_t end = std::min(text.find_first_not_of(c.letter, at), text.size());
    EXPECT_LE(end - at, 256u);
    const std::string_view after = std::string_view(text).substr(end);
    EXPECT_TRUE(after.starts_with("...") ||
                after.substr(std::min<std::size_t>(1, after.size())).starts_with("..."))
        << text.substr(0, 1024);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::sync
