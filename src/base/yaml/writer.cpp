/*
 * Emits one YAML document through libyaml into a string. A Writer owns a State whose constructor
 * opens the stream and an implicit document. Each begin, end and scalar call feeds one event, and
 * finish closes the document and stream, flushes, and returns the text or the first emitter
 * failure. Strings are written plain unless they span lines (literal block) or would be read back
 * as something other than a string, either by the core schema or by YAML 1.1 readers
 * (single-quoted). Numbers are formatted so they read back as the same type.
 */
#include "base/yaml/writer.h"

#include <yaml.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/yaml/scalar.h"

namespace vrel::base::yaml {
namespace {

// Texts that YAML 1.1 readers (still common among the tools that read our files, dbt among them)
// would take for a boolean, a null, a number or a date although the core schema reads them as
// strings. Only those exact shapes are quoted, so ordinary texts such as 1d or 1h stay plain.
bool older_readers_retype(std::string_view t) {
  // These are exact matches only; other casings such as "yEs" are not quoted by this list.
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF", "<<",  "="};
  for (std::string_view w : kWords) {
    if (t == w) return true;
  }
  // The empty text returns false here, but needs_quotes still quotes it, since the core schema
  // reads it as null.
  if (t.empty()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto all_of = [](std::string_view s, auto pred) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!pred(c)) return false;
    }
    return true;
  };
  // Dates and timestamps: 2024-01-02, 2024-1-2, 2024-01-02T03:04:05...
  if (t.size() >= 8 && all_of(t.substr(0, 4), digit) && t[4] == '-') {
    size_t i = 5, n = 0;
    while (i < t.size() && digit(t[i]) && n < 2) ++i, ++n;
    if (n > 0 && i < t.size() && t[i] == '-') {
      size_t j = i + 1, m = 0;
      while (j < t.size() && digit(t[j]) && m < 2) ++j, ++m;
      if (m > 0 && (j == t.size() || t[j] == 'T' || t[j] == 't' || t[j] == ' ')) return true;
    }
  }
  std::string_view body = t;
  // t is non-empty after the check above, so body[0] is in range. One leading sign is allowed for
  // every numeric shape below.
  if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
  auto hex = [&](char c) {
    return digit(c) || c == '_' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // YAML 1.1 numbers allow underscores, so "0x_ff" and "0b1_0" are quoted. A bare "0x" is not,
  // because all_of refuses an empty rest.
  if (body.starts_with("0x")) return all_of(body.substr(2), hex);
  if (body.starts_with("0b")) {
    return all_of(body.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  // Decimal, octal and base-60 integers and floats: digits, '_' and ':' then an optional
  // fraction and, after a fraction, an optional signed exponent.
  size_t i = 0;
  bool digits = false;
  // ':' admits base-60 forms such as "12:30", which YAML 1.1 reads as a number.
  while (i < body.size() && (digit(body[i]) || body[i] == '_' || body[i] == ':')) {
    digits = digits || digit(body[i]);
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && (digit(body[i]) || body[i] == '_')) digits = true, ++i;
    // An exponent counts here only after a dot and only with an explicit sign, so "1.5e+3" matches
    // while "1e3" does not (the core schema check quotes that one anyway).
    if (i + 2 <= body.size() && (body[i] == 'e' || body[i] == 'E') &&
        (body[i + 1] == '-' || body[i + 1] == '+') && all_of(body.substr(i + 2), digit)) {
      i = body.size();
    }
  }
  // At least one real digit is required, so texts made only of '_' or ':', such as "::", stay
  // plain.
  return digits && i == body.size();
}

}  // namespace

bool needs_quotes(std::string_view text) {
  // For example, "true", "12" and "" are quoted for the core schema, "yes" and "2024-01-02" are
  // quoted for older readers, and "1d" stays plain.
  return resolve_plain(text).type != ScalarType::kString || older_readers_retype(text);
}

struct Writer::State {
  yaml_emitter_t emitter{};
  std::string out;
  std::optional<Error> failure;
  bool finished = false;

