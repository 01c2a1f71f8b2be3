/*
 * Decides whether SQL text is exactly one read-only query in a given dialect. A hand-written lexer
 * splits the text into tokens, honouring each dialect's comments, string and identifier quoting,
 * dollar quotes and literal prefixes. classify then matches parentheses and splits statements at
 * ';' or Snowflake's "->>". A Classifier judges each statement by its leading word, its
 * parenthesised subqueries, its set operators and any INTO. require_select_only accepts only a
 * single statement judged a query, and reports lexing and structural failures with a line and
 * column.
 */
#include "runtime/evaluate/sql_check.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"

namespace vrel::runtime::evaluate {
namespace {

// Tokens are views into the SQL text, which must outlive them. offset is the byte index used both
// for error positions and for the adjacency test of "->>".
struct Token {
  enum class Kind { kWord, kQuotedIdent, kString, kNumber, kPunct };
  Kind kind;
  std::string_view text;
  std::size_t offset;
  // No other token precedes it on its line.
  bool first_on_line;
};

// Where the text stops reading as SQL, with the reason.
struct ParseFailure {
  std::string message;
};

std::string position(std::string_view sql, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < sql.size(); ++i) {
    if (sql[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

bool is_ident_start(unsigned char c) {
  // Every byte at or above 0x80 counts as an identifier character, so UTF-8 letters lex as parts
  // of words.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

using base::iequals_ascii;

class Lexer {
 public:
  Lexer(std::string_view sql, SqlDialect dialect) : s_(sql), d_(dialect) {}

  // Branch order matters. Comments are recognised before '-', '#' or '/' can become punctuation,
  // and in BigQuery a double quote opens a string before the identifier branch can see it.
  base::Result<std::vector<Token>, ParseFailure> run() {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Newlines set line_start_, so the next token is marked first_on_line, which classify uses
      // for DuckDB's dot-command check.
      if (c == '\n') {
        line_start_ = true;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (starts("--") || (c == '#' && d_ == SqlDialect::kBigQuery) ||
                 (starts("//") && d_ == SqlDialect::kSnowflake)) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (starts("/*")) {
        // The helpers set start_ to where the construct began, so the failure points at the
        // opening quote, comment or tag rather than at the end of the text.
        if (!block_comment()) return fail("unterminated block comment", start_);
      } else if (c == '\'' || (c == '"' && d_ == SqlDialect::kBigQuery)) {
        if (!quoted(static_cast<char>(c), backslash_strings(), Token::Kind::kString, i_)) {
          return fail("unterminated string literal", start_);
        }
      } else if (c == '"' || (c == '`' && d_ == SqlDialect::kBigQuery)) {
        if (!quoted(static_cast<char>(c), c == '`', Token::Kind::kQuotedIdent, i_)) {
          return fail("unterminated quoted identifier", start_);
        }
      } else if (c == '$' && d_ != SqlDialect::kBigQuery && dollar_tag()) {
        if (!dollar_string()) return fail("unterminated dollar-quoted string", start_);
      } else if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
        number();
      } else if (is_ident_start(c)) {
        // word() can turn into a string literal when a short prefix touches a quote, hence the
        // string-literal message.
        if (!word()) return fail("unterminated string literal", start_);
      } else {
        // Each remaining byte is its own punctuation token, including every byte of
        // multi-character operators such as "->>" or "<>".
        push(Token::Kind::kPunct, i_, i_ + 1);
      }
    }
    return std::move(tokens_);
  }

 private:
  // substr clamps at the end of the text, so near the end a shorter view is compared and the
  // result is false.
  bool starts(std::string_view what) const { return s_.substr(i_, what.size()) == what; }

  base::Result<std::vector<Token>, ParseFailure> fail(std::string_view what, std::size_t at) {
    return base::Err{ParseFailure{fmt::format("{} at {}", what, position(s_, at))}};
  }

  // DuckDB treats a backslash as an ordinary character in plain strings; the other dialects let it
  // escape the next byte.
  bool backslash_strings() const { return d_ != SqlDialect::kDuckDb; }

  void push(Token::Kind kind, std::size_t begin, std::size_t end) {
    // The token records begin as its offset, and i_ jumps to end so the main loop resumes after
    // it.
    tokens_.push_back(Token{kind, s_.substr(begin, end - begin), begin, line_start_});
    line_start_ = false;
    i_ = end;
  }

  bool block_comment() {
    start_ = i_;
    // DuckDB nests block comments; the other dialects end at the first "*/".
    int depth = 0;
    while (i_ < s_.size()) {
      if (starts("/*")) {
        ++depth;
        i_ += 2;
      } else if (starts("*/")) {
        i_ += 2;
        if (--depth == 0 || d_ != SqlDialect::kDuckDb) return true;
      } else {
        // Newlines inside a comment still mark the next token as first on its line.
        if (s_[i_] == '\n') line_start_ = true;
        ++i_;
      }
    }
    return false;
  }

  // A quoted run starting at `begin` (which may hold a prefix such as r or E before the quote
  // at i_). Doubled quotes stay inside; with `backslash`, a backslash keeps the next byte.
  bool quoted(char quote, bool backslash, Token::Kind kind, std::size_t begin) {
    start_ = begin;
    // BigQuery triple-quoted strings, ''' or """, end only at the same three quotes; a backslash
    // skips the byte after it.
    if (d_ == SqlDialect::kBigQuery && kind == Token::Kind::kString &&
        s_.substr(i_, 3) == std::string(3, quote)) {
      std::string_view close = s_.substr(i_, 3);
      for (std::size_t j = i_ + 3; j < s_.size(); ++j) {
        if (s_[j] == '\\') {
          ++j;
        } else if (s_.substr(j, 3) == close) {
          push(kind, begin, j + 3);
          return true;
        }
      }
      return false;
    }
    // Scanning starts after the opening quote at i_. A doubled quote, as in 'it''s', stays inside
    // the literal because both bytes are skipped.
    for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
      if (backslash && s_[j] == '\\') {
        ++j;
      } else if (s_[j] == quote) {
        if (j + 1 < s_.size() && s_[j + 1] == quote) {
          ++j;
          continue;
        }
        push(kind, begin, j + 1);
        return true;
      }
    }
    // The text ended before a closing quote.
    return false;
  }

  // At '$': the tag of a dollar-quoted string ("$$", or DuckDB's "$name$"), left in tag_.
  bool dollar_tag() {
    std::size_t j = i_ + 1;
    // Only DuckDB allows a named tag, and it must start with an ASCII letter or underscore.
    // Elsewhere only "$$" qualifies, so "$1" has no tag and lexes as punctuation followed by a
    // number.
    if (d_ == SqlDialect::kDuckDb && j < s_.size() && is_ident_start(s_[j]) &&
        static_cast<unsigned char>(s_[j]) < 0x80) {
      while (j < s_.size() && (is_ident_start(s_[j]) || is_digit(s_[j]))) ++j;
    }
    if (j < s_.size() && s_[j] == '$') {
      tag_ = s_.substr(i_, j + 1 - i_);
      return true;
    }
    return false;
  }

  bool dollar_string() {
    start_ = i_;
    // The search starts after the opening tag, so "$$" cannot close itself. The body is not
    // scanned for escapes or quotes.
    std::size_t end = s_.find(tag_, i_ + tag_.size());
    if (end == std::string_view::npos) return false;
    push(Token::Kind::kString, i_, end + tag_.size());
    return true;
  }

  // Takes digits, letters and dots greedily, so "0x1F", "1e5" and also "1.2.3" or "12abc" each
  // become one token; numbers are not validated.
  void number() {
    std::size_t j = i_;
    while (j < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (is_digit(c) || is_ident_start(c) || c == '.') {
        ++j;
      } else if ((c == '+' || c == '-') && (s_[j - 1] == 'e' || s_[j - 1] == 'E') &&
                 !(s_[i_] == '0' && j > i_ + 1 && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X'))) {
        ++j;
      } else {
        break;
      }
    }
    push(Token::Kind::kNumber, i_, j);
  }

  bool word() {
    std::size_t j = i_;
    while (j < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[j]);
      // Outside BigQuery, '$' inside a name such as "a$b" stays part of the word.
      bool dollar = c == '$' && d_ != SqlDialect::kBigQuery;
      if (!(is_ident_start(c) || is_digit(c) || dollar)) break;
      ++j;
    }
    std::string_view w = s_.substr(i_, j - i_);
    // String prefixes: BigQuery's raw and bytes literals, DuckDB's escape strings, Snowflake's
    // and DuckDB's hex or national literals; a prefix glued to a quote starts a string.
    if (j < s_.size() && (s_[j] == '\'' || (s_[j] == '"' && d_ == SqlDialect::kBigQuery)) &&
        w.size() <= 2) {
      bool bigquery_prefix =
          d_ == SqlDialect::kBigQuery && (iequals_ascii(w, "r") || iequals_ascii(w, "b") ||
                                          iequals_ascii(w, "rb") || iequals_ascii(w, "br"));
      // Any one-byte word qualifies outside BigQuery, which covers forms such as E'...', X'...'
      // and N'...'.
      bool other_prefix = d_ != SqlDialect::kBigQuery && w.size() == 1;
      if (bigquery_prefix || other_prefix) {
        std::size_t begin = i_;
        // i_ moves to the quote that quoted() expects, while begin keeps the token starting at the
        // prefix.
        i_ = j;
        // In DuckDB only E strings honour backslashes; every prefixed string in the other dialects
        // does.
        bool backslash = d_ != SqlDialect::kDuckDb || iequals_ascii(w, "e");
        return quoted(s_[j], backslash, Token::Kind::kString, begin);
      }
    }
    push(Token::Kind::kWord, i_, j);
    return true;
  }

  std::string_view s_;
  SqlDialect d_;
  std::size_t i_ = 0;
  // Start of the construct being read, used only for error positions.
  std::size_t start_ = 0;
  bool line_start_ = true;
  // A view into s_ holding the most recent dollar tag found by dollar_tag().
  std::string_view tag_;
  std::vector<Token> tokens_;
};

// Words that begin a statement that is not a query. A statement starting with one of them is
// refused with its text; an unknown first word is a parse failure.
constexpr std::string_view kOtherStatements[] = {
    "INSERT",    "UPDATE",    "DELETE",      "MERGE",   "UPSERT",     "REPLACE",  "CREATE",
    "DROP",      "ALTER",     "TRUNCATE",    "RENAME",  "COMMENT",    "SET",      "RESET",
    "UNSET",     "CALL",      "EXECUTE",     "EXEC",    "EXPLAIN",    "DESCRIBE", "DESC",
    "SHOW",      "SUMMARIZE", "PIVOT",       "UNPIVOT", "COPY",       "ATTACH",   "DETACH",
    "PRAGMA",    "INSTALL",   "LOAD",        "FORCE",   "UNDROP",     "USE",      "GRANT",
    "REVOKE",    "BEGIN",     "START",       "COMMIT",  "ROLLBACK",   "ABORT",    "END",
    "SAVEPOINT", "RELEASE",   "TRANSACTION", "DECLARE", "IF",         "LOOP",     "WHILE",
    "REPEAT",    "FOR",       "RETURN",      "RAISE",   "ASSERT",     "EXPORT",   "IMPORT",
    "VACUUM",    "ANALYZE",   "CHECKPOINT",  "PREPARE", "DEALLOCATE", "PUT",      "GET",
    "REMOVE",    "RM",        "LIST",        "LS",      "TABLE",      "UNLOAD",   "LOCK",
    "KILL",      "CLONE",     "OPTIMIZE",    "REFRESH", "LISTEN",     "NOTIFY",   "UNLISTEN",
    "CASE",
};

// Words that never follow '(' inside a query: data or schema changes and session commands.
constexpr std::string_view kChangesAfterParen[] = {
    "INSERT",   "UPDATE", "DELETE", "MERGE",  "UPSERT", "CREATE",     "DROP", "ALTER",
    "TRUNCATE", "COPY",   "ATTACH", "DETACH", "PRAGMA", "INSTALL",    "CALL", "EXECUTE",
    "GRANT",    "REVOKE", "EXPORT", "IMPORT", "VACUUM", "CHECKPOINT",
};

// Matches bare words only, ASCII case-insensitively, so a quoted identifier such as "DELETE" never
// matches.
template <std::size_t N>
bool is_one_of(const Token& t, const std::string_view (&words)[N]) {
  return t.kind == Token::Kind::kWord &&
         std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return iequals_ascii(t.text, w); });
}

bool is_word(const Token& t, std::string_view w) {
  return t.kind == Token::Kind::kWord && iequals_ascii(t.text, w);
}
bool is_punct(const Token& t, char c) {
  return t.kind == Token::Kind::kPunct && t.text.size() == 1 && t.text[0] == c;
}

enum class Verdict { kQuery, kOther };

// Parentheses nested deeper than this are refused: the checks below recurse once per nested
// common table expression, and no hand-written query comes close.
constexpr std::size_t kMaxNesting = 256;

// Holds references to the token and match vectors, which must outlive it. checked_ spans all
// statements of one classify call, so each parenthesised query is examined at most once.
class Classifier {
 public:
  Classifier(std::string_view sql, SqlDialect dialect, const std::vector<Token>& tokens,
             const std::vector<std::size_t>& match)
      : sql_(sql), d_(dialect), t_(tokens), match_(match), checked_(tokens.size(), false) {}

