/*
 * Converts sync execution results to and from JSON. Reading goes through declarative record and
 * enum specs. There are two writers. to_json builds an ordered nlohmann tree. to_compact_json
 * writes the same keys in the same order straight into one string, walking compact_pieces twice:
 * first to sum the exact length, then to append into a buffer reserved to that size.
 * to_compact_json consumes its argument: it rewrites invalid UTF-8 in place before either pass and
 * releases each stage's stdout and stderr once they are written.
 */
#include <string>
#include <utility>

#include "base/json/read.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync::result {
namespace {

namespace json = base::json;

// Text names accepted when reading a Stage; SyncType has the single name "sync".
constexpr std::pair<std::string_view, Stage> kStages[] = {
    {"pre", Stage::kPre}, {"run", Stage::kRun}, {"post", Stage::kPost}};
constexpr std::pair<std::string_view, SyncType> kSyncTypes[] = {{"sync", SyncType::kSync}};

// Maps each JSON key to a StageResult member; the keys are those to_json writes, so its output
// reads back through json_read.
constexpr auto kStageSpec = json::record<StageResult>(
    "struct StageResult", json::field("stage", &StageResult::stage),
    json::field("exitCode", &StageResult::exit_code),
    json::field("stdout", &StageResult::stdout_text),
    json::field("stderr", &StageResult::stderr_text),
    json::field("startedAt", &StageResult::started_at),
    json::field("finishedAt", &StageResult::finished_at), json::field("args", &StageResult::args));

constexpr auto kResultSpec = json::record<SyncExecutionResult>(
    "struct SyncExecutionResult", json::field("executionId", &SyncExecutionResult::execution_id),
    json::field("assetName", &SyncExecutionResult::asset_name),
    json::field("syncType", &SyncExecutionResult::sync_type),
    json::field("stages", &SyncExecutionResult::stages),
    json::field("success", &SyncExecutionResult::success));

}  // namespace

nlohmann::ordered_json to_json(const StageResult& stage) {
  // ordered_json keeps insertion order, so the keys come out as listed; the stage is written as
  // its text name, not its number.
  return {{"stage", stage_text(stage.stage)},
          {"exitCode", stage.exit_code},
          {"stdout", stage.stdout_text},
          {"stderr", stage.stderr_text},
          {"startedAt", stage.started_at},
          {"finishedAt", stage.finished_at},
          {"args", stage.args}};
}

nlohmann::ordered_json to_json(const SyncExecutionResult& result) {
  // Starting from an empty array keeps a result with no stages as [] rather than null.
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const auto& stage : result.stages) stages.push_back(to_json(stage));
  return {{"executionId", result.execution_id},
          {"assetName", result.asset_name},
          {"syncType", sync_type_text(result.sync_type)},
          {"stages", stages},
          {"success", result.success}};
}

