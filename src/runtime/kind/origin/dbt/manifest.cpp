#include "runtime/kind/origin/dbt/manifest.h"

#include <cstdint>
#include <span>
#include <utility>

#include "base/json/document.h"
#include "base/json/read.h"
#include "base/json/sax.h"
#include "base/json/value.h"

namespace vrel::runtime::kind::origin::dbt {

using base::Err;
using base::Result;
using base::json::JsonError;
using base::json::LineIndex;
using base::json::Member;
using base::json::Node;
using base::json::Value;

namespace {

// What a value must be. The records come first so that their shape indexes kRecords.
enum class Shape : std::uint8_t {
  kManifest,
  kNode,
  kSource,
  kDependsOn,
  kTestMetadata,
  kNodeMap,
  kSourceMap,
  kKwargs,
  kStringList,
  kString,
  kOptString,
  kOptTestMetadata,
  kAny,   // a kwargs value: kept as its text
  kSkip,  // an unlisted key's value
};

enum class Presence : std::uint8_t {
  kRequired,   // missing fails in both forms
  kOptional,   // missing reads as absent from an object, but an array must still hold it
  kDefaulted,  // missing takes the default in both forms
};

struct Field {
  std::string_view key;
  Shape shape;
  Presence presence;
};

struct Record {
  std::string_view expecting;
  std::span<const Field> fields;
};

constexpr Field kManifestFields[] = {{"nodes", Shape::kNodeMap, Presence::kRequired},
                                     {"sources", Shape::kSourceMap, Presence::kDefaulted}};
constexpr Field kNodeFields[] = {
    {"unique_id", Shape::kString, Presence::kRequired},
    {"resource_type", Shape::kString, Presence::kRequired},
    {"name", Shape::kString, Presence::kRequired},
    {"package_name", Shape::kString, Presence::kRequired},
    {"tags", Shape::kStringList, Presence::kDefaulted},
    {"depends_on", Shape::kDependsOn, Presence::kDefaulted},
    {"test_metadata", Shape::kOptTestMetadata, Presence::kOptional},
    {"database", Shape::kOptString, Presence::kOptional},
    {"schema", Shape::kOptString, Presence::kOptional},
    {"alias", Shape::kOptString, Presence::kOptional},
};
constexpr Field kSourceFields[] = {
    {"unique_id", Shape::kString, Presence::kRequired},
    {"name", Shape::kString, Presence::kRequired},
    {"source_name", Shape::kString, Presence::kRequired},
    {"tags", Shape::kStringList, Presence::kDefaulted},
    {"database", Shape::kOptString, Presence::kOptional},
    {"schema", Shape::kOptString, Presence::kOptional},
    {"identifier", Shape::kOptString, Presence::kOptional},
};
constexpr Field kDependsOnFields[] = {{"nodes", Shape::kStringList, Presence::kDefaulted}};
constexpr Field kTestMetadataFields[] = {{"name", Shape::kString, Presence::kRequired},
                                         {"kwargs", Shape::kKwargs, Presence::kDefaulted}};

constexpr Record kRecords[] = {
    {"struct DbtManifest", kManifestFields},
    {"struct DbtNode", kNodeFields},
    {"struct DbtSource", kSourceFields},
    {"struct DbtDependsOn", kDependsOnFields},
    {"struct DbtTestMetadata", kTestMetadataFields},
};

bool is_record(Shape shape) { return shape <= Shape::kTestMetadata; }
const Record& record_of(Shape shape) { return kRecords[static_cast<std::size_t>(shape)]; }

// One open container that is being read (skipped ones have no frame).
struct Frame {
  Frame(Shape shape, bool array) : shape(shape), array(array) {}

  Shape shape;
  bool array;
  std::size_t count = 0;   // elements so far, for a record given as an array
  std::uint32_t seen = 0;  // fields given so far, for a record given as an object
  int field = -1;          // the field the next value fills; -1 for an unlisted key
  std::string key;         // a map: the key of the member being read
  // Whether this container is a secret or stands under one: errors then describe a found value
  // by its kind alone.
  bool secret = false;
  std::vector<std::string>* list = nullptr;  // a string list: where its elements go
};

// Streams the records out of the walk's events, failing at the first value that does not fit,
// as soon as it is seen. At most one record of each kind is open at a time, so each is built in
// place and moved into the manifest when it closes.
class ManifestReader : public base::json::SaxHandler {
 public:
  explicit ManifestReader(std::string_view text) : text_(text) {}

  DbtManifest take() { return std::move(manifest_); }

