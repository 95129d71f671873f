/*
 * Checks the broker's wire format in both directions, comparing bytes and values with literals,
 * with small helpers that build or take apart payloads, and for doubles with the standard
 * library's own conversion. Outgoing fields become NUL-terminated text behind a four-byte
 * big-endian length. Incoming bytes go through a splitter that cuts the stream into payloads, then
 * a reader that takes fields in order and turns text into numbers, flags and UTF-8. A theme
 * throughout is the unset value, which travels either as an empty field or as a huge number and
 * must come back as the same sentinel. The tests share no state, so they can run in any order.
 */
#include "broker/wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "broker_test_util.h"

namespace tarnwick::broker {
namespace {

using testing::Fields;
using testing::fields_of;
using testing::frame_of;

// The _max writers turn a sentinel into an empty field, while the plain ones write whatever they
// are given: put_double(UNSET_DOUBLE) gives the long number and put_double_max(UNSET_DOUBLE) gives
// nothing between its separators. An empty field still counts, which is how the 13 puts make 13
// fields.
TEST(FieldWriter, WritesEveryKindOfField) {
  FieldWriter w;
  w.put_int(-1).put_int(2147483647).put_int_max(UNSET_INTEGER).put_int_max(0);
  w.put_long_max(UNSET_LONG).put_long_max(5);
  w.put_bool(true).put_bool(false).put_string("STP LMT").put_empty();
  w.put_double(UNSET_DOUBLE).put_double_max(UNSET_DOUBLE).put_double_max(149.5);
  EXPECT_EQ(w.field_count(), 13u);
  EXPECT_EQ(testing::joined(fields_of(w.payload())),
            "-1|2147483647||0||5|1|0|STP LMT||1.797693135e+308||149.5");
  // Copied because frame() is compared by size, header and last byte; the header holds the
  // payload's size alone, without its own four bytes.
  const std::string frame(w.frame());
  ASSERT_EQ(frame.size(), 4 + w.payload().size());
  EXPECT_EQ(load_u32_be(frame.data()), w.payload().size());
  EXPECT_EQ(frame.back(), '\0');  // the length counts the final NUL
}

TEST(FieldWriter, DoublesAreShortestDecimalsWithoutExponentForPrices) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},       {-0.0, "0"},         {150.0, "150"},        {149.5, "149.5"},
      {0.1, "0.1"},     {100.0, "100"},      {1e6, "1000000"},      {-2.25, "-2.25"},
      {0.0001, "0.0001"}, {1e-5, "1e-05"},   {1.5e16, "1.5e+16"},   {196.52, "196.52"},
      {1234567.89, "1234567.89"}, {UNSET_DOUBLE, "1.797693135e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.value;
    // The unset text is rounded to ten digits and lies above DBL_MAX, so it is no round-trip text;
    // how it reads back is checked with the parsing tests.
    if (c.value != UNSET_DOUBLE) {
      // For -0.0 this still holds, because the "0" it is written as compares equal to negative
      // zero.
      EXPECT_EQ(parse_double(c.text), c.value) << c.text;
    }
  }
}

