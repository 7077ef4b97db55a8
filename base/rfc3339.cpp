/*
 * Reads RFC 3339 date-time text into a Timestamp, writes one back as text, and converts one to
 * Unix seconds. parse moves a Reader once over the text, checking the date, the time, the fraction
 * and the offset in that order, so the first problem met decides the error. The leap-second rule
 * runs last because it needs the offset. unix_seconds and format check no ranges themselves; they
 * rely on fields within the limits parse enforces.
 */
#include "base/rfc3339.h"

#include "base/excerpt.h"

#include <cstdio>

namespace vorla::rfc3339 {
namespace {

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12 because it indexes DAYS; parse rejects other months before it calls this.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 1970-01-01 becomes year 1969: era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and
  // 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and
  // year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits.
  bool digits(int count, int& value) {
    // at_ stays at or below the size, so the subtraction cannot wrap. On failure the position is
    // unchanged, but value may already be overwritten.
    if (text_.size() - at_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return true;
  }
  bool take(char c) { return take_any(c, c); }
  bool take_any(char a, char b) {
    if (at_ < text_.size() && (text_[at_] == a || text_[at_] == b)) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek_digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
  // Has no bounds check; call it only after peek_digit has returned true.
  char next() { return text_[at_++]; }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

int64_t Timestamp::unix_seconds() const {
  const int64_t local =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + (second == 60 ? 59 : second);
  return local - int64_t{offset_minutes} * 60;
}

Result<Timestamp> parse(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return fail("invalid RFC 3339 date-time \"" + excerpt(text) + "\": " + std::string(why));
  };
  Reader in(text);
  Timestamp t;
  if (!in.digits(4, t.year) || !in.take('-') || !in.digits(2, t.month) || !in.take('-') || !in.digits(2, t.day)) {
    return invalid("expected a date YYYY-MM-DD");
  }
  if (t.month < 1 || t.month > 12) return invalid("month out of range");
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return invalid("day out of range");
  if (!in.take_any('T', 't')) return invalid("expected \"T\" after the date");
  if (!in.digits(2, t.hour) || !in.take(':') || !in.digits(2, t.minute) || !in.take(':') || !in.digits(2, t.second)) {
    return invalid("expected a time hh:mm:ss");
  }
  if (t.hour > 23) return invalid("hour out of range");
  if (t.minute > 59) return invalid("minute out of range");
  if (t.second > 60) return invalid("second out of range");
  if (in.take('.')) {
    if (!in.peek_digit()) return invalid("expected digits after \".\"");
    int digits = 0;
    while (in.peek_digit()) {
      const int digit = in.next() - '0';
      // Digits after the ninth are consumed but dropped, which also keeps the value within 32
      // bits. For ".5" the loop below multiplies 5 by ten eight times, giving 500000000.
      if (digits++ < 9) t.nanosecond = t.nanosecond * 10 + digit;
    }
    for (; digits < 9; ++digits) t.nanosecond *= 10;
  }
  if (!in.take_any('Z', 'z')) {
    const bool east = in.take('+');
    if (!east && !in.take('-')) return invalid("expected \"Z\" or a UTC offset");
    int hours = 0, minutes = 0;
    if (!in.digits(2, hours) || !in.take(':') || !in.digits(2, minutes)) {
      return invalid("expected a UTC offset +hh:mm or -hh:mm");
    }
    if (hours > 23 || minutes > 59) return invalid("UTC offset out of range");
    t.offset_minutes = (east ? 1 : -1) * (hours * 60 + minutes);
    // "-00:00" and "+00:00" both give offset 0, so this flag is what keeps them apart for format.
    t.unknown_local_offset = !east && hours == 0 && minutes == 0;
  }
  if (!in.done()) return invalid("unexpected text after the date-time");
  if (t.second == 60) {
    // A leap second is the last second of a UTC day.
    const int utc_minute_of_day = ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
    // The sum above wraps into one day: 00:59:60+01:00 gives 59 - 60 = -1, which becomes 1439, or
    // 23:59.
    if (utc_minute_of_day != 23 * 60 + 59) return invalid("a leap second must be at 23:59:60 UTC");
  }
  return t;
}

std::string format(const Timestamp& t) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  std::string out(buffer, n);
  if (t.nanosecond != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09u", static_cast<unsigned>(t.nanosecond));
    // A nonzero fraction has a nonzero digit, so trimming stops before it reaches the point:
    // ".500000000" becomes ".5".
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (t.offset_minutes == 0 && !t.unknown_local_offset) {
    out += 'Z';
  } else {
    const int magnitude = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    // Zero reaches this branch only with unknown_local_offset set, and the sign test then writes
    // "-00:00".
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offset_minutes > 0 ? '+' : '-', magnitude / 60,
                      magnitude % 60);
    out.append(buffer, n);
  }
  return out;
}

}  // namespace vorla::rfc3339