  // One statement, tokens [b, e), parentheses balanced.
  base::Result<Verdict, ParseFailure> statement(std::size_t b, std::size_t e) {
    // query_start moves p, but only its verdict is used here; the scan below starts again at b and
    // covers the whole statement.
    std::size_t p = b;
    Verdict v = VREL_TRY(query_start(p, e));
    if (v == Verdict::kOther) return v;
    for (std::size_t j = b; j < e; ++j) {
      const Token& t = t_[j];
      // Any bare INTO in the statement, such as in SELECT ... INTO t, makes it Other.
      if (is_word(t, "INTO")) return Verdict::kOther;
      if (is_punct(t, '(') && j + 1 < e) {
        // For example, "SELECT * FROM (DELETE FROM t RETURNING *)" is refused here.
        if (is_one_of(t_[j + 1], kChangesAfterParen)) return Verdict::kOther;
        // Each parenthesised query is checked once, so the work stays linear in the text
        // however deeply queries nest.
        if (!checked_[j] && (is_word(t_[j + 1], "WITH") || is_word(t_[j + 1], "SELECT"))) {
          std::size_t q = j;
          // match_[j] is the matching ')', so only the inside of the parentheses is judged.
          if (VREL_TRY(query_start(q, match_[j])) == Verdict::kOther) return Verdict::kOther;
        }
      }
      // After a set operator and its modifiers (ALL, DISTINCT, BY NAME), a statement word makes
      // the whole statement Other, as in "SELECT 1 UNION INSERT ..."; MINUS counts only in
      // Snowflake.
      if (is_word(t, "UNION") || is_word(t, "INTERSECT") || is_word(t, "EXCEPT") ||
          (is_word(t, "MINUS") && d_ == SqlDialect::kSnowflake)) {
        std::size_t k = j + 1;
        while (k < e && (is_word(t_[k], "ALL") || is_word(t_[k], "DISTINCT") ||
                         is_word(t_[k], "BY") || is_word(t_[k], "NAME"))) {
          ++k;
        }
        if (k < e && is_one_of(t_[k], kOtherStatements)) return Verdict::kOther;
      }
    }
    return Verdict::kQuery;
  }

