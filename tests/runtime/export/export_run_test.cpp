// The export run beyond the scenario fixtures: what a second run sends after a failure, the
// temporary directory's safety checks, the stage-file upload against moto's S3 server (object
// keys, rewritten paths in the loaded rows, files outside the stage output directory), and
// the load itself on DuckDB through the duckdb tool.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/objectstore/s3/s3_client.h"
#include "drop_log.h"
#include "recording_connection.h"
#include "runtime/export/export_run.h"
#include "runtime/export/jsonl_file.h"
#include "runtime/export/watermark.h"
#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/objectstore/moto_server.h"

namespace vrel::runtime::exporting {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using vrel::testing::read_file;
using vrel::testing::RecordingConnection;
using vrel::testing::TempDir;
using vrel::testing::write_file;

constexpr ExportTable kEvaluateLogs(ExportTable::Id::kEvaluateLogs);
constexpr ExportTable kSyncLogs(ExportTable::Id::kSyncLogs);

std::vector<std::string> take_events() {
  std::vector<std::string> lines;
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    lines.push_back(e.message_with_fields());
  }
  return lines;
}

// A state directory with its log store, the temporary directory as TMPDIR, and the settings.
class ExportRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_.emplace("TMPDIR", tmp_.path().string());
    auto opened = log::LogStore::open(state_ / "logs.db", state_ / "logs");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_.emplace(std::move(opened).value());
    settings_.dataset = "logs";
    take_events();
  }

  void exec(const std::string& sql) {
    auto done = store_->connection().exec(sql.c_str());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  void add_evaluation(const std::string& id) {
    exec("INSERT INTO evaluate_logs VALUES ('" + id +
         "', 'c', 'a', 'SQL', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:01+00:00', 'Ready', "
         "'', '2024-01-01')");
  }
  // A sync_logs row naming the given stage output paths (SQL text: a quoted path or NULL).
  void add_sync(const std::string& stage, const std::string& stdout_sql,
                const std::string& stderr_sql) {
    exec("INSERT INTO sync_logs VALUES ('ex', '" + stage +
         "', 'a', 'sync', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:01+00:00', 0, " +
         stdout_sql + ", " + stderr_sql + ", '2024-01-01')");
  }
  std::vector<ExportResult> run(const Connection& connection, std::vector<ExportTable> tables,
                                storage::remote::RemoteObjectStore* remote = nullptr,
                                base::Bound when = {}) {
    const ExportContext context{connection, *store_, watermarks(), remote, settings_, when};
    return export_all(context, tables);
  }
  fs::path watermarks() const { return state_ / "watermarks"; }
  fs::path private_dir() const { return tmp_ / private_dir_name(); }
  // What the runs left in the private directory.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    if (!fs::exists(private_dir())) return names;
    for (const auto& entry : fs::directory_iterator(private_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir tmp_;
  std::optional<vrel::testing::ScopedEnv> tmpdir_;
  TempDir state_;
  std::optional<log::LogStore> store_;
  config::ExportConfig settings_;
};

TEST_F(ExportRunTest, AFailedMergeSendsItsRowsAgainWithTheNewerOnes) {
  add_evaluation("ev1");
  add_evaluation("ev2");
  RecordingConnection failing;
  failing.failing_statements = {"MERGE"};
  EXPECT_EQ(run(failing, {kEvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  EXPECT_FALSE(fs::exists(watermarks() / "evaluate_logs.json"));

  add_evaluation("ev3");
  RecordingConnection working;
  EXPECT_EQ(run(working, {kEvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  ASSERT_EQ(working.calls.size(), 3u);  // load, MERGE, drop
  EXPECT_EQ(working.calls[0].lines.size(), 3u);
  EXPECT_EQ(read_file(watermarks() / "evaluate_logs.json"), R"({"last_rowid":3})");
  EXPECT_TRUE(temp_files().empty());
}

// The caller's Ctrl-C ends the run in the call it lands in: no call starts after it, nothing it
// cut is warned about as a failure, the tables merged before it keep their watermarks and the cut
// one its old one, so the next run sends every row not merged yet, and none that was.
TEST_F(ExportRunTest, AStopEndsTheRunInTheCallItLandsIn) {
  add_evaluation("ev1");
  add_evaluation("ev2");
  add_sync("run", "NULL", "NULL");
  exec("INSERT INTO sync_evaluations VALUES ('ex', 'ev2')");
  // The calls of a whole run: load, MERGE and drop of each table in turn.
  struct Case {
    const char* name;
    std::size_t stop_in;             // the index of the call the stop comes in
    bool after_it_succeeded;         // the stop comes once that statement has succeeded
    std::vector<ExportResult> next;  // what the next run exports
  };
  const Case cases[] = {
      {"during the first load",
       0,
       false,
       {{"evaluate_logs", 2}, {"sync_logs", 1}, {"sync_evaluations", 1}}},
      {"right after the first MERGE",
       1,
       true,
       {{"evaluate_logs", 0}, {"sync_logs", 1}, {"sync_evaluations", 1}}},
      {"during the first drop",
       2,
       false,
       {{"evaluate_logs", 0}, {"sync_logs", 1}, {"sync_evaluations", 1}}},
      {"during the second MERGE",
       4,
       false,
       {{"evaluate_logs", 0}, {"sync_logs", 1}, {"sync_evaluations", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(watermarks());
    std::stop_source stop;
    RecordingConnection warehouse;
    const auto stop_at = [&](std::size_t call) {
      if (call == c.stop_in) stop.request_stop();
    };
    if (c.after_it_succeeded) {
      warehouse.after_statement = [&](std::string_view) { stop_at(warehouse.calls.size() - 1); };
    } else {
      warehouse.during_call = [&](const RecordingConnection::Call&) {
        stop_at(warehouse.calls.size() - 1);
      };
    }
    auto stopped = run(warehouse, {}, nullptr, base::Bound{stop.get_token()});
    ASSERT_EQ(stopped.size(), 3u);
    EXPECT_EQ(warehouse.calls.size(), c.stop_in + 1) << "a call started after the stop";
    EXPECT_EQ(take_events(), std::vector<std::string>{});
    EXPECT_TRUE(temp_files().empty());

    RecordingConnection working;
    EXPECT_EQ(run(working, {}), c.next);
  }
}

// Only a step that the stop cut short is a stop: its table is -1 and stopped, and not warned
// about. A step that failed otherwise as the stop came fails its table as any failure does,
// warned about with its own error; the tables after it are not started all the same.
TEST_F(ExportRunTest, OnlyAStepTheStopCutsIsAStop) {
  add_evaluation("ev1");
  add_evaluation("ev2");
  add_sync("run", "NULL", "NULL");
  using Arrange = std::function<void(RecordingConnection&, std::stop_source&)>;
  // The stop comes while the warehouse runs the first call of this kind ("load", "sql", "drop").
  const auto stop_during = [](std::string kind) -> Arrange {
    return [kind](RecordingConnection& warehouse, std::stop_source& stop) {
      warehouse.during_call = [kind, &stop](const RecordingConnection::Call& call) {
        if (call.kind == kind) stop.request_stop();
      };
    };
  };
  const auto also = [](Arrange first, std::function<void(RecordingConnection&)> then) -> Arrange {
    return [first, then](RecordingConnection& warehouse, std::stop_source& stop) {
      first(warehouse, stop);
      then(warehouse);
    };
  };
  const ExportResult later_stopped{"sync_logs", -1, true};
  struct Case {
    const char* name;
    Arrange arrange;
    std::vector<ExportResult> results;
    std::vector<std::string> warnings;  // the start of each event
  };
  const Case cases[] = {
      {"the stop cuts the load",
       stop_during("load"),
       {{"evaluate_logs", -1, true}, later_stopped},
       {}},
      {"the load is refused as the stop comes",
       also(stop_during("load"),
            [](RecordingConnection& w) { w.failing_loads = {"_staging_evaluate_logs"}; }),
       {{"evaluate_logs", -1, false}, later_stopped},
       {"failed to export table=evaluate_logs e=connection error: query failed: load refused"}},
      {"the stop cuts the MERGE",
       stop_during("sql"),
       {{"evaluate_logs", -1, true}, later_stopped},
       {}},
      {"the MERGE is refused as the stop comes",
       also(stop_during("sql"), [](RecordingConnection& w) { w.failing_statements = {"MERGE"}; }),
       {{"evaluate_logs", -1, false}, later_stopped},
       {"failed to export table=evaluate_logs e=connection error: query failed: merge refused"}},
      {"the stop cuts the drop",
       stop_during("drop"),
       {{"evaluate_logs", 2, false}, later_stopped},
       {}},
      {"the drop is refused as the stop comes",
       also(stop_during("drop"), [](RecordingConnection& w) { w.failing_drops = true; }),
       {{"evaluate_logs", 2, false}, later_stopped},
       {"failed to drop staging table table=evaluate_logs staging=_staging_evaluate_logs_"}},
      {"the watermark cannot be written as the stop comes",
       [this](RecordingConnection& warehouse, std::stop_source& stop) {
         warehouse.after_statement = [this, &stop](std::string_view) {
           stop.request_stop();
           fs::create_directories(watermarks() / "evaluate_logs.json" / "blocker");
         };
       },
       {{"evaluate_logs", -1, false}, later_stopped},
       {"failed to export table=evaluate_logs e=I/O error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(watermarks());
    std::stop_source stop;
    RecordingConnection warehouse;
    c.arrange(warehouse, stop);
    EXPECT_EQ(run(warehouse, {kEvaluateLogs, kSyncLogs}, nullptr, base::Bound{stop.get_token()}),
              c.results);
    EXPECT_TRUE(vrel::testing::lines_begin_with(take_events(), c.warnings));
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(ExportRunTest, AWatermarkThatCannotBeWrittenFailsTheTableAfterTheMerge) {
  add_evaluation("ev1");
  RecordingConnection warehouse;
  // The merge succeeds, then a directory takes the watermark file's place.
  warehouse.after_statement = [&](std::string_view) {
    fs::create_directories(watermarks() / "evaluate_logs.json" / "blocker");
  };
  EXPECT_EQ(run(warehouse, {kEvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  EXPECT_EQ(warehouse.calls.size(), 3u);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("failed to export table=evaluate_logs e=I/O error: "))
      << events[0];
  // The next run sends the row again from the watermark; the run's file is gone.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ExportRunTest, TheTemporaryDirectoryIsPrivateAndNeverFollowsALink) {
  add_evaluation("ev1");
  RecordingConnection warehouse;
  ASSERT_EQ(run(warehouse, {kEvaluateLogs})[0].rows_exported, 1);
  struct stat info;
  ASSERT_EQ(::lstat(private_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(warehouse.calls.size(), 3u);
  EXPECT_EQ(fs::path(warehouse.calls[0].path).parent_path(), private_dir());

  // A link planted at the fixed name of the file itself is not written through.
  TempDir elsewhere;
  add_evaluation("ev2");
  fs::create_symlink(elsewhere / "caught.jsonl", private_dir() / "evaluate_logs.jsonl");
  EXPECT_EQ(run(warehouse, {kEvaluateLogs})[0].rows_exported, 1);
  EXPECT_FALSE(fs::exists(elsewhere / "caught.jsonl"));
  EXPECT_EQ(temp_files(), std::vector<std::string>{"evaluate_logs.jsonl"});
  fs::remove(private_dir() / "evaluate_logs.jsonl");

  // Nor is a link in the directory's place.
  add_evaluation("ev3");
  fs::remove_all(private_dir());
  fs::create_directory_symlink(elsewhere.path(), private_dir());
  EXPECT_EQ(run(warehouse, {kEvaluateLogs})[0].rows_exported, -1);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "failed to export table=evaluate_logs e=I/O error: " +
                           private_dir().string() + ": is a symbolic link");

  // A directory someone else made under our name is not used either (only root can make one).
  if (::geteuid() == 0) {
    fs::remove(private_dir());
    fs::create_directory(private_dir());
    ASSERT_EQ(::chown(private_dir().c_str(), 4242, 4242), 0);
    EXPECT_EQ(run(warehouse, {kEvaluateLogs})[0].rows_exported, -1);
    EXPECT_EQ(take_events().back(), "failed to export table=evaluate_logs e=I/O error: " +
                                        private_dir().string() + ": owned by another user");
  }
  EXPECT_EQ(read_file(watermarks() / "evaluate_logs.json"), R"({"last_rowid":2})");
}

// Another user's export directory, under the name every user once shared or under that user's
// own name, neither blocks this user's export nor receives its rows.
TEST_F(ExportRunTest, EveryUserExportsThroughADirectoryOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a directory owned by another user";
  const std::string other = "vrel-export-" + std::to_string(::geteuid() + 4242);
  for (const std::string& name : {std::string("vrel-export"), other}) {
    fs::create_directory(tmp_ / name);
    ASSERT_EQ(::chown((tmp_ / name).c_str(), ::geteuid() + 4242, 4242), 0);
  }
  add_evaluation("ev1");
  RecordingConnection warehouse;
  EXPECT_EQ(run(warehouse, {kEvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "vrel-export"));
  EXPECT_TRUE(fs::is_empty(tmp_ / other));
  EXPECT_TRUE(take_events().empty());
}

// Two workspaces on one machine: the second exports completely while the first is between
// writing its file and loading it. Each warehouse must receive its own rows.
TEST_F(ExportRunTest, ConcurrentRunsOfTwoWorkspacesKeepTheirOwnRows) {
  add_evaluation("mine1");
  add_evaluation("mine2");
  TempDir other_state;
  auto opened = log::LogStore::open(other_state / "logs.db", other_state / "logs");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  log::LogStore other_store = std::move(opened).value();
  ASSERT_TRUE(other_store.connection()
                  .exec("INSERT INTO evaluate_logs VALUES ('theirs', 'c', 'a', 'SQL', "
                        "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:01+00:00', 'Ready', '', "
                        "'2024-01-01')")
                  .ok());

  RecordingConnection theirs;
  RecordingConnection mine;
  mine.before_load = [&](std::string_view) {
    const ExportContext context{theirs,  other_store, other_state / "watermarks",
                                nullptr, settings_,   {}};
    EXPECT_EQ(export_all(context, std::vector<ExportTable>{kEvaluateLogs}),
              (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  };
  EXPECT_EQ(run(mine, {kEvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));

  auto ids = [](const RecordingConnection& warehouse) {
    std::vector<std::string> out;
    if (warehouse.calls.empty()) return out;
    for (const std::string& line : warehouse.calls[0].lines) {
      out.push_back(json::parse(line)["evaluation_id"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(ids(mine), (std::vector<std::string>{"mine1", "mine2"}));
  EXPECT_EQ(ids(theirs), (std::vector<std::string>{"theirs"}));
  EXPECT_NE(mine.calls[0].path, theirs.calls[0].path);
  EXPECT_TRUE(temp_files().empty());
}

TEST(PathRewriteTest, OnlyMappedPathTextsChange) {
  auto hook = build_path_rewrite_transform(
      {{"/s/logs/a.out", "team/logs/s/logs/a.out"}, {"/s/logs/a.err", "team/logs/s/logs/a.err"}});
  json row = {{"stdout_path", "/s/logs/a.out"},
              {"stderr_path", "/s/logs/other.err"},
              {"asset_name", "/s/logs/a.err"}};
  hook(row);
  EXPECT_EQ(row, (json{{"stdout_path", "team/logs/s/logs/a.out"},
                       {"stderr_path", "/s/logs/other.err"},
                       {"asset_name", "/s/logs/a.err"}}));
  json nulls = {{"stdout_path", nullptr}, {"stderr_path", "/s/logs/a.err"}};
  hook(nulls);
  EXPECT_EQ(nulls, (json{{"stdout_path", nullptr}, {"stderr_path", "team/logs/s/logs/a.err"}}));
}

// One moto server for the whole program; stopped when the program exits.
testing::MotoServer& moto() {
  static testing::MotoServer server;
  return server;
}

class UploadTest : public ExportRunTest {
 protected:
  void SetUp() override {
    ExportRunTest::SetUp();
    VREL_REQUIRE_PEER(moto().reason());
    static int counter = 0;
    bucket_ = "export-" + std::to_string(++counter);
    auto made = base::http::send({base::http::Method::kPut, moto().url() + "/" + bucket_, {}, ""});
    ASSERT_TRUE(made.ok());
    client_ = client_for(bucket_);
  }
  std::shared_ptr<base::objectstore::s3::S3Client> client_for(const std::string& bucket) {
    base::objectstore::s3::S3Settings settings;
    settings.credentials = base::objectstore::s3::AwsCredentials{"testing", "testing", ""};
    settings.region = "us-east-1";
    settings.endpoint = moto().url();
    settings.bucket = bucket;
    return *base::objectstore::s3::S3Client::build(std::move(settings));
  }
  // A stage output file below the store's output directory, by its real path.
  std::string stage_file(const std::string& name, const std::string& content) {
    const fs::path path = fs::canonical(state_.path()) / "logs" / "a" / name;
    write_file(path, content);
    return path.string();
  }
  static std::string quoted(const std::string& text) { return "'" + text + "'"; }
  static std::string key_of(const std::string& path) { return "team/logs/" + path.substr(1); }

  std::string bucket_;
  std::shared_ptr<base::objectstore::s3::S3Client> client_;
};

TEST_F(UploadTest, StageFilesGoToTheBucketAndTheRowsCarryTheirObjectPaths) {
  const std::string out = stage_file("run.stdout", "hello\n");
  const std::string err = stage_file("run.stderr", "");
  const std::string gone = (fs::canonical(state_.path()) / "logs" / "a" / "gone.stderr").string();
  TempDir outside;
  write_file(outside / "secret.txt", "not for the bucket");
  const std::string foreign = (outside / "secret.txt").string();
  // Reached through a link inside the output directory, the file is still outside it.
  fs::create_symlink(foreign, fs::path(out).parent_path() / "link.stdout");
  const std::string linked = (fs::path(out).parent_path() / "link.stdout").string();

  add_sync("pre", "NULL", "NULL");
  add_sync("run", quoted(out), quoted(err));
  add_sync("post", quoted(foreign), quoted(gone));
  add_sync("extra", quoted(linked), "NULL");
  storage::remote::RemoteObjectStore remote(client_, "team");
  RecordingConnection warehouse;
  EXPECT_EQ(run(warehouse, {kSyncLogs}, &remote), (std::vector<ExportResult>{{"sync_logs", 4}}));

  EXPECT_EQ(client_->get(key_of(out))->body, "hello\n");
  EXPECT_EQ(client_->get(key_of(err))->body, "");
  EXPECT_FALSE(client_->get(key_of(foreign)).ok());
  EXPECT_FALSE(client_->get(key_of(linked)).ok());
  auto listing = client_->list("team/");
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->objects.empty());
  EXPECT_EQ(listing->common_prefixes, std::vector<std::string>{"team/logs/"});

  ASSERT_EQ(warehouse.calls.size(), 3u);
  std::vector<std::pair<json, json>> paths;
  for (const std::string& line : warehouse.calls[0].lines) {
    json row = json::parse(line);
    paths.emplace_back(row["stdout_path"], row["stderr_path"]);
  }
  EXPECT_EQ(
      paths,
      (std::vector<std::pair<json, json>>{
          {nullptr, nullptr}, {key_of(out), key_of(err)}, {foreign, gone}, {linked, nullptr}}));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{
                "skipping stage output file outside the stage output directory path=" + foreign,
                "skipping stage output file outside the stage output directory path=" + linked}));

  // Rows above the watermark only: nothing new, nothing uploaded again.
  RecordingConnection again;
  EXPECT_EQ(run(again, {kSyncLogs}, &remote), (std::vector<ExportResult>{{"sync_logs", 0}}));
  EXPECT_TRUE(again.calls.empty());
}

TEST_F(UploadTest, AFailedUploadFailsTheTableBeforeItsFileIsWritten) {
  const std::string out = stage_file("run.stdout", "hello\n");
  add_sync("run", quoted(out), "NULL");
  add_evaluation("ev1");
  storage::remote::RemoteObjectStore remote(client_for("no-such-bucket"), "team");
  RecordingConnection warehouse;
  EXPECT_EQ(run(warehouse, {kSyncLogs, kEvaluateLogs}, &remote),
            (std::vector<ExportResult>{{"sync_logs", -1}, {"evaluate_logs", 1}}));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(
      "failed to export table=sync_logs e=I/O error: I/O error: upload failed: "))
      << events[0];
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(watermarks() / "sync_logs.json"));
  // Only evaluate_logs reached the warehouse: its load, MERGE and drop.
  ASSERT_EQ(warehouse.calls.size(), 3u);
  EXPECT_TRUE(warehouse.calls[0].table.starts_with("_staging_evaluate_logs_"))
      << warehouse.calls[0].table;
}

// The client of a bucket whose uploads the caller's stop comes with: before the upload is sent,
// or once it has been answered.
class StopAtUpload : public base::objectstore::ObjectClient {
 public:
  StopAtUpload(std::shared_ptr<base::objectstore::ObjectClient> client, std::stop_source stop,
               bool before)
      : client_(std::move(client)), stop_(std::move(stop)), before_(before) {}

  base::objectstore::ObjectResult<void> put(std::string_view key, std::string_view body,
                                            const base::Bound& bound = {}) override {
    if (before_) stop_.request_stop();
    auto put = client_->put(key, body, bound);
    stop_.request_stop();
    return put;
  }
  base::objectstore::ObjectResult<base::objectstore::ObjectData> get(
      std::string_view key, const base::Bound& bound = {}) override {
    return client_->get(key, bound);
  }
  base::objectstore::ObjectResult<std::string> create(std::string_view key, std::string_view body,
                                                      const base::Bound& bound = {}) override {
    return client_->create(key, body, bound);
  }
  base::objectstore::ObjectResult<std::string> replace(std::string_view key, std::string_view body,
                                                       const std::string& version,
                                                       const base::Bound& bound = {}) override {
    return client_->replace(key, body, version, bound);
  }
  base::objectstore::ObjectResult<base::objectstore::ObjectMeta> head(
      std::string_view key, const base::Bound& bound = {}) override {
    return client_->head(key, bound);
  }
  base::objectstore::ObjectResult<void> remove(std::string_view key,
                                               const std::optional<std::string>& if_version,
                                               const base::Bound& bound = {}) override {
    return client_->remove(key, if_version, bound);
  }
  base::objectstore::ObjectResult<base::objectstore::Listing> list(
      std::string_view prefix, const base::Bound& bound = {}) override {
    return client_->list(prefix, bound);
  }

 private:
  std::shared_ptr<base::objectstore::ObjectClient> client_;
  std::stop_source stop_;
  bool before_;
};

// An upload that the stop cut, and the extraction after an upload that the stop came behind, end
// the table as stopped, unwarned; an upload that the bucket refused as the stop came fails it.
// The table after it is not started either way.
TEST_F(UploadTest, OnlyAnUploadOrExtractionTheStopCutsIsAStop) {
  add_sync("run", quoted(stage_file("run.stdout", "hello\n")), "NULL");
  add_evaluation("ev1");
  struct Case {
    const char* name;
    const char* bucket;
    bool stop_before;  // the stop comes before the upload is sent, or once it is answered
    ExportResult result;
    std::vector<std::string> warnings;  // the start of each event
  };
  const Case cases[] = {
      {"the stop cuts the upload", "", true, {"sync_logs", -1, true}, {}},
      {"the bucket refuses the upload as the stop comes",
       "no-such-bucket",
       false,
       {"sync_logs", -1, false},
       {"failed to export table=sync_logs e=I/O error: I/O error: upload failed: S3 PUT of "}},
      {"the stop cuts the extraction after the upload", "", false, {"sync_logs", -1, true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    storage::remote::RemoteObjectStore remote(
        std::make_shared<StopAtUpload>(*c.bucket != '\0' ? client_for(c.bucket) : client_, stop,
                                       c.stop_before),
        "team");
    RecordingConnection warehouse;
    EXPECT_EQ(run(warehouse, {kSyncLogs, kEvaluateLogs}, &remote, base::Bound{stop.get_token()}),
              (std::vector<ExportResult>{c.result, {"evaluate_logs", -1, true}}));
    EXPECT_TRUE(warehouse.calls.empty());
    EXPECT_TRUE(vrel::testing::lines_begin_with(take_events(), c.warnings));
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(UploadTest, WithoutABucketTheRowsKeepTheirLocalPaths) {
  const std::string out = stage_file("run.stdout", "hello\n");
  add_sync("run", quoted(out), "NULL");
  RecordingConnection warehouse;
  EXPECT_EQ(run(warehouse, {kSyncLogs}), (std::vector<ExportResult>{{"sync_logs", 1}}));
  EXPECT_EQ(json::parse(warehouse.calls[0].lines[0])["stdout_path"], out);
}

TEST_F(ExportRunTest, LoadsIntoDuckDbThroughTheTool) {
  VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
  const vrel::testing::DropLog drops;
  const std::string db = (state_ / "warehouse.db").string();
  kind::connection::duckdb::DuckDbConnection duck(db);
  ASSERT_TRUE(duck.execute_sql("CREATE SCHEMA logs", {}).ok());
  add_evaluation("ev1");
  add_evaluation("ev2");
  add_sync("run", "'/s/logs/a.out'", "NULL");
  exec("INSERT INTO sync_evaluations VALUES ('ex', 'ev2')");

  // The loads succeed; DuckDB does not speak the MERGE, so every table fails after its load
  // and keeps its watermark. Each staging table is dropped all the same.
  EXPECT_EQ(run(duck, {}),
            (std::vector<ExportResult>{
                {"evaluate_logs", -1}, {"sync_logs", -1}, {"sync_evaluations", -1}}));
  for (const auto& event : take_events()) {
    EXPECT_TRUE(event.find("e=connection error: query failed: ") != std::string::npos) << event;
  }
  EXPECT_FALSE(fs::exists(watermarks()));

  // What each load brought, as counted just before its table was dropped.
  EXPECT_EQ(drops.staged("logs", "evaluate_logs"), 2);
  EXPECT_EQ(drops.staged("logs", "sync_evaluations"), 1);
  EXPECT_EQ(drops.staged("logs", "sync_logs"), 1);
  auto left = duck.query_scalar(
      "SELECT count(*) AS n FROM duckdb_tables() WHERE table_name LIKE '\\_staging%' ESCAPE '\\'",
      {});
  ASSERT_TRUE(left.ok()) << left.error().to_string();
  EXPECT_EQ(*left, 0);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::exporting