namespace {

// A text to write as a JSON string, as against raw JSON.
struct Quoted {
  std::string_view text;
};

// Whatever dump_compact would replace is replaced first, so the writer below writes valid text.
void make_text(std::string& text) {
  // Only text holding invalid UTF-8 is rewritten; the lossy rewrite can change the length, so it
  // must happen before any sizing.
  if (base::find_invalid_utf8(text)) text = base::decode_utf8_lossy(text);
}

// The compact form in declared order, written by `emit` for each piece, so the same walk first
// sizes the text and then writes it. `let_go` runs once a stage's outputs are written.
template <class Emit, class LetGo>
void compact_pieces(SyncExecutionResult& result, Emit&& emit, LetGo&& let_go) {
  // Raw key piece followed by the quoted value, the pairing used for every string member below.
  auto member = [&](std::string_view key, std::string_view text) {
    emit(key);
    emit(Quoted{text});
  };
  // Raw pieces carry their own quotes, colon and leading comma; this one alone is 15 bytes.
  emit(R"({"executionId":)");
  emit(Quoted{result.execution_id});
  member(R"(,"assetName":)", result.asset_name);
  member(R"(,"syncType":)", sync_type_text(result.sync_type));
  emit(R"(,"stages":[)");
  bool first = true;
  for (StageResult& stage : result.stages) {
    // A comma goes before every stage but the first.
    if (!first) emit(",");
    first = false;
    emit(R"({"stage":)");
    emit(Quoted{stage_text(stage.stage)});
    emit(R"(,"exitCode":)");
    // The exit code is an unquoted number: 0 gives "0", -1 gives "-1"; the temporary string lives
    // until emit returns.
    emit(std::string_view(std::to_string(stage.exit_code)));
    member(R"(,"stdout":)", stage.stdout_text);
    member(R"(,"stderr":)", stage.stderr_text);
    member(R"(,"startedAt":)", stage.started_at);
    member(R"(,"finishedAt":)", stage.finished_at);
    emit(R"(,"args":[)");
    for (std::size_t i = 0; i < stage.args.size(); ++i) {
      if (i > 0) emit(",");
      emit(Quoted{stage.args[i]});
    }
    emit("]}");
    // Called after the stage's closing brace, so a stage's texts are dropped only once nothing
    // more of it is written.
    let_go(stage);
  }
  // Closes the stages array and the object in one piece.
  emit(result.success ? R"(],"success":true})" : R"(],"success":false})");
}

}  // namespace

std::string to_compact_json(SyncExecutionResult&& result) {
  // Rewriting first means both passes below see the same final texts.
  make_text(result.execution_id);
  make_text(result.asset_name);
  for (StageResult& stage : result.stages) {
    make_text(stage.stdout_text);
    make_text(stage.stderr_text);
    make_text(stage.started_at);
    make_text(stage.finished_at);
    for (std::string& arg : stage.args) make_text(arg);
  }
  struct Size {
    std::size_t total = 0;
    void operator()(std::string_view raw) { total += raw.size(); }
    void operator()(Quoted text) { total += json::string_length(text.text); }
  } size;
  // The sizing pass drops nothing, leaving the outputs for the writing pass; both walk identical
  // pieces, so size.total is the exact length and the reserve needs no regrowth.
  compact_pieces(result, size, [](StageResult&) {});
  std::string out;
  out.reserve(size.total);
  struct Write {
    std::string& out;
    void operator()(std::string_view raw) { out += raw; }
    void operator()(Quoted text) { json::append_string(out, text.text); }
  } write{out};
  // Swapping with an empty string hands over the storage of stdout and stderr right after they are
  // written; the moved-in result is left holding empty texts.
  compact_pieces(result, write, [](StageResult& stage) {
    std::string().swap(stage.stdout_text);
    std::string().swap(stage.stderr_text);
  });
  return out;
}

base::Result<Stage, json::JsonError> json_read(json::Tag<Stage>, const json::Value& v) {
  // Reads a Stage from its text name through kStages.
  return json::read_enum(v, json::enumeration<Stage>("enum Stage", kStages));
}

base::Result<SyncType, json::JsonError> json_read(json::Tag<SyncType>, const json::Value& v) {
  return json::read_enum(v, json::enumeration<SyncType>("enum SyncType", kSyncTypes));
}

base::Result<StageResult, json::JsonError> json_read(json::Tag<StageResult>, const json::Value& v) {
  return json::read_record(v, kStageSpec);
}

base::Result<SyncExecutionResult, json::JsonError> json_read(json::Tag<SyncExecutionResult>,
                                                             const json::Value& v) {
  return json::read_record(v, kResultSpec);
}

base::Result<SyncExecutionResult, json::JsonError> read_sync_execution_result(
    std::string_view text) {
  // Parses the text and reads the record that kResultSpec describes.
  return json::read_text<SyncExecutionResult>(text);
}

}  // namespace vrel::runtime::sync::result
