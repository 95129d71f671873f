/*
 * Breaks the system clock into local calendar fields, joins them again as a zoneless time point,
 * and carries such points to text and back. For years 0 to 9999, parse_iso_local reads what
 * iso_text writes back to the same microsecond. Parsing is a single left-to-right pass that throws
 * at the first mismatch, so the order of the reads is the accepted grammar. Calls share no state
 * here.
 */
#include "updater/local_clock.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/local_time.h"

namespace tarnwick::updater {
namespace {

using namespace std::chrono;

// A cursor over text it does not own: the characters must outlive the reader. pos_ moves only
// forward, and only past a character that matched.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // The end reads as '\0', which is neither a digit nor a separator asked for here, so digits,
  // expect and accept need no end check of their own.
  char peek() const { return done() ? '\0' : text_[pos_]; }

  // Takes exactly `count` digits: with 2, "7:" fails at the colon, and "123" leaves the 3 for the
  // next read. Callers ask for at most four, so `value` cannot overflow.
  int digits(std::size_t count, const char* what) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') fail(std::string("expected the ") + what);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  void expect(char c, const char* what) {
    if (peek() != c) fail(std::string("expected ") + what);
    ++pos_;
  }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("Invalid isoformat string: '" + std::string(text_) + "' (" + why + ")");
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

LocalTime local_now() {
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const std::tm tm = base::local_time(seconds);
  const auto since_epoch = duration_cast<microseconds>(now.time_since_epoch());
  // What the whole second in `seconds` leaves out. It stays correct if to_time_t rounds up: the
  // fraction is then negative and the sum below still lands on `now`.
  const auto fraction = since_epoch - duration_cast<microseconds>(system_clock::from_time_t(seconds).time_since_epoch());
  // tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 10 is November 2025.
  const local_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return LocalTime{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + std::chrono::seconds{tm.tm_sec} +
         fraction;
}

std::string iso_text(LocalTime time) {
  // floor rounds towards the past, so the time of day is not negative before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const local_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  const long long micros = clock.subseconds().count();
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", micros);
    out += text;
  }
  return out;
}

LocalTime parse_iso_local(std::string_view text) {
  Reader in(text);
  const int y = in.digits(4, "year");
  in.expect('-', "'-' after the year");
  const int m = in.digits(2, "month");
  in.expect('-', "'-' after the month");
  const int d = in.digits(2, "day");
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Two digits each still allow 2025-02-30 or month 13; they must be refused before the conversion
  // to local_days.
  if (!date.ok()) in.fail("no such date");
  LocalTime time{local_days{date}};
  if (in.done()) return time;
  if (!in.accept('T') && !in.accept(' ')) in.fail("expected 'T' between date and time");
  const int hh = in.digits(2, "hour");
  in.expect(':', "':' after the hour");
  const int mm = in.digits(2, "minute");
  int ss = 0;
  long long micros = 0;
  if (in.accept(':')) {
    ss = in.digits(2, "second");
    if (in.accept('.')) {
      int count = 0;
      // Scales the fraction to microseconds: ".25" gives 25 after two digits, and four more tens
      // make 250000. A seventh digit stays unread and fails below as unexpected text.
      while (count < 6 && in.peek() >= '0' && in.peek() <= '9') {
        micros = micros * 10 + (in.peek() - '0');
        in.accept(in.peek());
        ++count;
      }
      if (count == 0) in.fail("expected the fraction of a second");
      for (; count < 6; ++count) micros *= 10;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) in.fail("time out of range");
  // Stands before the check for leftover text, which would also refuse a zone but without naming
  // the reason.
  if (in.peek() == 'Z' || in.peek() == 'z' || in.peek() == '+' || in.peek() == '-')
    in.fail("carries a time zone, which cannot be set against local time");
  if (!in.done()) in.fail("unexpected text after the time");
  return time + hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
}

}  // namespace tarnwick::updater