  // Returning 1 tells libyaml the write succeeded, so output never fails at this level.
  static int write_handler(void* data, unsigned char* buffer, size_t size) {
    static_cast<State*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  State() {
    yaml_emitter_initialize(&emitter);
    yaml_emitter_set_output(&emitter, &write_handler, this);
    // Non-ASCII characters are written as they are rather than escaped.
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_indent(&emitter, 2);
    // No folding of long texts: a line is as long as its text.
    yaml_emitter_set_width(&emitter, -1);
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    // The final 1 makes the document start implicit, so no leading "---" is written.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
  }
  ~State() { yaml_emitter_delete(&emitter); }

  // Takes ownership of the event whatever happens.
  void emit(yaml_event_t& event) {
    // After the first failure or after finish, events are only released. This keeps the first
    // problem in failure and appends nothing past the stream end.
    if (failure || finished) {
      yaml_event_delete(&event);
      return;
    }
    if (!yaml_emitter_emit(&emitter, &event)) {
      // The message comes from libyaml when it gives one; the Error's other two parts are left
      // empty.
      failure = Error{emitter.problem ? emitter.problem : "the YAML emitter failed", {}, {}};
    }
  }

  void scalar(std::string_view text, yaml_scalar_style_t style) {
    if (failure || finished) return;
    yaml_event_t event;
    // libyaml copies the value into the event, so temporaries such as the formatted numbers below
    // may end right after the call. Both implicit flags are set so no tag is written.
    // Initialization refuses text that is not valid UTF-8.
    if (!yaml_scalar_event_initialize(
            &event, nullptr, nullptr,
            reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), 1, 1, style)) {
      failure = Error{"a text to write is not valid UTF-8", {}, {}};
      return;
    }
    emit(event);
  }
};

Writer::Writer() : state_(std::make_unique<State>()) {}
Writer::~Writer() = default;

void Writer::begin_mapping() {
  yaml_event_t event;
  // The trailing 1 leaves the collection untagged. libyaml refuses an end or value that does not
  // fit the open collection, and that failure is reported by finish.
  yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
  state_->emit(event);
}

void Writer::end_mapping() {
  yaml_event_t event;
  yaml_mapping_end_event_initialize(&event);
  state_->emit(event);
}

void Writer::begin_sequence() {
  yaml_event_t event;
  yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
  state_->emit(event);
}

void Writer::end_sequence() {
  yaml_event_t event;
  yaml_sequence_end_event_initialize(&event);
  state_->emit(event);
}

void Writer::string(std::string_view text) {
  yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
  // Multi-line text goes into a literal block so its line breaks are kept, and single-line text
  // that would not read back as a string is single-quoted. libyaml may still quote a plain text it
  // cannot write plain, such as one containing ": ".
  if (text.find('\n') != std::string_view::npos) {
    style = YAML_LITERAL_SCALAR_STYLE;
  } else if (needs_quotes(text)) {
    style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
  }
  state_->scalar(text, style);
}

// Plain "null" reads back as null under both schemas.
void Writer::null() { state_->scalar("null", YAML_PLAIN_SCALAR_STYLE); }

void Writer::boolean(bool value) {
  state_->scalar(value ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
}

// Plain decimal text, which resolve_plain reads back as an integer across the whole i64 and u64
// range.
void Writer::integer(int64_t value) {
  state_->scalar(fmt::format("{}", value), YAML_PLAIN_SCALAR_STYLE);
}

void Writer::unsigned_integer(uint64_t value) {
  state_->scalar(fmt::format("{}", value), YAML_PLAIN_SCALAR_STYLE);
}

void Writer::real(double value) {
  std::string text;
  if (std::isnan(value)) {
    // These are YAML's spellings of the special values, which resolve_plain reads back as floats.
    // format_float's "inf" and "NaN" are message texts only.
    text = ".nan";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-.inf" : ".inf";
  } else {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same double.
    // For example, 3.0 gives "3" and gains ".0", while 1e20 gives "1e+20", whose exponent already
    // makes it a float.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    text.assign(buf, ec == std::errc() ? end : buf);
    // A float must keep reading as a float, never as an integer.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
  }
  state_->scalar(text, YAML_PLAIN_SCALAR_STYLE);
}

Result<std::string, Error> Writer::finish() {
  State& s = *state_;
  // The document and stream are closed only on the first call. With finished set, every later
  // writer call is dropped.
  if (!s.finished) {
    yaml_event_t event;
    yaml_document_end_event_initialize(&event, 1);
    s.emit(event);
    yaml_stream_end_event_initialize(&event);
    s.emit(event);
    // Flushing pushes what libyaml still buffers through write_handler into out. It is skipped
    // after a failure so the first error stays.
    if (!s.failure && !yaml_emitter_flush(&s.emitter)) {
      s.failure = Error{s.emitter.problem ? s.emitter.problem : "the YAML emitter failed", {}, {}};
    }
    s.finished = true;
  }
  if (s.failure) return Err{*s.failure};
  return std::move(s.out);
}

// Each overload forwards to the matching Writer call, so every text gets the quoting rules of
// Writer::string.
void write_yaml(Writer& w, std::string_view text) { w.string(text); }
void write_yaml(Writer& w, const std::string& text) { w.string(text); }
void write_yaml(Writer& w, const char* text) { w.string(text); }
void write_yaml(Writer& w, bool value) { w.boolean(value); }
void write_yaml(Writer& w, double value) { w.real(value); }

}  // namespace vrel::base::yaml
