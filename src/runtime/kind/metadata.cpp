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

namespace {

// C0 controls, DEL, and the C1 controls U+0080 to U+009F in their UTF-8 form.
bool has_control_character(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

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
  // "." (".." is caught above) names the folder itself once it becomes a file name, so every
  // later read of the workspace's state would fail.
  if (name == ".") {
    return Err{KindError::invalid_spec(std::string(kind), "metadata.name must not be '.'")};
  }
  // A NUL cuts the name short where it becomes a C string path, and other control characters
  // make file names, log lines and messages that no one can read back.
  if (has_control_character(name)) {
    return Err{KindError::invalid_spec(std::string(kind),
                                       "metadata.name must not contain control characters")};
  }
  return {};
}

}  // namespace vrel::runtime::kind
