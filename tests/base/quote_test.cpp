#include "base/quote.h"

#include <limits.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/secret_shapes.h"

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

// A message quotes a long text only in part, never splitting a character, and marks the cut.
TEST(QuoteTest, QuotesAtMostTheBoundEndingAtACharacter) {
  const std::size_t n = kMaxQuotedBytes;
  const std::string fits(n, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"short", "abc", 3},
      {"exactly the bound", fits, n},
      {"one byte over", fits + "b", n},
      {"two-byte character across the bound", std::string(n - 1, 'a') + "é", n - 1},
      {"three-byte character across the bound", std::string(n - 2, 'a') + "注", n - 2},
      {"four-byte character across the bound", std::string(n - 1, 'a') + "😀", n - 1},
      {"four-byte character ending at the bound", std::string(n - 4, 'a') + "😀x", n},
      {"ten megabytes", std::string(10 << 20, 'x'), n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = quote_found(c.text, Marks::kNone);
    const bool cut = c.kept < c.text.size();
    EXPECT_EQ(quoted, c.text.substr(0, c.kept) + (cut ? "..." : ""));
    EXPECT_FALSE(find_invalid_utf8(quoted));
  }
}

// The cut mark follows the closing mark, so the quoted part reads as what it is.
TEST(QuoteTest, PutsTheMarksAroundThePartAndTheCutAfterThem) {
  const std::string long_text = std::string(kMaxQuotedBytes, 'a') + "tail";
  const std::string part(kMaxQuotedBytes, 'a');
  struct Case {
    Marks marks;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {Marks::kNone, "x y", "x y"},
      {Marks::kSingle, "x", "'x'"},
      {Marks::kBack, "x", "`x`"},
      {Marks::kDouble, "x", "\"x\""},
      {Marks::kDouble, std::string("q\"b\\n\nr\rt\tz\0e\x01\x7f", 15),
       R"("q\"b\\n\nr\rt\tz\0e\u{1}\u{7f}")"},
      {Marks::kDouble, "é注", "\"é注\""},
      {Marks::kNone, long_text, part + "..."},
      {Marks::kSingle, long_text, "'" + part + "'..."},
      {Marks::kBack, long_text, "`" + part + "`..."},
      {Marks::kDouble, long_text, "\"" + part + "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_found(c.text, c.marks), c.quoted);
  }
}

// A value that cannot be a path is most likely a key or a credentials file written where its
// path belongs: it is described, never quoted. A short one-line value is quoted as the path it
// may be, cut like any found text.
TEST(QuoteTest, ShowsAPathOrDescribesWhatCannotBeOne) {
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
  const std::string key_json = R"({"type": "service_account", "private_key": "k"})";
  const std::string long_path = "/" + std::string(PATH_MAX, 'd');
  struct Case {
    const char* name;
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"a short path", "/etc/key.p8", "/etc/key.p8"},
      {"a relative path with spaces", "keys/my key.p8", "keys/my key.p8"},
      {"a path longer than the cut", "/" + std::string(250, 'p') + "/" + std::string(250, 'q'),
       "/" + std::string(250, 'p') + "/" + std::string(kMaxQuotedBytes - 252, 'q') + "..."},
      {"a name as long as a file name can be", std::string(NAME_MAX, 'n') + "/x",
       std::string(NAME_MAX, 'n') + "/..."},
      {"a path holding a NUL character", std::string("a\0b", 3), "a\\0b"},
      {"PEM text", pem, "PEM text of 87 bytes where a path belongs"},
      {"PEM text on one line", "-----BEGIN RSA PRIVATE KEY----- MIIE",
       "PEM text of 36 bytes where a path belongs"},
      {"a JSON object", key_json, "a JSON object of 47 bytes where a path belongs"},
      {"a JSON object among blanks", "\n " + key_json + "\n",
       "a JSON object of 50 bytes where a path belongs"},
      {"a JSON object with a file name joined", key_json + "/profiles.yml",
       "a JSON object of 60 bytes where a path belongs"},
      {"a folder in braces", "/srv/{a}/b:c", "/srv/{a}/b:c"},
      {"a line break", "token\nmore", "a multi-line text of 10 bytes where a path belongs"},
      {"a carriage return", "token\r", "a multi-line text of 6 bytes where a path belongs"},
      {"longer than a path can be", long_path,
       "a text of " + std::to_string(long_path.size()) + " bytes where a path belongs"},
      // No file name is longer than NAME_MAX bytes, so a token on one line is no path either.
      {"a token on one line", std::string(2000, 'T'), "a text of 2000 bytes where a path belongs"},
      {"a name longer than a file name can be", "/tmp/" + std::string(NAME_MAX + 1, 'n') + "/k",
       "a text of " + std::to_string(NAME_MAX + 8) + " bytes where a path belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_path(c.path), c.shown);
  }
  std::string longest_path;
  while (longest_path.size() + NAME_MAX + 1 < PATH_MAX)
    longest_path += "/" + std::string(NAME_MAX, 'd');
  longest_path += "/" + std::string(PATH_MAX - 2 - longest_path.size(), 'e');
  EXPECT_EQ(longest_path.size(), PATH_MAX - 1u);
  EXPECT_EQ(shown_path(longest_path), quote_found(longest_path, Marks::kNone));
  EXPECT_EQ(not_a_path(longest_path), std::nullopt);
  EXPECT_EQ(not_a_path(std::string(2000, 'T')), "a text of 2000 bytes where a path belongs");
  // Between marks, a path is quoted as a found text is, its NUL still written \0; what cannot be
  // a path is named without them.
  EXPECT_EQ(shown_path("/srv/a \"b\"", Marks::kDouble), R"("/srv/a \"b\"")");
  EXPECT_EQ(shown_path(std::string("a\0b", 3), Marks::kSingle), "'a\\0b'");
  EXPECT_EQ(shown_path(pem, Marks::kDouble), "PEM text of 87 bytes where a path belongs");
  // NUL written \0 never splits at the cut.
  const std::string before_nul = std::string(200, 'a') + "/" + std::string(54, 'a');
  EXPECT_EQ(shown_path(before_nul + std::string(1, '\0') + "b"), before_nul + "...");
}

// A key body or a token is named by its kind however its slashes fall, and so is a credentials
// file or PEM text whatever stands before it; a real path, however long, random-looking in part or
// full of digits, stays a path.
TEST(QuoteTest, NamesEverySecretShapeByItsKindAndShowsEveryRealPath) {
  for (const testing::SecretShape& shape : testing::secret_shapes()) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(not_a_path(shape.text), testing::not_a_path_message(shape));
    EXPECT_EQ(shown_path(shape.text), testing::not_a_path_message(shape));
  }
  for (const std::string& path : testing::real_paths()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(not_a_path(path), std::nullopt);
    EXPECT_EQ(shown_path(path), quote_found(path, Marks::kNone));
  }
  // Every path of this source tree is a path too.
  std::size_t checked = 0;
  for (const char* top : {"src", "tests", "examples"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(VREL_SOURCE_DIR) / top)) {
      const std::string path = entry.path().string();
      EXPECT_EQ(not_a_path(path), std::nullopt) << path;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
}

// Where the rule draws its lines: a name judged alone needs kBase64NameBytes random-looking
// base64 bytes, a run across slashes and the joins between a key's lines kBase64RunBytes, and only
// random text passes for a token.
TEST(QuoteTest, JudgesBase64ByItsLengthAndHowRandomItReads) {
  // 65 characters of base64 that read as random, without `+` or `/`.
  const std::string random = "q8Zk3VbN0xR7tLm2Wc9PfJ4hYd6Gs1Ae5UoIy0TnKr3Bv8Mz2Xw7Qj4Hp9Fg6Dl1C";
  // A key body's line of 64 characters, whose slash leaves no name long enough to judge alone.
  const std::string line = random.substr(0, 30) + "/" + random.substr(31, 33);
  struct Case {
    const char* name;
    std::string text;
    bool base64;
  };
  const Case cases[] = {
      {"a random name of the least length", "/k/" + random.substr(0, kBase64NameBytes), true},
      {"a random name one byte short", "/k/" + random.substr(0, kBase64NameBytes - 1), false},
      {"a random name with its padding", random.substr(0, kBase64NameBytes - 2) + "==", false},
      {"a random name with padding past it", random.substr(0, kBase64NameBytes) + "==", true},
      {"random names of 31 bytes, a run of the least length",
       random.substr(0, 31) + "/" + random.substr(31, 32) + "/" + random.substr(0, 31), true},
      {"random names of 31 bytes, a run one byte short",
       random.substr(0, 31) + "/" + random.substr(31, 32) + "/" + random.substr(0, 30), false},
      {"a run cut by a character base64 lacks",
       random.substr(0, 31) + "/" + random.substr(31, 32) + "." + random.substr(0, 31), false},
      {"one case only", "/k/" + std::string("Q8ZK3VBN0XR7TLM2WC9PFJ4HYD6GS1AE5UOIY0TN"), false},
      {"no digit", "/k/" + std::string("qZkVbNxRtLmWcPfJhYdGsAeUoIyTnKrBvMzXwQjHpFgDlC"), false},
      {"words", "/k/" + std::string("MarketingAnalytics2024WarehouseStagingModels"), false},
      {"a separator between every few bytes",
       "/k/" + std::string("Ab_3d-Ef_5g-Hi_7j-Kl_9m-No_1p-Qr_3s-Tu_5v"), false},
      // A run goes on across a join only after a line as long as an armoured key's, and a join
      // is blanks, commas and written line breaks only.
      {"lines of 64 joined by a space", line + " " + line.substr(0, 32), true},
      {"a line one byte short of a key's, then a join", line.substr(1) + " " + line, false},
      {"lines joined by a tab", line + "\t" + line.substr(0, 32), true},
      {"lines joined by a written \\n", line + "\\n" + line.substr(0, 32), true},
      {"lines joined by a written \\r\\n", line + "\\r\\n" + line.substr(0, 32), true},
      {"lines joined by a comma and a space", line + ", " + line.substr(0, 32), true},
      {"lines joined by blanks and a written \\n", line + " \\n  " + line.substr(0, 32), true},
      {"lines joined by a dot", line + "." + line.substr(0, 32), false},
      {"lines joined by a written \\t", line + "\\t" + line.substr(0, 32), false},
      {"words between blanks after a long line", line + " Project Files 2024 and the rest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(not_a_path(c.text),
              c.base64 ? std::optional(fmt::format("base64 text of {} bytes where a path belongs",
                                                   c.text.size()))
                       : std::nullopt);
  }
}

// A key body is named however its lines were joined into one: fresh keys of every kind, on one
// line and joined every way a paste joins them (a run across joins needs the stronger sign, which
// every key body gives).
TEST(QuoteTest, NamesFreshKeyBodiesHoweverTheirLinesWereJoined) {
  const std::string_view joins[] = {"", " ", "\t", "\\n", ", ", "\\r\\n", " \\n "};
  for (const auto& [kind, name] : testing::kKeyKinds) {
    const int keys = kind == testing::KeyKind::kRsa2048 ? 5 : 100;
    for (int key = 0; key < keys; ++key) {
      const std::vector<std::string> lines = testing::fresh_key_lines(kind);
      for (std::string_view join : joins) {
        std::string text = lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i) (text += join) += lines[i];
        SCOPED_TRACE(fmt::format("{} key body joined by \"{}\": {}", name, join, text));
        EXPECT_EQ(not_a_path(text),
                  fmt::format("base64 text of {} bytes where a path belongs", text.size()));
      }
    }
  }
}