// Growth must carry over the bytes already written, and emptying the writer must leave nothing of
// the old fields or of the old length in the next frame.
TEST(FieldWriter, KeepsEveryFieldWhileItsBufferGrowsAndAfterItIsCleared) {
  FieldWriter w;
  EXPECT_EQ(w.payload(), "");
  EXPECT_EQ(w.frame(), std::string_view("\0\0\0\0", 4));  // an empty frame still has its length

  // Fields of every length up to far beyond the buffer a writer starts with, numbers between.
  Fields expected;
  // The lengths run 0, 7, 14 up to 294, so 43 rounds of three fields each land the growth at many
  // different offsets.
  for (std::size_t length = 0; length <= 300; length += 7) {
    // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
    // fit a long long literal. It and the double below, with 20 and 24 characters, are the longest
    // texts their kinds can have, so they press hardest on any space reserved for a number.
    w.put_string(std::string(length, 'x')).put_int(-9223372036854775807LL - 1);
    w.put_double(-2.2250738585072014e-308);
    expected.insert(expected.end(), {std::string(length, 'x'), "-9223372036854775808",
                                     "-2.2250738585072014e-308"});
  }
  EXPECT_EQ(w.frame(), frame_of(expected));

  w.clear();
  w.put_string("STP LMT").put_int(7);
  EXPECT_EQ(w.frame(), frame_of({"STP LMT", "7"}));
  // Taking the frame also empties the writer: the next line finds only a zero length, without a
  // call to clear().
  EXPECT_EQ(w.take_frame(), frame_of({"STP LMT", "7"}));
  EXPECT_EQ(w.frame(), frame_of({}));

  // The 5000-byte text is over the first limit and far under the second, so shrinking runs once
  // with more than it may keep and once with less. Either way the writer must end up empty and
  // write a correct frame again.
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1} << 20}) {
    w.put_string(std::string(5000, 'y'));
    w.clear_and_shrink(kept);
    EXPECT_EQ(w.payload(), "") << kept;
    w.put_bool(true).put_empty();
    EXPECT_EQ(w.frame(), frame_of({"1", ""})) << kept;
    w.clear();
  }
}

// The text every double must get: the standard library's shortest round-trip text, positional
// from 1e-4 up to 1e16 and in exponent form outside, "0" for both zeros and the client
// library's spelling for unset.
std::string standard_text(double value) {
  // Positive infinity takes this branch too, so it is written as unset. NaN fails this comparison
  // and the ones below, and ends in the plain to_chars call.
  if (value >= UNSET_DOUBLE) return std::string(kUnsetDoubleText);
  // Catches -0.0 as well, which to_chars would write as "-0".
  if (value == 0.0) return "0";
  char buf[400];
  const double magnitude = std::fabs(value);
  // Without a format, to_chars picks the shorter of the two notations: 1e-5 becomes "1e-05" with 5
  // characters rather than "0.00001" with 7. Inside the range that choice would turn 100000 into
  // "1e+05", so fixed is forced there.
  const auto result = magnitude >= 1e-4 && magnitude < 1e16
                          ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                          : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// Prices, sizes and the values next to them, decimals of every length and magnitude, the
// edges of the positional range and of exact integers, and random bit patterns.
std::vector<double> formatter_samples() {
  // The literal ending in 993 is not representable and rounds to the even neighbour ending in 992,
  // where doubles stop holding every integer. 0.1 + 0.2 needs all 17 digits, 1e-4 * 0.999999 falls
  // just below the positional range, and 5e-324 is the smallest positive double.
  std::vector<double> out = {
      1e-4, 1e15, 1e16, 9007199254740992.0, 9007199254740991.0, 9007199254740993.0,
      999999999999999.0, 999999999999999.9, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 0.000123456789012345,
      99.99999999999999, 1e-4 * 0.999999, 123456789012345.6, 5e-324, 2.2250738585072014e-308,
      std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (int exponent = -30; exponent <= 30; ++exponent) out.push_back(std::pow(10.0, exponent));
  for (int i = 0; i <= 100000; ++i) {
    out.push_back(i / 100.0);  // cents
    out.push_back(i * 0.01);   // cents as a multiplication rounds them
    out.push_back(i / 10000.0);
  }
  // The fixed seed gives a build the same samples on every run, so a failure can be repeated. The
  // two draws in the digits line may be evaluated in either order, so another compiler may see
  // other samples.
  std::mt19937_64 random(20250117);
  for (int i = 0; i < 100000; ++i) {
    const int decimals = static_cast<int>(random() % 20);
    // The remainder keeps the low 0 to 57 bits of a draw, which spreads the samples over short and
    // long numbers; plain 64-bit draws would nearly all have 19 or 20 digits. With a shift of 0
    // the divisor is 1 and the sample is 0.
    const std::uint64_t digits = random() % (std::uint64_t{1} << (random() % 58));
    out.push_back(static_cast<double>(digits) / std::pow(10.0, decimals));
    // Raw bits also reach subnormals, infinities and NaNs, which no division above produces.
    out.push_back(std::bit_cast<double>(random()));
  }
  // Fixed before the loops append to the same vector, since a bound read from out.size() would
  // keep moving ahead of the index. Each original gains its two neighbours and its negative, so
  // the result has four times this many values, about two million.
  const std::size_t count = out.size();
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::nextafter(out[i], 0.0));
    out.push_back(std::nextafter(out[i], std::numeric_limits<double>::infinity()));
  }
  for (std::size_t i = 0; i < count; ++i) out.push_back(-out[i]);
  return out;
}