 private:
  base::Result<Verdict, ParseFailure> failure(std::string_view expected, std::size_t p,
                                              std::size_t e) {
    // With p at or past e there is no token to quote, so the message names the end of the
    // statement instead.
    if (p >= e) {
      return base::Err{ParseFailure{fmt::format("expected {}, found end of statement", expected)}};
    }
    return base::Err{ParseFailure{fmt::format("expected {}, found {} at {}", expected,
                                              base::quote_found(t_[p].text, base::Marks::kSingle),
                                              position(sql_, t_[p].offset))}};
  }

  // A query begins at p (after any opening parentheses), within [p, e). A WITH list is followed
  // by its main query, taken in the same loop: only the bodies of the list recurse, and they
  // are bounded by the nesting limit.
  base::Result<Verdict, ParseFailure> query_start(std::size_t& p, std::size_t e) {
    for (;;) {
      while (p < e && is_punct(t_[p], '(')) checked_[p++] = true;
      if (p >= e) return failure("an SQL statement", p, e);
      const Token& t = t_[p];
      if (is_word(t, "SELECT") || is_word(t, "VALUES") ||
          (is_word(t, "FROM") && d_ == SqlDialect::kDuckDb)) {
        return Verdict::kQuery;
      }
      if (is_word(t, "WITH")) {
        // with_list leaves p at the main query, and the loop then judges it. In "WITH a AS (SELECT
        // 1) SELECT * FROM a", the second pass stops at SELECT.
        if (VREL_TRY(with_list(++p, e)) == Verdict::kOther) return Verdict::kOther;
        continue;
      }
      if (is_one_of(t, kOtherStatements)) return Verdict::kOther;
      return failure("an SQL statement", p, e);
    }
  }

