/*
 * Turns libyaml's event stream into the flat arrays of detail::DocumentData. DocumentStream::next
 * skips events up to a DOCUMENT-START, then State::read_document consumes events through
 * DOCUMENT-END. Scalars are resolved and appended, a collection start pushes a Frame, and a
 * collection end pops it and moves that collection's gathered children into place. The first error
 * is kept in State, and every later next returns it. parse_single_document asks for two documents
 * so it can reject a second one, and it turns an absent or empty top level into an empty mapping.
 */
#include "base/yaml/parser.h"

#include <yaml.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/yaml/scalar.h"

namespace vrel::base::yaml {
namespace {

Mark to_mark(const yaml_mark_t& m) {
  // libyaml counts lines and columns from 0, while Mark counts them from 1.
  return {static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

// Line and column (in characters) of a byte offset, for the reader's faults, which libyaml
// reports by offset only.
Mark mark_of_offset(std::string_view text, size_t offset) {
  Mark mark;
  offset = std::min(offset, text.size());
  for (size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++mark.line;
      mark.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

// The event is deleted only once libyaml has filled it, so a failed parse or an early return
// deletes nothing that was never built.
struct Event {
  yaml_event_t event{};
  bool filled = false;
  ~Event() {
    if (filled) yaml_event_delete(&event);
  }
};

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// The single node sits at index 0, which is the default root.
std::unique_ptr<detail::DocumentData> single_node_document(NodeKind kind, Mark mark) {
  auto data = std::make_unique<detail::DocumentData>();
  detail::NodeData& node = data->nodes.emplace_back();
  node.kind = kind;
  node.mark = mark;
  return data;
}

}  // namespace

// Holds the libyaml parser together with the build state of the document being read.
struct DocumentStream::State {
  struct Frame {
    uint32_t node;
    // This is the size of scratch when the collection opened, so the collection's children are
    // scratch[scratch_begin..].
    uint32_t scratch_begin;
  };

  yaml_parser_t parser{};
  std::string_view text;
  bool finished = false;
  // Counts returned documents, including the one with an absent root that is built for an empty
  // stream.
  size_t documents = 0;
  std::optional<Error> failure;
  // Children of the collections still open, flattened; a collection's run is moved into
  // DocumentData::children when it closes, so every collection's children end up contiguous.
  std::vector<uint32_t> scratch;
  std::vector<Frame> frames;

  explicit State(std::string_view t) : text(t) {
    yaml_parser_initialize(&parser);
    // libyaml reads the caller's bytes in place, which is why the text must outlive the stream.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    scratch.reserve(64);
    frames.reserve(16);
  }
  ~State() { yaml_parser_delete(&parser); }

  Error fail(Error error) {
    // Keeps the error so that every later call to next returns the same error.
    failure = error;
    return error;
  }

  Error parser_error() {
    std::string message;
    switch (parser.error) {
      case YAML_MEMORY_ERROR:
        message = "out of memory";
        break;
      case YAML_READER_ERROR:
        message = parser.problem ? parser.problem : "invalid input";
        // Reader faults, such as bad encoding, carry only a byte offset, so the line and column
        // are computed from the text.
        message += position_suffix(mark_of_offset(text, parser.problem_offset));
        break;
      default:
        message = parser.problem ? parser.problem : "invalid YAML";
        message += position_suffix(to_mark(parser.problem_mark));
        if (parser.context) {
          message += ", ";
          message += parser.context;
          message += position_suffix(to_mark(parser.context_mark));
        }
    }
    return fail(Error{std::move(message), {}, {}});
  }

  Result<void, Error> pull(Event& e) {
    if (!yaml_parser_parse(&parser, &e.event)) return Err{parser_error()};
    e.filled = true;
    return {};
  }

  uint32_t add_node(detail::DocumentData& doc, NodeKind kind, const yaml_mark_t& mark) {
    auto index = static_cast<uint32_t>(doc.nodes.size());
    detail::NodeData& node = doc.nodes.emplace_back();
    node.kind = kind;
    node.mark = to_mark(mark);
    // A node added while no collection is open becomes the root. Otherwise it joins the innermost
    // collection's run in scratch.
    if (frames.empty()) {
      doc.root = index;
    } else {
      scratch.push_back(index);
    }
    return index;
  }

  void add_scalar(detail::DocumentData& doc, const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    // The node starts as a string. Only a plain scalar without a `!` or str tag is then resolved
    // to null, bool, int or float.
    uint32_t index = add_node(doc, NodeKind::kString, event.start_mark);
    detail::NodeData& node = doc.nodes[index];
    node.style = to_style(s.style);
    // The text is appended after all earlier scalars, so the current size of doc.text is this
    // scalar's offset.
    node.begin = static_cast<uint32_t>(doc.text.size());
    node.size = static_cast<uint32_t>(s.length);
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    doc.text.append(value);
    const char* tag = reinterpret_cast<const char*>(s.tag);
    bool forced_string =
        tag && (std::strcmp(tag, "!") == 0 || std::strcmp(tag, "tag:yaml.org,2002:str") == 0);
    if (node.style != ScalarStyle::kPlain || forced_string) return;
    ResolvedScalar r = resolve_plain(value);
    switch (r.type) {
      case ScalarType::kNull:
        node.kind = NodeKind::kNull;
        break;
      case ScalarType::kBool:
        node.kind = NodeKind::kBool;
        node.boolean = r.boolean;
        break;
      case ScalarType::kInt:
        node.kind = NodeKind::kInt;
        node.negative = r.negative;
        node.magnitude = r.magnitude;
        break;
      case ScalarType::kFloat:
        node.kind = NodeKind::kFloat;
        node.real = r.real;
        break;
      case ScalarType::kString:
        break;
    }
  }

  Result<void, Error> open(detail::DocumentData& doc, NodeKind kind, const yaml_mark_t& mark) {
    // The depth check comes before add_node, so a refused collection leaves no node behind.
    if (frames.size() >= kMaxDepth) {
      return Err{fail(Error{
          fmt::format("nesting deeper than {} levels{}", kMaxDepth, position_suffix(to_mark(mark))),
          {},
          {}})};
    }
    uint32_t index = add_node(doc, kind, mark);
    frames.push_back({index, static_cast<uint32_t>(scratch.size())});
    return {};
  }

  void close(detail::DocumentData& doc) {
    Frame frame = frames.back();
    frames.pop_back();
    detail::NodeData& node = doc.nodes[frame.node];
    // For example, a mapping with two pairs leaves four entries (k, v, k, v) after scratch_begin,
    // which gives a size of 2.
    auto count = static_cast<uint32_t>(scratch.size() - frame.scratch_begin);
    node.begin = static_cast<uint32_t>(doc.children.size());
    node.size = node.kind == NodeKind::kMapping ? count / 2 : count;
    // Inner collections have already closed and removed their runs from scratch, so what remains
    // after scratch_begin are exactly this collection's direct children. They land contiguously in
    // doc.children, and truncating scratch returns the tail to the parent's run.
    doc.children.insert(doc.children.end(), scratch.begin() + frame.scratch_begin, scratch.end());
    scratch.resize(frame.scratch_begin);
  }

  // The key path of the value about to be added, in the reader's form ("p.outputs.dev.password",
  // "steps[2]"); it stops at a key's place, since a key has no path of its own.
  std::string value_path(const detail::DocumentData& doc) const {
    std::string out;
    for (size_t f = 0; f < frames.size(); ++f) {
      const bool innermost = f + 1 == frames.size();
      // Worked example for `a: {b: [x, *y]}` at the alias: scratch is [a, M, b, S, x] with frames
      // beginning at 0, 2 and 4. The positions are 1, 1 and 1, which gives "a.b[1]".
      const size_t begin = frames[f].scratch_begin;
      const size_t end = innermost ? scratch.size() : frames[f + 1].scratch_begin;
      // The entry that leads to the value: in an outer collection the open one below it, which
      // is already its last entry; in the innermost, the entry still to come.
      const size_t position = end - begin - (innermost ? 0 : 1);
      if (doc.nodes[frames[f].node].kind == NodeKind::kSequence) {
        // Sequence indices are appended with no dot before them.
        out += fmt::format("[{}]", position);
        continue;
      }
      if (position % 2 == 0) break;
      const detail::NodeData& key = doc.nodes[scratch[begin + position - 1]];
      // Collection keys cannot be written into a dotted path, so the path stops before them.
      if (key.kind == NodeKind::kSequence || key.kind == NodeKind::kMapping) break;
      if (!out.empty()) out += '.';
      out += std::string_view(doc.text).substr(key.begin, key.size);
    }
    return out;
  }

  // An alias is named by its kind, never by its name: an unquoted `*...` may well be a password.
  Error alias_error(const detail::DocumentData& doc, const yaml_event_t& event) const {
    // The alias's own start mark locates the error.
    return Error{"aliases are not supported (found an alias)", value_path(doc),
                 to_mark(event.start_mark)};
  }

  // Reads events up to and including DOCUMENT-END.
  Result<Document, Error> read_document() {
    auto doc = std::make_unique<detail::DocumentData>();
    doc->nodes.reserve(32);
    doc->children.reserve(32);
    // Each document starts with empty scratch and frames.
    scratch.clear();
    frames.clear();
    for (;;) {
      Event e;
      VREL_TRY_VOID(pull(e));
      const yaml_event_t& ev = e.event;
      switch (ev.type) {
        case YAML_SCALAR_EVENT:
          add_scalar(*doc, ev);
          break;
        case YAML_SEQUENCE_START_EVENT:
          VREL_TRY_VOID(open(*doc, NodeKind::kSequence, ev.start_mark));
          break;
        case YAML_MAPPING_START_EVENT:
          VREL_TRY_VOID(open(*doc, NodeKind::kMapping, ev.start_mark));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close(*doc);
          break;
        case YAML_ALIAS_EVENT:
          return Err{fail(alias_error(*doc, ev))};
        case YAML_DOCUMENT_END_EVENT:
          // DOCUMENT-END is consumed here, so the next call to next resumes at the following
          // DOCUMENT-START or STREAM-END.
          return Document(std::move(doc));
        // Other events, such as anchors-only content or a nested DOCUMENT-START, are skipped.
        default:
          break;
      }
    }
  }
};

DocumentStream::DocumentStream(std::string_view text) : state_(std::make_unique<State>(text)) {}
DocumentStream::~DocumentStream() = default;
DocumentStream::DocumentStream(DocumentStream&&) noexcept = default;
DocumentStream& DocumentStream::operator=(DocumentStream&&) noexcept = default;

Result<std::optional<Document>, Error> DocumentStream::next() {
  State& s = *state_;
  if (s.failure) return Err{*s.failure};
  if (s.finished) return std::optional<Document>();
  for (;;) {
    Event e;
    VREL_TRY_VOID(s.pull(e));
    switch (e.event.type) {
      case YAML_DOCUMENT_START_EVENT: {
        Document doc = VREL_TRY(s.read_document());
        ++s.documents;
        return std::optional<Document>(std::move(doc));
      }
      case YAML_STREAM_END_EVENT:
        s.finished = true;
        // A stream with no document at all, which comes from an empty text or only comments,
        // yields one document with an absent root. Since documents is then nonzero and finished is
        // set, later calls return nullopt.
        if (s.documents == 0) {
          ++s.documents;
          return std::optional<Document>(
              Document(single_node_document(NodeKind::kAbsent, to_mark(e.event.start_mark))));
        }
        return std::optional<Document>();
      default:
        break;
    }
  }
}

Result<Document, Error> parse_single_document(std::string_view text) {
  DocumentStream stream(text);
  std::optional<Document> first = VREL_TRY(stream.next());
  // Reading the second document parses it whole, so a syntax fault there fails this call too.
  std::optional<Document> second = VREL_TRY(stream.next());
  if (second) {
    Mark mark = second->root().mark();
    return Err{Error{"the text holds more than one YAML document", {}, mark}};
  }
  // first is always engaged here, because a first call to next either fails or returns a document,
  // counting the one built for an empty stream.
  Node root = first->root();
  if (root.is_absent() || root.is_empty_plain()) {
    // The empty mapping keeps the mark of the original root.
    return Document(single_node_document(NodeKind::kMapping, root.mark()));
  }
  return std::move(*first);
}

}  // namespace vrel::base::yaml