// Two routes must agree with the standard text: format_double's result and the bytes put_double
// leaves in a writer. Comparing text rather than values lets NaN be checked too.
TEST(FieldWriter, DoublesGetTheStandardShortestText) {
  int mismatches = 0;  // reported: the first few
  for (const double value : formatter_samples()) {
    const std::string expected = standard_text(value);
    // The counter rises only on a mismatch, because && skips it otherwise. Both routes share the
    // limit of 20, which keeps a broken formatter from printing millions of lines; the test has
    // failed by then anyway.
    if (format_double(value) != expected && ++mismatches <= 20) {
      ADD_FAILURE() << "bits " << std::bit_cast<std::uint64_t>(value) << ": " << expected
                    << " written as " << format_double(value);
    }
    FieldWriter w;
    w.put_double(value);
    if (w.payload() != expected + '\0' && ++mismatches <= 20) {
      ADD_FAILURE() << "bits " << std::bit_cast<std::uint64_t>(value) << ": " << expected
                    << " put as " << w.payload();
    }
  }
}

// The flag speaks for everything put since the last clear, not just the latest field. An embedded
// NUL must be caught above all, because it would end the field early and shift every field after
// it.
TEST(FieldWriter, FlagsTextThatIsNotPrintableAscii) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {{"AAPL", true}, {"", true}, {"BRK B", true}, {std::string("A\0B", 3), false},
               {"caf\xc3\xa9", false}, {"tab\t", false}, {"\x7f", false}};
  for (const auto& c : cases) {
    FieldWriter w;
    w.put_string("ok").put_string(c.text);
    EXPECT_EQ(w.text_is_printable_ascii(), c.ok) << c.text;
    w.clear();
    EXPECT_TRUE(w.text_is_printable_ascii());
  }
  // Texts of every length up to three words, with the first and last printable bytes, and with
  // one byte of each kind outside them at every place.
  for (std::size_t length = 1; length <= 24; ++length) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; i += 2) text[i] = '~';
    EXPECT_TRUE(is_printable_ascii(text)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      // The bytes sit right at the edges: 0x1F is just below the space and 0x7F just above the
      // tilde. 0xA0 is a space with the top bit set, so a check that dropped that bit would let it
      // through.
      for (const char bad : {'\0', '\x1f', '\x7f', '\x80', '\xa0', '\xff'}) {
        std::string spoiled = text;
        spoiled[at] = bad;
        EXPECT_FALSE(is_printable_ascii(spoiled))
            << "length " << length << ", byte " << +static_cast<unsigned char>(bad) << " at " << at;
      }
    }
  }
}

// The second argument of parse_int is what an empty field means, and only that: "abc" gives 0 in
// both columns. Fractions are cut off, and numbers out of range stop at the nearest limit, which
// at the top is the unset value itself.
TEST(NumberParsing, IntegersAreReadTolerantly) {
  const struct {
    const char* text;
    int plain;
    int max;
  } cases[] = {
      {"", 0, UNSET_INTEGER},
      {"42", 42, 42},
      {"-1", -1, -1},
      {" 7 ", 7, 7},
      {"+3", 3, 3},
      {"100.0", 100, 100},
      {"2147483647", UNSET_INTEGER, UNSET_INTEGER},
      {"99999999999", UNSET_INTEGER, UNSET_INTEGER},
      {"-99999999999", INT_MIN, INT_MIN},
      {"abc", 0, 0},
      {"1.7976931348623157E308", UNSET_INTEGER, UNSET_INTEGER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int(c.text), c.plain) << '"' << c.text << '"';
    EXPECT_EQ(parse_int(c.text, UNSET_INTEGER), c.max) << '"' << c.text << '"';
  }
  EXPECT_EQ(parse_long("1376327563"), 1376327563LL);
  EXPECT_EQ(parse_long("9223372036854775807"), UNSET_LONG);
}

