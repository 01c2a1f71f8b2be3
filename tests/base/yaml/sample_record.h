// A small record of every field shape, declared the way the resource kinds declare theirs; the
// reader and writer tests share it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"

namespace vrel::sample {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

enum class Tier { kGold, kSilver, kBronze };
// The Tier argument only picks this overload; its value is never read. The texts are the ones
// written and read, so kBronze is written as "bronze" in the writer test.
constexpr std::array<yaml::EnumText<Tier>, 3> yaml_enum_texts(Tier) {
  return {{{"gold", Tier::kGold}, {"silver", Tier::kSilver}, {"bronze", Tier::kBronze}}};
}

enum class Side { kLeft, kRight };
constexpr std::array<yaml::EnumText<Side>, 2> yaml_enum_texts(Side) {
  return {{{"left", Side::kLeft}, {"right", Side::kRight}}};
}

// paged starts true, so a written Owner shows "paged: true" even when it was never set.
struct Owner {
  std::string team;
  bool paged = true;
};

// write_yaml emits the members in this declared order, and the writer test checks the output
// against that order.
struct Table {
  std::string name;
  std::optional<uint64_t> rows;
  std::map<std::string, std::string> tags;
  Tier tier = Tier::kGold;
  std::optional<Side> side;
  Owner owner;
  std::vector<std::string> columns;
  // retries is written even when it still holds its default of 3.
  uint32_t retries = 3;
  std::optional<std::string> note;
};

// A text that must not be empty: the shape of the duration and cron readers.
inline Result<void, yaml::Error> read_note(const yaml::Cursor& c, std::string& out) {
  // When c.text() fails, VREL_TRY returns that error, so the empty check below only ever sees a
  // text.
  std::string_view text = VREL_TRY(c.text());
  // An empty text fails through c.fail, which builds the error.
  if (text.empty()) return Err{c.fail("value was empty")};
  out.assign(text);
  return {};
}

inline Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Owner& o) {
  // Each key is paired with the member it fills. team goes through required and paged through
  // field.
  return c.read_record("struct Owner", [&](yaml::Fields& f) {
    f.required("team", o.team);
    f.field("paged", o.paged);
  });
}

inline Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Table& t) {
  return c.read_record("struct Table", [&](yaml::Fields& f) {
    f.required("name", t.name);
    f.field("rows", t.rows);
    f.field("tags", t.tags);
    f.field("tier", t.tier);
    f.field("side", t.side);
    f.required("owner", t.owner);
    f.field("columns", t.columns);
    f.field("retries", t.retries);
    // Passing read_note replaces the plain text reader for this optional, so an empty note is
    // refused.
    f.field("note", t.note, read_note);
  });
}

inline void write_yaml(yaml::Writer& w, const Owner& o) {
  // The mapping guard is kept in a named local so the mapping stays open while the fields below
  // are written. The writer test closes one the same way, by ending a block before finish.
  auto map = w.mapping();
  w.field("team", o.team);
  w.field("paged", o.paged);
}

inline void write_yaml(yaml::Writer& w, const Table& t) {
  auto map = w.mapping();
  w.field("name", t.name);
  // rows, tags and note are left out when absent. An unset side is still written, as "side: null".
  if (t.rows) w.field("rows", *t.rows);
  // An empty tags map is skipped here instead of being written as "tags: {}".
  if (!t.tags.empty()) w.field("tags", t.tags);
  w.field("tier", t.tier);
  w.field("side", t.side);
  w.field("owner", t.owner);
  w.field("columns", t.columns);
  w.field("retries", t.retries);
  if (t.note) w.field("note", *t.note);
}

// An internally tagged record: the `type` key picks the variant.
struct Freshness {
  std::string name;
  std::string max_age;
};
struct Sql {
  std::string name;
  std::string query;
};
struct Command {
  std::string name;
  std::vector<std::string> run;
};
using Check = std::variant<Freshness, Sql, Command>;

inline Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Check& out) {
  // The position in kTypes is the variant index passed to the callback: 0 is Freshness, 1 is SQL,
  // 2 is Command. The tag text "SQL" is not the struct name Sql.
  static constexpr std::array<std::string_view, 3> kTypes = {"Freshness", "SQL", "Command"};
  return c.read_tagged("type", "internally tagged enum Check", kTypes,
                       [&](size_t variant, yaml::Fields& f) {
                         switch (variant) {
                           case 0: {
                             // emplace replaces whatever alternative out held. The returned
                             // reference is then filled in place.
                             auto& v = out.emplace<Freshness>();
                             f.required("name", v.name);
                             // The YAML key is maxAge, while the member is max_age.
                             f.required("maxAge", v.max_age);
                             break;
                           }
                           case 1: {
                             auto& v = out.emplace<Sql>();
                             f.required("name", v.name);
                             f.required("query", v.query);
                             break;
                           }
                           // Index 2, Command, arrives here through default instead of its own
                           // case.
                           default: {
                             auto& v = out.emplace<Command>();
                             f.required("name", v.name);
                             f.required("run", v.run);
                           }
                         }
                       });
}

}  // namespace vrel::sample