  // The common table expressions after WITH; p ends at the main query.
  base::Result<Verdict, ParseFailure> with_list(std::size_t& p, std::size_t e) {
    if (p < e && is_word(t_[p], "RECURSIVE")) ++p;
    while (true) {
      // A CTE name may be a bare word or a quoted identifier.
      if (p >= e || (t_[p].kind != Token::Kind::kWord && t_[p].kind != Token::Kind::kQuotedIdent)) {
        return failure("a common table expression name", p, e);
      }
      ++p;
      // An optional column list is skipped by jumping past its matching ')'.
      if (p < e && is_punct(t_[p], '(')) p = match_[p] + 1;
      if (p >= e || !is_word(t_[p], "AS")) return failure("AS", p, e);
      ++p;
      // Accepts the optional NOT MATERIALIZED or MATERIALIZED hint.
      if (p < e && is_word(t_[p], "NOT")) ++p;
      if (p < e && is_word(t_[p], "MATERIALIZED")) ++p;
      if (p >= e || !is_punct(t_[p], '(')) return failure("'(' after AS", p, e);
      std::size_t close = match_[p];
      // Marked as checked so that statement() does not examine this body a second time.
      checked_[p] = true;
      std::size_t body = p + 1;
      // This recursion is one level per nested CTE body; every level adds a '(', so kMaxNesting
      // bounds it.
      if (VREL_TRY(query_start(body, close)) == Verdict::kOther) return Verdict::kOther;
      p = close + 1;
      if (p < e && is_punct(t_[p], ',')) {
        ++p;
        continue;
      }
      return Verdict::kQuery;
    }
  }