// Any positive number too large for a double reads as unset, so both spellings and "1e999" meet in
// one sentinel. A number too small to represent becomes 0 instead.
TEST(NumberParsing, DoublesReadBothSpellingsOfUnset) {
  const struct {
    const char* text;
    double plain;
    double max;
  } cases[] = {
      {"", 0.0, UNSET_DOUBLE},
      {"150", 150.0, 150.0},
      {"150.0", 150.0, 150.0},
      {"-1", -1.0, -1.0},
      {" 2.5", 2.5, 2.5},
      {"+2.5", 2.5, 2.5},
      {"1e-05", 1e-5, 1e-5},
      {"1.7976931348623157E308", UNSET_DOUBLE, UNSET_DOUBLE},
      {"1.7976931348623157e+308", UNSET_DOUBLE, UNSET_DOUBLE},
      {"1.797693135e+308", UNSET_DOUBLE, UNSET_DOUBLE},  // above DBL_MAX
      {"1e999", UNSET_DOUBLE, UNSET_DOUBLE},
      {"inf", UNSET_DOUBLE, UNSET_DOUBLE},
      {"Infinity", UNSET_DOUBLE, UNSET_DOUBLE},
      {"1e-999", 0.0, 0.0},
      {"garbage", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_double(c.text), c.plain) << '"' << c.text << '"';
    EXPECT_EQ(parse_double(c.text, UNSET_DOUBLE), c.max) << '"' << c.text << '"';
  }
  // Overflow below zero is not folded into the sentinel; it stays infinite.
  EXPECT_TRUE(std::isinf(parse_double("-1e999")));
}

// Guards against matching the sentinel by its digits or its beginning alone. The text ending in
// E30 is a prefix of the real spelling, E307 differs in one digit, and in "E3O8" reading stops at
// the letter, leaving 1797.69 and so on. Blanks around the sentinel change nothing, and a field of
// blanks counts as empty.
TEST(NumberParsing, SentinelSpellingsAndNearMisses) {
  const struct {
    const char* text;
    double plain;
    double max;
  } cases[] = {
      {"1.7976931348623157E307", 1.7976931348623157e307, 1.7976931348623157e307},
      {"1.7976931348623157E30", 1.7976931348623157e30, 1.7976931348623157e30},
      {"-1.7976931348623157E308", -DBL_MAX, -DBL_MAX},
      {"1.7976931348623157e308", UNSET_DOUBLE, UNSET_DOUBLE},
      {" 1.7976931348623157E308", UNSET_DOUBLE, UNSET_DOUBLE},
      {"1.7976931348623157E308 ", UNSET_DOUBLE, UNSET_DOUBLE},
      {"+1.7976931348623157E308", UNSET_DOUBLE, UNSET_DOUBLE},
      {"1.7976931348623157E3O8", 1.7976931348623157e3, 1.7976931348623157e3},  // letter O
      {"1.797693135e+307", 1.797693135e307, 1.797693135e307},
      {"1.797693135E+308", UNSET_DOUBLE, UNSET_DOUBLE},
      {" ", 0.0, UNSET_DOUBLE},
      {"\t", 0.0, UNSET_DOUBLE},
      {"0", 0.0, 0.0},
      {"1", 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_double(c.text), c.plain) << '"' << c.text << '"';
    EXPECT_EQ(parse_double(c.text, UNSET_DOUBLE), c.max) << '"' << c.text << '"';
  }
  EXPECT_EQ(parse_int(" "), 0);
  EXPECT_EQ(parse_int(" ", UNSET_INTEGER), UNSET_INTEGER);

  // Values around the ten-digit limit of an int: 214748364 is one digit short, 2147483646 is the
  // largest that is still a number, and 21474836470 has a digit too many. The negated limit is an
  // ordinary value.
  const struct {
    const char* text;
    int value;
  } integers[] = {
      {"2147483647", UNSET_INTEGER}, {"2147483646", 2147483646},  {"2147483648", UNSET_INTEGER},
      {"2147483657", UNSET_INTEGER}, {"214748364", 214748364},    {"21474836470", UNSET_INTEGER},
      {"2147483647 ", UNSET_INTEGER}, {"-2147483647", -2147483647}, {"2147483647.5", UNSET_INTEGER},
      {"7", 7},                      {"x", 0},                    {"-", 0},
  };
  for (const auto& c : integers) EXPECT_EQ(parse_int(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(parse_long("2147483647"), 2147483647LL);  // unset only as an int
}

// A flag goes by the integer part, so "0.5" is cut to 0 and false while "1.0" is true. The huge
// unset number stops at the int limit, which is not zero, and is therefore true.
TEST(NumberParsing, FlagsAreIntegersOtherThanZero) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"1", true},   {"0", false},    {"", false},     {" ", false},  {"2", true},
               {"-1", true},  {" 1", true},    {"+0", false},   {"1.0", true}, {"0.5", false},
               {"00", false}, {"10", true},    {"abc", false},  {"a", false},
               {"2147483647", true}, {"1.7976931348623157E308", true}};
  for (const auto& c : cases) EXPECT_EQ(parse_bool(c.text), c.value) << '"' << c.text << '"';
}

