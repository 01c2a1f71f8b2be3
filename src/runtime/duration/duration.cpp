/*
 * Parses readable durations such as '1h 30m' or '1.5h' into seconds plus nanoseconds, and formats
 * seconds back into text. Reader walks the text once. Each group is digits with an optional
 * fraction, optional white space, then a unit word looked up in kUnits. Groups are summed in
 * 128-bit nanoseconds and capped at kMaxTotalNanos. Duration::parse keeps the original text and
 * splits the total, while from_secs builds its text with format_duration. format_duration breaks
 * seconds into years, months, days, hours, minutes and seconds, using the same month and year
 * lengths as parsing.
 */
#include "runtime/duration/duration.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/quote.h"
#include "runtime/duration/unicode_space.h"

namespace vrel::runtime::duration {
namespace {

using Nanos128 = unsigned __int128;
using base::Err;
using base::Result;

constexpr uint64_t kNanosPerSec = 1'000'000'000;
constexpr uint64_t kSecsPerMinute = 60;
constexpr uint64_t kSecsPerHour = 3'600;
constexpr uint64_t kSecsPerDay = 86'400;
constexpr uint64_t kSecsPerWeek = 604'800;
// Used both by parsing and by format_duration, so '1M' reads as 2630016 seconds and formats back
// as '1month'.
constexpr uint64_t kSecsPerMonth = 2'630'016;  // 30.44 days
constexpr uint64_t kSecsPerYear = 31'557'600;  // 365.25 days

constexpr std::string_view kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

struct Unit {
  std::string_view word;
  uint64_t nanos;
  // Fractions of hours and longer must come to whole seconds, shorter units to whole
  // nanoseconds; this keeps "1.0001h" from silently meaning a non-round number of seconds.
  bool whole_seconds;
};

// Searched linearly with exact, case-sensitive matching, so 'M' is month and 'm' is minute, while
// 'H' or 'Sec' are unknown.
constexpr std::array kUnits = {
    Unit{"ns", 1, false},
    Unit{"nsec", 1, false},
    Unit{"nanos", 1, false},
    Unit{"us", 1'000, false},
    Unit{"\u00b5s", 1'000, false},
    Unit{"usec", 1'000, false},
    Unit{"ms", 1'000'000, false},
    Unit{"msec", 1'000'000, false},
    Unit{"millis", 1'000'000, false},
    Unit{"s", kNanosPerSec, false},
    Unit{"sec", kNanosPerSec, false},
    Unit{"secs", kNanosPerSec, false},
    Unit{"second", kNanosPerSec, false},
    Unit{"seconds", kNanosPerSec, false},
    Unit{"m", kSecsPerMinute* kNanosPerSec, false},
    Unit{"min", kSecsPerMinute* kNanosPerSec, false},
    Unit{"mins", kSecsPerMinute* kNanosPerSec, false},
    Unit{"minute", kSecsPerMinute* kNanosPerSec, false},
    Unit{"minutes", kSecsPerMinute* kNanosPerSec, false},
    Unit{"h", kSecsPerHour* kNanosPerSec, true},
    Unit{"hr", kSecsPerHour* kNanosPerSec, true},
    Unit{"hrs", kSecsPerHour* kNanosPerSec, true},
    Unit{"hour", kSecsPerHour* kNanosPerSec, true},
    Unit{"hours", kSecsPerHour* kNanosPerSec, true},
    Unit{"d", kSecsPerDay* kNanosPerSec, true},
    Unit{"day", kSecsPerDay* kNanosPerSec, true},
    Unit{"days", kSecsPerDay* kNanosPerSec, true},
    Unit{"w", kSecsPerWeek* kNanosPerSec, true},
    Unit{"wk", kSecsPerWeek* kNanosPerSec, true},
    Unit{"wks", kSecsPerWeek* kNanosPerSec, true},
    Unit{"week", kSecsPerWeek* kNanosPerSec, true},
    Unit{"weeks", kSecsPerWeek* kNanosPerSec, true},
    Unit{"M", kSecsPerMonth* kNanosPerSec, true},
    Unit{"month", kSecsPerMonth* kNanosPerSec, true},
    Unit{"months", kSecsPerMonth* kNanosPerSec, true},
    Unit{"y", kSecsPerYear* kNanosPerSec, true},
    Unit{"yr", kSecsPerYear* kNanosPerSec, true},
    Unit{"yrs", kSecsPerYear* kNanosPerSec, true},
    Unit{"year", kSecsPerYear* kNanosPerSec, true},
    Unit{"years", kSecsPerYear* kNanosPerSec, true},
};

const Unit* find_unit(std::string_view word) {
  for (const Unit& unit : kUnits) {
    if (unit.word == word) return &unit;
  }
  return nullptr;
}

// No exact fraction of any unit needs more than 11 significant decimal places (the units'
// lengths hold at most 2^11 and 5^10), so longer ones can be refused before they overflow.
constexpr std::size_t kMaxFractionDigits = 20;

// The uint64 maximum in seconds plus 999999999 ns: the largest total whose seconds part still fits
// the uint64 that Duration::parse writes, so the cast there never truncates.
constexpr Nanos128 kMaxTotalNanos =
    static_cast<Nanos128>(std::numeric_limits<uint64_t>::max()) * kNanosPerSec + (kNanosPerSec - 1);

// One pass over the text; every failure names the byte offset where reading stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Nanos128, std::string> read() {
    // An exact '0' is the only value accepted without a unit; ' 0' or '00' still fail with "time
    // unit needed".
    if (text_ == "0") return Nanos128{0};
    std::size_t pos = skip_space(0);
    if (pos == text_.size()) return Err{std::string("value was empty")};
    Nanos128 total = 0;
    while (pos < text_.size()) {
      // Each group must begin with a digit, so 'h5' or a sign fails with the offset of that
      // character.
      if (!is_digit(pos)) return Err{fmt::format("expected number at {}", pos)};
      Nanos128 group = VREL_TRY(read_group(pos));
      total += group;
      // Checked after every group. One group is below 2^64 times the year length in nanoseconds,
      // so the 128-bit sum cannot overflow between checks.
      if (total > kMaxTotalNanos) return Err{std::string(kTooLarge)};
      pos = skip_space(pos);
    }
    return total;
  }

 private:
  bool is_digit(std::size_t pos) const {
    return pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '9';
  }

  std::size_t skip_space(std::size_t pos) const {
    while (std::size_t n = unicode_space_at(text_, pos)) pos += n;
    return pos;
  }

  // Length in bytes of a unit character at `pos` (an ASCII letter or the micro sign), or 0.
  std::size_t unit_char_at(std::size_t pos) const {
    if (pos >= text_.size()) return 0;
    const char c = text_[pos];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
    // The micro sign takes two bytes in UTF-8; any other non-ASCII character ends the unit.
    if (text_.substr(pos, 2) == "\u00b5") return 2;
    return 0;
  }

  // Digits from `pos`, white space between them skipped; stops after the last digit.
  template <class OnDigit>
  Result<std::size_t, std::string> read_digits(std::size_t pos, OnDigit on_digit) const {
    while (true) {
      if (is_digit(pos)) {
        VREL_TRY_VOID(on_digit(text_[pos]));
        ++pos;
        continue;
      }
      std::size_t next = skip_space(pos);
      // Space is skipped only when a digit follows. '1 000ms' therefore reads as 1000, while '10
      // ms' returns the offset before the space, which read_group skips before reading the unit.
      if (next == pos || !is_digit(next)) return pos;
      pos = next;
    }
  }

  // A number, optional white space and a unit; `pos` ends just past the unit.
  Result<Nanos128, std::string> read_group(std::size_t& pos) {
    uint64_t integer = 0;
    pos = VREL_TRY(read_digits(pos, [&](char c) -> Result<void, std::string> {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying: fails exactly when integer*10+digit would exceed the uint64
      // maximum.
      if (integer > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        return Err{std::string(kTooLarge)};
      }
      integer = integer * 10 + digit;
      return {};
    }));

    std::string fraction;
    bool has_fraction = false;
    if (pos < text_.size() && text_[pos] == '.') {
      // A dot must be followed by a digit; the dot itself is what cannot stand there.
      if (!is_digit(pos + 1)) return Err{fmt::format("invalid character at {}", pos)};
      has_fraction = true;
      pos = VREL_TRY(read_digits(pos + 1, [&](char c) -> Result<void, std::string> {
        fraction.push_back(c);
        return {};
      }));
    }

    pos = skip_space(pos);
    if (pos == text_.size()) {
      // Example: '90' gives "time unit needed, for example 90sec or 90ms". With a fraction such as
      // '1.5', only the integer part 1 is shown.
      return Err{fmt::format("time unit needed, for example {0}sec or {0}ms", integer)};
    }
    const std::size_t unit_begin = pos;
    while (std::size_t n = unit_char_at(pos)) pos += n;
    // The unit must be followed by the end, a digit or white space. So '5h30m' reads as two
    // groups, but '5h,' fails at the comma and '5,' fails because it has no unit.
    if (pos == unit_begin ||
        (pos < text_.size() && !is_digit(pos) && !unicode_space_at(text_, pos))) {
      return Err{fmt::format("invalid character at {}", pos)};
    }
    const std::string_view word = text_.substr(unit_begin, pos - unit_begin);
    const Unit* unit = find_unit(word);
    if (unit == nullptr) {
      return Err{fmt::format(
          "unknown time unit {}, supported units: ns, us/\u00b5s, ms, sec, min, hours, days, "
          "weeks, months, years (and few variations)",
          base::quote_found(word, base::Marks::kDouble))};
    }
    // Cannot overflow: integer is below 2^64 and the longest unit is under 2^55 ns.
    Nanos128 value = static_cast<Nanos128>(integer) * unit->nanos;
    if (has_fraction) value += VREL_TRY(fraction_nanos(fraction, *unit));
    return value;
  }

  static Result<Nanos128, std::string> fraction_nanos(std::string digits, const Unit& unit) {
    // Nanosecond units take no fraction at all. Even '1.0ns' fails, because this test comes before
    // trailing zeros are dropped.
    if (unit.nanos == 1) return Err{std::string(kTooLarge)};
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // A fraction of only zeros, such as '2.00h', adds nothing.
    if (digits.empty()) return Nanos128{0};
    if (digits.size() > kMaxFractionDigits) return Err{std::string(kTooLarge)};
    Nanos128 numerator = 0;
    Nanos128 denominator = 1;
    for (char c : digits) {
      numerator = numerator * 10 + static_cast<unsigned>(c - '0');
      denominator *= 10;
    }
    // Hours and longer are worked out in seconds and must divide exactly. '1.5h' gives 15*3600 =
    // 54000 over 10, which is 5400 s. '1.0001h' gives 3600 over 10000, which is not exact and is
    // refused. Shorter units are worked out in nanoseconds: '1.5ms' gives 15*1000000/10 = 1500000
    // ns.
    const uint64_t granule = unit.whole_seconds ? kNanosPerSec : 1;
    const Nanos128 scaled = numerator * (unit.nanos / granule);
    if (scaled % denominator != 0) return Err{std::string(kTooLarge)};
    return scaled / denominator * granule;
  }

  std::string_view text_;
};

void append_component(std::string& out, uint64_t n, std::string_view unit, bool plural_s) {
  // Zero components are left out, so 3601 seconds formats as '1h 1s'.
  if (n == 0) return;
  if (!out.empty()) out.push_back(' ');
  out += fmt::format("{}{}", n, unit);
  // Only year, month and day take a plural 's'; h, m, s and the sub-second units never do.
  if (plural_s && n > 1) out.push_back('s');
}

}  // namespace

// Zero, with the same text that format_duration gives for zero.
Duration::Duration() : text_("0s") {}

Result<Duration, std::string> Duration::parse(std::string_view text) {
  const Nanos128 total = VREL_TRY(Reader(text).read());
  // The input text is kept as given, not normalised, so '90m' stays '90m' although it equals 1h
  // 30m.
  return Duration(std::string(text), static_cast<uint64_t>(total / kNanosPerSec),
                  static_cast<uint32_t>(total % kNanosPerSec));
}

// Example: from_secs(3600) has the text '1h', which is how the default timeout is shown.
Duration Duration::from_secs(uint64_t secs) { return Duration(format_duration(secs, 0), secs, 0); }

std::chrono::nanoseconds Duration::to_nanos_saturating() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<Rep>::max());
  // Compares secs against (max - nanos)/1e9 instead of multiplying first, so the test itself
  // cannot overflow. Durations beyond the int64 nanosecond range, about 292 years, clamp to
  // nanoseconds::max().
  if (secs_ > (kMax - nanos_) / kNanosPerSec) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(secs_ * kNanosPerSec + nanos_));
}

// Example: 90061 seconds gives '1day 1h 1m 1s', with no space between a number and its unit.
std::string format_duration(uint64_t secs, uint32_t nanos) {
  if (secs == 0 && nanos == 0) return "0s";
  std::string out;
  uint64_t rest = secs;
  // The largest units are taken out first and the remainder carried down; the hour, minute and
  // second parts work on what is left below one day.
  append_component(out, rest / kSecsPerYear, "year", true);
  rest %= kSecsPerYear;
  append_component(out, rest / kSecsPerMonth, "month", true);
  rest %= kSecsPerMonth;
  append_component(out, rest / kSecsPerDay, "day", true);
  rest %= kSecsPerDay;
  append_component(out, rest / kSecsPerHour, "h", false);
  append_component(out, rest % kSecsPerHour / kSecsPerMinute, "m", false);
  append_component(out, rest % kSecsPerMinute, "s", false);
  append_component(out, nanos / 1'000'000, "ms", false);
  append_component(out, nanos / 1'000 % 1'000, "us", false);
  append_component(out, nanos % 1'000, "ns", false);
  return out;
}

}  // namespace vrel::runtime::duration