  bool scalar(Node& value) override {
    if (skip_depth_ > 0) return true;
    Shape shape;
    if (!next_shape(value.begin, shape)) return false;
    switch (shape) {
      case Shape::kSkip:
        return true;
      case Shape::kAny:
        meta_.kwargs.insert_or_assign(
            std::move(frames_.back().key),
            std::string(text_.substr(value.begin, value.end - value.begin)));
        return true;
      case Shape::kOptString:
        if (value.kind == Node::Kind::kNull) return true;
        [[fallthrough]];
      case Shape::kString:
        if (value.kind != Node::Kind::kString) return fail(at(value).invalid_type("a string"));
        store(std::move(value.text));
        return true;
      case Shape::kOptTestMetadata:
        if (value.kind == Node::Kind::kNull) return true;
        return fail(at(value).invalid_type(record_of(Shape::kTestMetadata).expecting));
      case Shape::kNodeMap:
      case Shape::kSourceMap:
      case Shape::kKwargs:
        return fail(at(value).invalid_type("a map"));
      case Shape::kStringList:
        return fail(at(value).invalid_type("a sequence"));
      default:
        return fail(at(value).invalid_type(record_of(shape).expecting));
    }
  }

  bool start_object(std::size_t begin) override { return open(false, begin); }
  bool start_array(std::size_t begin) override { return open(true, begin); }
  bool end_object(std::size_t end) override { return close(end); }
  bool end_array(std::size_t end) override { return close(end); }

  bool key(std::string& key, std::size_t key_end) override {
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    if (!is_record(frame.shape)) {
      frame.key = std::move(key);
      return true;
    }
    const auto fields = record_of(frame.shape).fields;
    frame.field = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (frame.seen & (1u << i)) {
        Node object;
        return fail(at(object).duplicate_field(Member{std::move(key), key_end, {}}));
      }
      frame.seen |= 1u << i;
      frame.field = static_cast<int>(i);
      break;
    }
    return true;
  }

  JsonError stop_error() override { return std::move(error_); }

 private:
  // Error texts come from the strict reader's Value so that they read alike everywhere, secrets
  // included; the line index is built only when there is an error to place.
  Value at(const Node& node) {
    if (!lines_) lines_.emplace(text_);
    return Value(node, &*lines_, next_is_secret());
  }

  // Whether the value that comes next in the innermost container is a secret. Asked only when a
  // container opens or a value fails, so that most keys are never looked up.
  bool next_is_secret() const {
    if (frames_.empty()) return false;
    const Frame& frame = frames_.back();
    if (frame.array) return frame.secret;
    if (!is_record(frame.shape)) return Value::is_secret_member(frame.secret, frame.key);
    if (frame.field < 0) return frame.secret;
    return Value::is_secret_member(
        frame.secret, record_of(frame.shape).fields[static_cast<std::size_t>(frame.field)].key);
  }
  void push(Shape shape, bool array) {
    const bool secret = next_is_secret();
    frames_.emplace_back(shape, array);
    frames_.back().secret = secret;
  }
  static Node container(bool array, std::size_t begin, std::size_t end) {
    Node n;
    n.kind = array ? Node::Kind::kArray : Node::Kind::kObject;
    n.begin = begin;
    n.end = end;
    return n;
  }

  bool fail(JsonError error) {
    error_ = std::move(error);
    return false;
  }

  // The shape of the value that starts at `begin`, from the container it stands in.
  bool next_shape(std::size_t begin, Shape& shape) {
    if (frames_.empty()) {
      shape = Shape::kManifest;
      return true;
    }
    Frame& frame = frames_.back();
    switch (frame.shape) {
      case Shape::kNodeMap:
        shape = Shape::kNode;
        return true;
      case Shape::kSourceMap:
        shape = Shape::kSource;
        return true;
      case Shape::kKwargs:
        shape = Shape::kAny;
        return true;
      case Shape::kStringList:
        shape = Shape::kString;
        return true;
      default:
        break;
    }
    const auto fields = record_of(frame.shape).fields;
    if (frame.array) {
      const std::size_t index = frame.count++;
      if (index >= fields.size()) {
        return fail(at(Node{}).at_offset("trailing characters", begin + 1));
      }
      frame.field = static_cast<int>(index);
    }
    shape = frame.field < 0 ? Shape::kSkip : fields[static_cast<std::size_t>(frame.field)].shape;
    return true;
  }