// The decision is made for the text as a whole: one invalid sequence makes every byte Latin-1, and
// each byte from 0x80 up then becomes two. 0xFC, for example, splits into 0xC3 with its top two
// bits and 0xBC with its low six.
TEST(ReceivedText, IsUtf8OrElseLatin1) {
  const struct {
    std::string raw;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},                   // valid UTF-8 stays
      {"\xe4\xb8\xad\xe5\x9b\xbd", "\xe4\xb8\xad\xe5\x9b\xbd"},  // CJK stays
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},              // astral stays
      {"Z\xfcrich", "Z\xc3\xbcrich"},                         // Latin-1 u-umlaut
      {"caf\xe9 \xa3", "caf\xc3\xa9 \xc2\xa3"},
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                       // overlong: not UTF-8
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},           // surrogate: not UTF-8
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // above U+10FFFF
      {"\xe4\xb8", "\xc3\xa4\xc2\xb8"},                       // cut short
  };
  for (const auto& c : cases) {
    // Old content shows that the call replaces the string rather than appending to it.
    std::string out = "old";
    assign_received_text(out, c.raw);
    EXPECT_EQ(out, c.text);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// Reading exactly to the end is no underrun; only the read after it is. That read returns the
// ordinary default, so a caller learns of a short message from underrun(), not from the value.
TEST(FieldReader, ReadsFieldsAndFlagsUnderrun) {
  const std::string payload = testing::payload_of({"1", "", "x", "2.5"});
  FieldReader r(payload);
  EXPECT_EQ(r.read_int(), 1);
  EXPECT_EQ(r.read_double_max(), UNSET_DOUBLE);
  EXPECT_EQ(r.read_string(), "x");
  EXPECT_EQ(r.read_double(), 2.5);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.underrun());
  EXPECT_EQ(r.read_int(), 0);
  EXPECT_TRUE(r.underrun());
  // The read past the end is not counted.
  EXPECT_EQ(r.fields_read(), 4u);

  // The length is given because the text contains NULs, and the literal is in pieces because "\01"
  // and "\042" would be read as octal escapes. Skipping two fields leads to a last field that ends
  // with the payload instead of a NUL.
  FieldReader unterminated(std::string_view("9\0" "1\0" "42", 6));
  unterminated.skip(2);
  EXPECT_EQ(unterminated.read_int(), 42);
  EXPECT_FALSE(unterminated.underrun());
}

