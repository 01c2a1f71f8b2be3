#include "runtime/kind/metadata.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

void Metadata::serialize(yaml::Writer& w) const {
  auto map = w.mapping();
  w.field("name", name);
  if (!labels.empty()) w.field("labels", labels);
  if (!annotations.empty()) w.field("annotations", annotations);
}

void write_yaml(yaml::Writer& w, const Metadata& metadata) { metadata.serialize(w); }

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Metadata& out) {
  return c.read_record("struct Metadata", [&](yaml::Fields& f) {
    f.required("name", out.name);
    f.field("labels", out.labels);
    f.field("annotations", out.annotations);
  });
}

Result<Metadata, yaml::Error> Metadata::deserialize(const yaml::Cursor& c) {
  Metadata out;
  VREL_TRY_VOID(read_yaml(c, out));
  return out;
}

Result<void, KindError> validate_metadata_name(std::string_view kind, std::string_view name) {
  if (name.empty()) {
    return Err{KindError::invalid_spec(std::string(kind), "metadata.name must not be empty")};
  }
  // Names become file names, object keys and SQL literals.
  if (name.find_first_of("/\\'`") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return Err{KindError::invalid_spec(
        std::string(kind),
        "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)")};
  }
  return {};
}

}  // namespace vrel::runtime::kind