// The bound holds for the quoted text as written: a text is escaped before it is cut, and the
// cut never splits an escape or a character.
TEST(QuoteTest, CutsAfterEscaping) {
  const std::size_t n = kMaxQuotedBytes;
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"control bytes", std::string(n, '\x01'),
       "\"" +
           [] {
             std::string part;
             for (std::size_t i = 0; i + 5 <= kMaxQuotedBytes; i += 5) part += "\\u{1}";
             return part;
           }() +
           "\"..."},
      {"a two-byte escape across the bound", std::string(n - 1, 'a') + "\n",
       "\"" + std::string(n - 1, 'a') + "\"..."},
      {"a two-byte escape at the bound", std::string(n - 2, 'a') + "\n",
       "\"" + std::string(n - 2, 'a') + "\\n\""},
      {"a character across the bound after an escape", "\t" + std::string(n - 3, 'a') + "é",
       "\"\\t" + std::string(n - 3, 'a') + "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = quote_found(c.text, Marks::kDouble);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_LE(quoted.size(), n + 2 + kCutMark.size());
  }
}

// A child's output in an error keeps its end, where what went wrong is told, within its bound.
TEST(QuoteTest, KeepsTheEndOfAChildsOutput) {
  const std::size_t n = kMaxOutputBytes;
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"short", "Error: no profile\n", "Error: no profile\n"},
      {"exactly the bound", std::string(n, 'a'), std::string(n, 'a')},
      {"one byte over", "x" + std::string(n, 'a'), "..." + std::string(n, 'a')},
      {"a character across the bound", "é" + std::string(n - 1, 'a'),
       "..." + std::string(n - 1, 'a')},
      {"four-byte character across the bound", "😀" + std::string(n - 2, 'a'),
       "..." + std::string(n - 2, 'a')},
      {"ten megabytes", std::string(10 << 20, 'x') + "the end",
       "..." + std::string(n - 7, 'x') + "the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = quote_output(c.text, {});
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(find_invalid_utf8(shown));
  }
}