TEST(FieldReader, FindsEveryFieldEndAndReadsItsText) {
  // Fields of every length around the eight-byte steps, with and without a last NUL, and a
  // byte above 0x7F at each place in some of them.
  for (std::size_t length = 0; length <= 25; ++length) {
    // The round where high_at equals length leaves the text pure ASCII, as the plain case beside
    // the spoiled ones.
    for (std::size_t high_at = 0; high_at <= length; ++high_at) {
      std::string text(length, 'x');
      for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
      std::string expected = text;
      if (high_at < length) {
        text[high_at] = '\xe9';  // Latin-1 e-acute
        expected = text.substr(0, high_at) + "\xc3\xa9" + text.substr(high_at + 1);
      }
      for (bool terminated : {true, false}) {
        // The text appears twice, the second time behind a dot and after other fields, so that its
        // start falls at different offsets from the eight-byte steps. Only this last field can
        // lack its NUL.
        std::string payload = testing::payload_of({"", text, "7"}) + "." + text;
        if (terminated) payload += '\0';
        FieldReader r(payload);
        std::string out = "what was there";
        r.read_string(out);
        EXPECT_EQ(out, "");
        // raw() gives the field just read as it arrived, with the single byte 0xE9 that
        // read_string turned into two.
        EXPECT_EQ(r.raw(), text);
        EXPECT_EQ(r.read_int(), 7);
        r.read_string(out);
        EXPECT_EQ(out, "." + expected) << length << ' ' << high_at;
        EXPECT_TRUE(r.at_end());
        EXPECT_FALSE(r.underrun());
        // The final NUL closes the last field and opens no empty one after it, so both forms of
        // the payload underrun here.
        EXPECT_EQ(r.read_string(), "");
        EXPECT_TRUE(r.underrun());

        // Into strings that already hold as many bytes as the field.
        FieldReader again(payload);
        // With a high byte the converted text is one byte longer than the field, so a target
        // already of the field's size must still grow, and no '#' may survive in it.
        std::string empty, same_size(length, '#'), dot_same_size(length + 1, '#');
        again.read_string(empty);
        again.read_string(same_size);
        again.skip();
        again.read_string(dot_same_size);
        EXPECT_EQ(empty, "");
        EXPECT_EQ(same_size, expected) << length << ' ' << high_at;
        EXPECT_EQ(dot_same_size, "." + expected) << length << ' ' << high_at;
      }
    }
  }
}

// Feeds `stream` to a splitter in reads of the given sizes (the last size repeats; 0 means
// the rest) and collects the payloads.
std::vector<std::string> split(const std::string& stream, const std::vector<std::size_t>& reads) {
  FrameSplitter s;
  std::vector<std::string> out;
  for (std::size_t pos = 0, i = 0; pos < stream.size(); ++i) {
    // The list of reads must not be empty, or the size minus one would wrap around.
    std::size_t n = reads[std::min(i, reads.size() - 1)];
    n = n == 0 ? stream.size() - pos : std::min(n, stream.size() - pos);
    s.feed(std::string_view(stream).substr(pos, n));
    pos += n;
    // The payload is only a view, so each one is copied out before the splitter is asked or fed
    // again.
    std::string_view payload;
    while (s.next(payload) == FrameSplitter::Result::kFrame) out.emplace_back(payload);
  }
  // Holds because the streams passed in end on a frame boundary; a partial last frame would remain
  // buffered.
  EXPECT_EQ(s.buffered(), 0u);
  return out;
}

