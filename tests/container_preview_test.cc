/*
 * Checks format_f64 and preview_text. The format cases run as one parameterised suite, each test
 * named by its F64Case name. The preview tests build raw record bytes with le, f64 and rec and
 * compare the rendered text. In that text, fields are joined by commas and records by semicolons,
 * and an unreadable field shows as "?". At most three records are shown, and text over the length
 * limit falls back to the first record alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>

#include "container/internal/preview.h"
#include "tests/container_test_util.h"

namespace tarvel::testing {
namespace {

struct F64Case {
  const char* name;
  double v;
  std::string text;
};

// gtest prints a failing parameter through this; 17 significant digits tell any two doubles apart.
void PrintTo(const F64Case& c, std::ostream* os) {
  *os << c.name << " (" << std::setprecision(17) << c.v << ")";
}

class FormatF64Test : public ::testing::TestWithParam<F64Case> {};

TEST_P(FormatF64Test, ShortestDigitsInPlainNotation) {
  EXPECT_EQ(format_f64(GetParam().v), GetParam().text);
}

// 9007199254740993.0 has no exact double and rounds to 2^53 at compile time, so its text ends in
// 2; a NaN's sign is dropped.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatF64Test,
    ::testing::Values(
        F64Case{"Three", 3.0, "3"}, F64Case{"One", 1.0, "1"},
        F64Case{"TwoAndAHalf", 2.5, "2.5"}, F64Case{"OneTenth", 0.1, "0.1"},
        F64Case{"MinusOneAndAHalf", -1.5, "-1.5"}, F64Case{"Zero", 0.0, "0"},
        F64Case{"MinusZero", -0.0, "-0"},
        F64Case{"TenToThe21", 1e21, "1000000000000000000000"},
        F64Case{"TenToThe23", 1e23, "100000000000000000000000"},
        F64Case{"TenToTheMinus7", 1e-7, "0.0000001"},
        F64Case{"ThreeDecimals", 123.456, "123.456"}, F64Case{"ThreeTenths", 0.3, "0.3"},
        F64Case{"OneTenthPlusTwoTenths", 0.1 + 0.2, "0.30000000000000004"},
        F64Case{"SevenDigitInteger", 1234567.0, "1234567"},
        F64Case{"TwoToThe53PlusOne", 9007199254740993.0, "9007199254740992"},
        F64Case{"SmallestSubnormal", 5e-324, "0." + std::string(323, '0') + "5"},
        F64Case{"Largest", 1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        F64Case{"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        F64Case{"NegativeNaN", -std::numeric_limits<double>::quiet_NaN(), "NaN"},
        F64Case{"Infinity", INFINITY, "inf"}, F64Case{"MinusInfinity", -INFINITY, "-inf"}),
    [](const ::testing::TestParamInfo<F64Case>& param_info) {
      // The name becomes the test's suffix, so each must be unique and hold only letters, digits
      // or underscores.
      return std::string(param_info.param.name);
    });

// Little-endian bytes of "v", "width" of them.
std::string le(uint64_t v, size_t width) {
  std::string out;
  // Each step keeps the low byte of v shifted by 8*i, so bytes above width are dropped: le(65535,
  // 1) is "\xff".
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string f64(double v) {
  uint64_t bits;
  // Copies the double's bit pattern unchanged; 2.5 then becomes the bytes 00 00 00 00 00 00 04 40.
  std::memcpy(&bits, &v, 8);
  return le(bits, 8);
}

TEST(PreviewTest, EachFieldTypeRenders) {
  // Field g, a uuid at 23, covers the f64 bytes and rec(8, 8), hence its hex. h, i and the u8 at
  // 39, the record's end, each give "?".
  Schema schema = fixed_schema(
      39, {{"a", "u8", 0}, {"b", "u16", 1}, {"c", "u32", 3}, {"d", "u64", 7}, {"e", "i64", 15},
           {"f", "f64", 23}, {"g", "uuid", 23}, {"h", "U8", 0}, {"i", "u128", 0}, {"j", "u8", 39}});
  std::string r = le(255, 1) + le(65535, 2) + le(4294967295u, 4) + le(UINT64_MAX, 8) +
                  le(static_cast<uint64_t>(INT64_MIN), 8) + f64(2.5) + rec(8, 8);
  ASSERT_EQ(r.size(), 39u);
  EXPECT_EQ(preview_text(r, schema),
            "255,65535,4294967295,18446744073709551615,-9223372036854775808,2.5,"
            "00000000000004400809" "0a0b0c0d0e0f,?,?,?");
}

TEST(PreviewTest, UuidInStoredOrder) {
  Schema schema = fixed_schema(16, {{"id", "uuid", 0}});
  EXPECT_EQ(preview_text(rec(16), schema), "000102030405060708090a0b0c0d0e0f");
}

TEST(PreviewTest, FieldRunningPastTheRecordIsUnknown) {
  // A u32 three bytes before the end of a prefixed body of 10 bytes.
  Schema schema = prefixed_schema({{"a", "u8", 0}, {"b", "u32", 7}, {"c", "u16", 8}});
  std::string tail = std::string("\x0a\x00", 2) + rec(10, 1);
  // The body holds bytes 1 to 10. b needs body bytes 7 to 10 and runs past the end. c reads bytes
  // 9 and 10 as 0x0a09 = 2569.
  EXPECT_EQ(preview_text(tail, schema), "1,?,2569");
}

TEST(PreviewTest, AtMostThreeRecords) {
  Schema schema = fixed_schema(1, {{"a", "u8", 0}});
  EXPECT_EQ(preview_text(rec(5, 1), schema), "1;2;3");
  EXPECT_EQ(preview_text(rec(2, 1), schema), "1;2");
  EXPECT_EQ(preview_text("", schema), "");
  // Torn bytes are ignored; no fields give empty record texts.
  EXPECT_EQ(preview_text(rec(3), fixed_schema(2, {{"a", "u8", 0}})), "0");
  EXPECT_EQ(preview_text(rec(6), fixed_schema(2)), ";;");
  EXPECT_EQ(preview_text(rec(6), fixed_schema(0, {{"a", "u8", 0}})), "");
  // Prefixed: whole records only, the walk stopping at a torn one.
  Schema prefixed = prefixed_schema({{"a", "u8", 0}});
  auto one = [](char byte) { return std::string("\x01\x00", 2) + byte; };
  EXPECT_EQ(preview_text(one(5) + one(6) + one(7) + one(8) + one(9), prefixed), "5;6;7");
  // The third prefix claims 5 bytes with only 1 present, so that record is torn and left out.
  EXPECT_EQ(preview_text(one(5) + one(7) + std::string("\x05\x00\x01", 3), prefixed), "5;7");
  // An empty body leaves no byte for the u8.
  EXPECT_EQ(preview_text(std::string("\x00\x00", 2) + one(4), prefixed), "?;4");
}

TEST(PreviewTest, TextOverTheLimitIsReplacedByTheFirstRecord) {
  // A u8 and 169 fields of an unknown type: "255,?,...,?" is 341 bytes.
  std::vector<FieldSpec> fields{{"a", "u8", 0}};
  fields.resize(170, FieldSpec{"x", "bool", 0});
  Schema schema = fixed_schema(1, fields);
  std::string rest;
  for (int i = 0; i < 169; ++i) rest += ",?";
  const std::string at_limit = "255" + rest + ";255" + rest + ";55" + rest;
  ASSERT_EQ(at_limit.size(), 1024u);
  // The records 255, 255 and 55 make exactly 1024 bytes, which are kept whole.
  EXPECT_EQ(preview_text("\xff\xff\x37", schema), at_limit);
  // "254" and "253" are one byte longer than "255" and "55", giving 1025, so only the first
  // record's text remains.
  EXPECT_EQ(preview_text("\xff\xfe\xfd", schema), "255" + rest);
}

}  // namespace
}  // namespace tarvel::testing