// A child's output repeats the paths it was given: each is shown as a message shows a path before
// the output is cut, so an error holds no more of a long path than any message, and nothing of a
// key that stood where a path belongs.
TEST(QuoteTest, ShowsThePathsAChildWasGivenWhereItsOutputRepeatsThem) {
  const std::string long_path = testing::real_paths().front();  // 300 bytes
  const std::string shown_long = quote_found(long_path, Marks::kNone);
  const std::string below_long = long_path + "/sub";
  const testing::SecretShape& key = testing::secret_shapes().at(9);
  ASSERT_EQ(key.kind, "base64 text");
  const std::string named_key = testing::not_a_path_message(key);
  const std::string given_long = long_path + "//sub/./db/";
  const std::string given_relative = "./" + long_path.substr(1) + "/./sub//db/";
  const std::string given_parent = long_path + "/sub/../db";
  // A key body may hold slashes anywhere, "//" and a first or last one included: here it is
  // relative, with no trailing slash, and printed as an engine prints it, every run of slashes as
  // one.
  const std::string body =
      key.text.substr(key.text.find_first_not_of('/'),
                      key.text.find_last_not_of('/') + 1 - key.text.find_first_not_of('/'));
  const std::string doubled_key = body.substr(0, 90) + "//" + body.substr(90);
  ASSERT_NE(not_a_path(doubled_key), std::nullopt);
  std::string printed_key;
  for (const char c : doubled_key) {
    if (c != '/' || !printed_key.ends_with('/')) printed_key += c;
  }
  // Not well-formed UTF-8: the decoded output holds U+FFFD where the path has the stray byte.
  const std::string stray = std::string(200, 'a') + "/" + std::string(60, 'a') + "\xff" + "/b";
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string_view> handed;
    std::string shown;
  };
  const Case cases[] = {
      {"a short path stays",
       "cannot open /srv/p: denied",
       {"/srv/p"},
       "cannot open /srv/p: denied"},
      {"a long path is cut",
       "at " + long_path + "\nat " + long_path + "/x",
       {long_path},
       "at " + shown_long + "\nat " + shown_long + "/x"},
      {"an absolute form around it",
       "in /work/" + long_path + ":",
       {long_path},
       "in /work/" + shown_long + ":"},
      {"a key is named",
       "Runtime Error: " + key.text + " is not a project",
       {key.text},
       "Runtime Error: " + named_key + " is not a project"},
      {"the longer of two paths first",
       long_path + "/sub and " + long_path,
       {long_path, below_long},
       quote_found(below_long, Marks::kNone) + " and " + shown_long},
      {"a path not well-formed",
       decode_utf8_lossy(stray) + "!",
       {stray},
       quote_found(stray, Marks::kNone) + "!"},
      {"nothing handed", long_path, {}, long_path},
      // Printed normalised, as path libraries and engines print a path: repeated slashes as one,
      // no `.` part, no trailing slash, `..` taken back; also below the working directory.
      {"a long path printed normalised",
       "cannot open \"" + long_path + "/sub/db\"",
       {given_long},
       "cannot open \"" + quote_found(given_long, Marks::kNone) + "\""},
      {"a long relative path printed absolute",
       "cannot open \"/work" + long_path + "/sub/db\"",
       {given_relative},
       "cannot open \"/work/" + quote_found(given_relative, Marks::kNone) + "\""},
      {"a long path with `..` printed taken back",
       "at " + long_path + "/db",
       {given_parent},
       "at " + quote_found(given_parent, Marks::kNone)},
      {"a key printed with one slash of two",
       "cannot open \"/work/" + printed_key + "\"",
       {doubled_key},
       "cannot open \"/work/" + shown_path(doubled_key) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_output(c.output, c.handed), c.shown);
  }
  // Shown before the cut: the end kept holds the shown path and nothing of the whole.
  const std::string ten_megabytes = std::string(10 << 20, 'x') + "\n" + key.text + " failed";
  const std::string kept = quote_output(ten_megabytes, {key.text});
  EXPECT_TRUE(kept.ends_with("\n" + named_key + " failed")) << kept.substr(kept.size() - 300);
  EXPECT_EQ(testing::piece_of(kept, key.text), std::nullopt);
  EXPECT_LE(kept.size(), kMaxOutputBytes + kCutMark.size());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