TEST(FrameSplitter, HandlesSplitAndCoalescedReads) {
  const std::string a = frame_of({"2", "6", "1001", "0", "300"});
  const std::string b = frame_of({"9999", "x"});
  const std::string c = frame_of({"9", "1", "1"});
  const std::string stream = a + b + c;
  const std::vector<std::string> expected = {testing::payload_of({"2", "6", "1001", "0", "300"}),
                                             testing::payload_of({"9999", "x"}),
                                             testing::payload_of({"9", "1", "1"})};
  // The frames take 19, 11 and 10 bytes. The last plan reads 21 bytes first, which is all of the
  // first frame and half of the second one's length, then 5 at a time and 4 at the end.
  const std::vector<std::vector<std::size_t>> plans = {
      {0},                 // all three in one read
      {1},                 // one byte at a time
      {3},                 // header split across reads
      {a.size(), 0},       // first alone, then the other two together
      {a.size() + 2, 5},   // frame boundaries inside reads
  };
  for (const auto& plan : plans) EXPECT_EQ(split(stream, plan), expected);
}

// The length alone decides: one over the limit is refused from the header, before any of the body
// arrives, while the limit itself just waits for more.
TEST(FrameSplitter, RefusesFramesOverTheLimit) {
  const struct {
    std::uint32_t length;
    FrameSplitter::Result result;
  } cases[] = {{kMaxFrameLength, FrameSplitter::Result::kNeedMore},
               {kMaxFrameLength + 1, FrameSplitter::Result::kTooLong},
               {0xFFFFFFFFu, FrameSplitter::Result::kTooLong}};
  for (const auto& c : cases) {
    FrameSplitter s;
    char header[4];
    store_u32_be(header, c.length);
    s.feed(std::string_view(header, 4));
    std::string_view payload;
    EXPECT_EQ(s.next(payload), c.result) << c.length;
    if (c.result == FrameSplitter::Result::kTooLong) {
      EXPECT_EQ(s.bad_length(), c.length);
      // A valid frame cannot revive the splitter, because after a refused length there is no
      // knowing where the next frame begins.
      s.feed(frame_of({"9", "1", "1"}));
      EXPECT_EQ(s.next(payload), FrameSplitter::Result::kTooLong);  // stays refused
    }
  }
}

TEST(FrameSplitter, KeepsLargeFramesWhole) {
  const std::string big(200000, 'x');
  const std::string stream = frame_of({"46", big}) + frame_of({"62", "1"});
  // The stream is 200017 bytes long, so the large frame is gathered over 49 reads.
  EXPECT_EQ(split(stream, {4096}).size(), 2u);
  FrameSplitter s;
  s.feed(stream);
  std::string_view payload;
  ASSERT_EQ(s.next(payload), FrameSplitter::Result::kFrame);
  EXPECT_EQ(fields_of(payload)[1].size(), big.size());
  std::string_view empty_frame("\0\0\0\0", 4);
  // Fed while the second frame is still unread, so it has to queue behind it: the next call yields
  // the "62" frame and the one after that the empty one. A frame of length zero is a real frame,
  // not a request for more bytes.
  s.feed(empty_frame);
  ASSERT_EQ(s.next(payload), FrameSplitter::Result::kFrame);
  ASSERT_EQ(s.next(payload), FrameSplitter::Result::kFrame);
  EXPECT_TRUE(payload.empty());
}

TEST(Greeting, AnnouncesTheVersionRangeWithoutNul) {
  // 17 bytes: "API" and a NUL, a four-byte length of 9, then the nine characters of the range.
  // Unlike a field, the text has no NUL after it.
  EXPECT_EQ(client_greeting(100, 151), std::string("API\0\0\0\0\x09v100..151", 17));
  EXPECT_EQ(client_greeting(151, 151), std::string("API\0\0\0\0\x04v151", 12));
  // A single version stands for both ends of the range, and whatever follows a blank is ignored. A
  // missing "v", a missing number or a reversed range gives no result rather than a guess.
  const struct {
    const char* text;
    std::optional<std::pair<int, int>> range;
  } cases[] = {{"v100..151", std::pair{100, 151}},
               {"v157", std::pair{157, 157}},
               {"v100..193 +PACEAPI", std::pair{100, 193}},
               {"100..151", std::nullopt},
               {"v151..100", std::nullopt},
               {"v..151", std::nullopt},
               {"vabc", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_version_range(c.text), c.range) << c.text;
}

}  // namespace
}  // namespace tarnwick::broker
