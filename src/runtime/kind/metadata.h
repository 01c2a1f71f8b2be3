// Metadata: the name, labels and annotations of a resource, carried by resource documents and
// compiled assets alike, with its reader, its writer and the name rules. Plain value; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/kind/error/error.h"

namespace vrel::runtime::kind {

struct Metadata {
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  // `name`, then `labels` and `annotations` only when they hold entries, keys ascending.
  void serialize(base::yaml::Writer& w) const;
  // The `metadata` of a compiled asset: under a direct-mode cursor any scalar is a text and a
  // failure carries the key path and position. Presence and types only; no name rules.
  static base::Result<Metadata, base::yaml::Error> deserialize(const base::yaml::Cursor& c);

  bool operator==(const Metadata&) const = default;
};

// Both modes: tagged inside resource documents, direct inside compiled assets.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, Metadata& out);
void write_yaml(base::yaml::Writer& w, const Metadata& metadata);

// The rules every resource name obeys before it can become part of a file or object name: not
// empty, not ".", free of '/', '\', "..", '\'' and '`', and free of control characters (NUL
// included).
// A failure is InvalidSpec for `kind`.
base::Result<void, KindError> validate_metadata_name(std::string_view kind, std::string_view name);

}  // namespace vrel::runtime::kind