  // A text for the field the innermost frame is filling.
  void store(std::string text) {
    Frame& frame = frames_.back();
    if (frame.shape == Shape::kStringList) {
      frame.list->push_back(std::move(text));
      return;
    }
    switch (frame.shape) {
      case Shape::kNode:
        switch (frame.field) {
          case 0:
            node_.unique_id = std::move(text);
            return;
          case 1:
            node_.resource_type = std::move(text);
            return;
          case 2:
            node_.name = std::move(text);
            return;
          case 3:
            node_.package_name = std::move(text);
            return;
          case 7:
            node_.database = std::move(text);
            return;
          case 8:
            node_.schema = std::move(text);
            return;
          case 9:
            node_.alias = std::move(text);
            return;
          default:
            return;
        }
      case Shape::kSource:
        switch (frame.field) {
          case 0:
            source_.unique_id = std::move(text);
            return;
          case 1:
            source_.name = std::move(text);
            return;
          case 2:
            source_.source_name = std::move(text);
            return;
          case 4:
            source_.database = std::move(text);
            return;
          case 5:
            source_.schema = std::move(text);
            return;
          case 6:
            source_.identifier = std::move(text);
            return;
          default:
            return;
        }
      case Shape::kTestMetadata:
        meta_.name = std::move(text);
        return;
      default:
        return;
    }
  }

  // The list a string-list field of the innermost record fills.
  std::vector<std::string>* list_of(const Frame& frame) {
    switch (frame.shape) {
      case Shape::kNode:
        return &node_.tags;
      case Shape::kSource:
        return &source_.tags;
      default:
        return &node_.depends_on.nodes;
    }
  }

  bool open(bool array, std::size_t begin) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Shape shape;
    if (!next_shape(begin, shape)) return false;
    const Node found = container(array, begin, begin);
    switch (shape) {
      case Shape::kSkip:
        skip_depth_ = 1;
        return true;
      case Shape::kAny:
        skip_depth_ = 1;
        any_key_ = std::move(frames_.back().key);
        any_begin_ = begin;
        any_pending_ = true;
        return true;
      case Shape::kString:
      case Shape::kOptString:
        return fail(at(found).invalid_type("a string"));
      case Shape::kStringList: {
        if (!array) return fail(at(found).invalid_type("a sequence"));
        std::vector<std::string>* list = list_of(frames_.back());
        list->clear();
        push(Shape::kStringList, true);
        frames_.back().list = list;
        return true;
      }
      case Shape::kNodeMap:
      case Shape::kSourceMap:
      case Shape::kKwargs:
        if (array) return fail(at(found).invalid_type("a map"));
        push(shape, false);
        return true;
      case Shape::kOptTestMetadata:
        shape = Shape::kTestMetadata;
        break;
      default:
        break;
    }
    switch (shape) {
      case Shape::kNode:
        node_ = DbtNode{};
        break;
      case Shape::kSource:
        source_ = DbtSource{};
        break;
      case Shape::kTestMetadata:
        meta_ = DbtTestMetadata{};
        break;
      default:
        break;
    }
    push(shape, array);
    return true;
  }

  bool close(std::size_t end) {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0 && any_pending_) {
        any_pending_ = false;
        meta_.kwargs.insert_or_assign(std::move(any_key_),
                                      std::string(text_.substr(any_begin_, end - any_begin_)));
      }
      return true;
    }
    Frame& frame = frames_.back();
    if (is_record(frame.shape)) {
      const Record& record = record_of(frame.shape);
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const Field& field = record.fields[i];
        if (frame.array) {
          if (i >= frame.count && field.presence != Presence::kDefaulted) {
            return fail(
                at(container(true, end, end))
                    .invalid_length(frame.count, base::json::detail::with_elements(
                                                     record.expecting, record.fields.size())));
          }
        } else if (!(frame.seen & (1u << i)) && field.presence == Presence::kRequired) {
          return fail(at(container(false, end, end)).missing_field(field.key));
        }
      }
    }
    const Shape shape = frame.shape;
    frames_.pop_back();
    switch (shape) {
      case Shape::kNode:
        manifest_.nodes.insert_or_assign(std::move(frames_.back().key), std::move(node_));
        break;
      case Shape::kSource:
        manifest_.sources.insert_or_assign(std::move(frames_.back().key), std::move(source_));
        break;
      case Shape::kTestMetadata:
        node_.test_metadata = std::move(meta_);
        break;
      default:
        break;
    }
    return true;
  }

  std::string_view text_;
  std::optional<LineIndex> lines_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::string any_key_;
  std::size_t any_begin_ = 0;
  bool any_pending_ = false;
  DbtNode node_;
  DbtSource source_;
  DbtTestMetadata meta_;
  DbtManifest manifest_;
  JsonError error_;
};

}  // namespace

Result<DbtManifest, JsonError> read_manifest(std::string_view text) {
  ManifestReader reader(text);
  VREL_TRY_VOID(base::json::sax_walk(text, reader));
  return reader.take();
}

}  // namespace vrel::runtime::kind::origin::dbt
