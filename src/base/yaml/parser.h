// Reads YAML text one document at a time through libyaml's event parser. A DocumentStream reads
// the next document only when asked, so a syntax fault in a later document stays unreported
// while an earlier one is handled. One stream per thread; the text must outlive the stream.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/yaml/error.h"
#include "base/yaml/node.h"

namespace vrel::base::yaml {

// Nesting deeper than this fails the document; no record of ours comes close.
inline constexpr size_t kMaxDepth = 256;

class DocumentStream {
 public:
  explicit DocumentStream(std::string_view text);
  ~DocumentStream();
  DocumentStream(DocumentStream&&) noexcept;
  DocumentStream& operator=(DocumentStream&&) noexcept;

  // The next document, or nullopt after the last one. An empty text or a text of only comments
  // yields one document whose root is absent (NodeKind::kAbsent); a `---` followed by nothing
  // yields a document whose root is an empty plain scalar (null). Aliases (`*name`) are refused
  // with "aliases are not supported (found an alias)" and the key path of their value, never
  // their name (an unquoted `*...` may well be a password); anchors are allowed and ignored.
  // After a failure every call returns the same error.
  Result<std::optional<Document>, Error> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A text that must hold at most one document. An empty text, only comments, or a document
// without content (an empty plain scalar at the top) gives an empty mapping; a second document
// is an error. Any other top-level value is returned as it is, for the caller's reader to judge.
Result<Document, Error> parse_single_document(std::string_view text);

}  // namespace vrel::base::yaml