  std::string_view sql_;
  SqlDialect d_;
  const std::vector<Token>& t_;
  const std::vector<std::size_t>& match_;
  // The '(' tokens whose query has been looked at.
  std::vector<bool> checked_;
};

// Snowflake's flow operator "->>" runs the statement after it with the result of the one
// before: it separates statements as ';' does.
bool is_flow_operator(const std::vector<Token>& tokens, std::size_t i, SqlDialect dialect) {
  // The operator needs three tokens starting at i.
  if (dialect != SqlDialect::kSnowflake || i + 2 >= tokens.size()) return false;
  const Token& a = tokens[i];
  const Token& b = tokens[i + 1];
  const Token& c = tokens[i + 2];
  // The offsets must be consecutive, so "- > >" with spaces is not the operator.
  return is_punct(a, '-') && is_punct(b, '>') && is_punct(c, '>') && b.offset == a.offset + 1 &&
         c.offset == b.offset + 1;
}

// Every query statement is Query; the first parse failure wins over everything else.
base::Result<std::vector<Verdict>, ParseFailure> classify(std::string_view sql,
                                                          SqlDialect dialect) {
  std::vector<Token> tokens = VREL_TRY(Lexer(sql, dialect).run());
  // Maps each '(' index to its ')' index. Entries for other tokens stay 0 and are read only after
  // an is_punct '(' check.
  std::vector<std::size_t> match(tokens.size(), 0);
  std::vector<std::size_t> open;
  std::vector<std::pair<std::size_t, std::size_t>> statements;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // The command-line tool reads a line that starts with '.' as one of its own commands.
    if (dialect == SqlDialect::kDuckDb && t.first_on_line && is_punct(t, '.')) {
      return base::Err{
          ParseFailure{fmt::format("unexpected '.' at the start of {}", position(sql, t.offset))}};
    }
    if (is_punct(t, '(')) {
      // Capping the depth here bounds the Classifier's recursion before it starts.
      if (open.size() == kMaxNesting) {
        return base::Err{ParseFailure{fmt::format("nesting deeper than {} levels at {}",
                                                  kMaxNesting, position(sql, t.offset))}};
      }
      open.push_back(i);
    } else if (is_punct(t, ')')) {
      if (open.empty()) {
        return base::Err{
            ParseFailure{fmt::format("unexpected ')' at {}", position(sql, t.offset))}};
      }
      match[open.back()] = i;
      open.pop_back();
    } else if (is_punct(t, ';') || is_flow_operator(tokens, i, dialect)) {
      const std::size_t width = is_punct(t, ';') ? 1 : 3;
      // A separator inside parentheses is refused, so a statement never splits within brackets.
      if (!open.empty()) {
        return base::Err{ParseFailure{
            fmt::format("expected ')', found {} at {}",
                        base::quote_found(sql.substr(t.offset, width), base::Marks::kSingle),
                        position(sql, t.offset))}};
      }
      // The check i > begin skips empty statements, so ";;" or a trailing ';' adds nothing.
      if (i > begin) statements.emplace_back(begin, i);
      // Jumps over the rest of "->>" so its '>' tokens are not taken as tokens of the next
      // statement.
      i += width - 1;
      begin = i + 1;
    }
  }
  if (!open.empty()) {
    return base::Err{ParseFailure{
        fmt::format("expected ')' to close '(' at {}", position(sql, tokens[open.back()].offset))}};
  }
  // The last statement needs no terminator.
  if (tokens.size() > begin) statements.emplace_back(begin, tokens.size());
  Classifier classifier(sql, dialect, tokens, match);
  std::vector<Verdict> verdicts;
  // VREL_TRY returns the first statement's failure, so later statements are never judged.
  for (auto [b, e] : statements) verdicts.push_back(VREL_TRY(classifier.statement(b, e)));
  return verdicts;
}

}  // namespace

base::Result<void, EvaluateError> require_select_only(std::string_view sql, SqlDialect dialect) {
  auto verdicts = classify(sql, dialect);
  if (!verdicts.ok()) return base::Err{EvaluateError::non_select_query(verdicts.error().message)};
  // Empty or comment-only text yields no statements and is refused with its whole text, as is
  // "SELECT 1; SELECT 2".
  if (verdicts->size() != 1 || verdicts->front() != Verdict::kQuery) {
    return base::Err{EvaluateError::non_select_query(std::string(sql))};
  }
  return {};
}

}  // namespace vrel::runtime::evaluate
