/*
 * Exercises the container's header layer from the bytes up. preamble_bytes builds the fixed
 * preamble by hand, so decode and encode are checked against an independent layout. Key rules,
 * value escaping, and the Headers list's set, render and parse are then driven through tables of
 * exact strings. Headers::read runs against real files through testing::FaultEnv, with capped
 * reads or failing calls, and each result must match what Headers::parse gives for the same zone
 * held whole, errors included. peek_headers is then checked on files in a ScratchDir, including
 * short files, oversized claims and missing files.
 */
#include "container/headers.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/fault_env.h"
#include "tests/result_assertions.h"
#include "tests/test_util.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// Layout built here: six magic bytes, one version byte, one flags byte, the header area as four
// little-endian bytes, then the reserved tail. With the default reserved that is 16 bytes.
std::string preamble_bytes(uint8_t version, uint8_t flags, uint32_t area,
                           std::string reserved = "\0\0\0\0"s) {
  std::string p = "TARVEL";
  p.push_back(static_cast<char>(version));
  p.push_back(static_cast<char>(flags));
  // Lowest byte first: 4096 (0x1000) becomes 00 10 00 00, the same bytes spelled out by hand in
  // OtherFailures.
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((area >> (8 * i)) & 0xFF));
  return p + reserved;
}

// ---- Preamble ----

TEST(PreambleDecode, AcceptsAnyFlagsAndReservedBytes) {
  // Both extremes of flags and reserved decode without error, so neither is validated; only
  // version, flags and area are read back.
  for (auto [flags, reserved] : {std::pair{uint8_t{0}, "\0\0\0\0"s},
                                 std::pair{uint8_t{0xFF}, "\xAA\xBB\xCC\xDD"s}}) {
    auto p = Preamble::decode(preamble_bytes(1, flags, 4096, reserved));
    TARVEL_ASSERT_OK(p);
    EXPECT_EQ(p->version, 1);
    EXPECT_EQ(p->flags, flags);
    EXPECT_EQ(p->header_area, 4096u);
  }
}

TEST(PreambleDecode, HeaderAreaCeilingIsInclusive) {
  // The ceiling itself decodes; one byte more is kMalformed, and the message gives both numbers.
  auto at = Preamble::decode(preamble_bytes(1, 1, MAX_HEADER_AREA));
  TARVEL_ASSERT_OK(at);
  EXPECT_EQ(at->header_area, 16777216u);
  auto over = Preamble::decode(preamble_bytes(1, 1, MAX_HEADER_AREA + 1));
  TARVEL_ASSERT_ERROR(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::kMalformed);
  EXPECT_EQ(over.error().to_string(),
            "header zone claims 16777217 bytes, the ceiling is 16777216");
}

// Every prefix of a good preamble, and prefixes with another version, fail
// by the first rule in the decoder's order that they break.
TEST(PreambleDecode, PrefixesFailInOrder) {
  const std::string good = preamble_bytes(1, 0, 4096);
  // n runs over every length from empty to the full 16 bytes. Lengths 12 to 16 all decode, so the
  // four reserved bytes may be absent.
  for (size_t n = 0; n <= 16; ++n) {
    auto p = Preamble::decode(std::string_view(good).substr(0, n));
    // Below 6 bytes the magic cannot match. From 6 to 11 the magic matches, but the 12 fixed bytes
    // through the area are not all there.
    const char* want = n < 6 ? "not a tarvel file: bad magic"
                       : n < 12 ? "preamble too short"
                                : nullptr;
    if (want == nullptr) {
      TARVEL_EXPECT_OK(p) << n;
      continue;
    }
    TARVEL_ASSERT_ERROR(p) << n;
    EXPECT_EQ(p.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(p.error().to_string(), want) << n;
  }
  // With version 2 the version error already wins at 7 bytes, where a version-1 prefix is "too
  // short": the version is checked as soon as its byte exists, before the length.
  const std::string v2 = preamble_bytes(2, 0, 4096);
  for (size_t n : {7u, 11u, 16u}) {
    auto p = Preamble::decode(std::string_view(v2).substr(0, n));
    TARVEL_ASSERT_ERROR(p);
    EXPECT_EQ(p.error().to_string(), "unsupported tarvel version 2") << n;
  }
}

// The magic is compared byte-exact, so a lowercase or one-letter-off magic fails. Versions 0 and
// 255 are both unsupported. A zero area is rejected with its own message, apart from an area over
// the ceiling.
TEST(PreambleDecode, OtherFailures) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"TARVEX\1\0\0\x10\0\0\0\0\0\0"s, "not a tarvel file: bad magic"},
      {"tarvel\1\0\0\x10\0\0\0\0\0\0"s, "not a tarvel file: bad magic"},
      {preamble_bytes(0, 0, 4096), "unsupported tarvel version 0"},
      {preamble_bytes(255, 0, 4096), "unsupported tarvel version 255"},
      {preamble_bytes(1, 0, 0), "header zone size is zero"},
      {preamble_bytes(1, 0, 0xFFFFFFFF), "header zone claims 4294967295 bytes, the ceiling is 16777216"},
  };
  for (const Case& c : cases) {
    auto p = Preamble::decode(c.bytes);
    TARVEL_ASSERT_ERROR(p) << c.message;
    EXPECT_EQ(p.error().to_string(), c.message);
  }
}

TEST(PreambleEncode, RoundTrips) {
  // 70000 does not fit in 16 bits, so the round trip exercises the upper area bytes;
  // FLAG_COMPRESSED must encode as flags byte 1 for the first comparison to hold.
  Preamble p{1, FLAG_COMPRESSED, 70000};
  EXPECT_EQ(p.encode(), preamble_bytes(1, 1, 70000));
  auto back = Preamble::decode(p.encode());
  TARVEL_ASSERT_OK(back);
  EXPECT_EQ(*back, p);
}

// ---- Keys and escaping ----

TEST(KeyIsValid, AcceptAndReject) {
  // Accepted keys mix lowercase letters, digits and underscores; one leading underscore, trailing
  // underscores and doubled inner ones are allowed.
  for (const char* k : {"a", "0", "_a", "a_", "a__b", "_0_", "_schema_fields", "z9"}) {
    EXPECT_TRUE(key_is_valid(k)) << k;
  }
  // Rejected: empty, a lone underscore, a doubled leading underscore, any uppercase, punctuation,
  // a space at either end, and non-ASCII bytes.
  for (const char* k : {"", "_", "__a", "A", "aB", "a-b", "a.b", "\xC3\xA9", " a", "a ", "a:b", "_A"}) {
    EXPECT_FALSE(key_is_valid(k)) << k;
  }
}

TEST(Escaping, EscapeAndUnescape) {
  struct Case {
    std::string raw;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\\b", "a\\\\b"},
      {"\\n", "\\\\n"},
      {"\r\t\0:;"s, "\r\t\0:;"s},
  };
  // Each pair must hold both ways. Only newline and backslash gain a backslash, so CR, tab, NUL,
  // colon and semicolon are stored unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(escape_value(c.raw), c.stored);
    EXPECT_EQ(unescape_value(c.stored), c.raw);
  }
  // Stored forms that escape_value never writes.
  EXPECT_EQ(unescape_value("a\\tb"), "atb");
  // A backslash before any other byte yields that byte, and a trailing lone backslash is dropped.
  // "\\\\\\" is an escaped backslash followed by a dangling one, giving a single backslash.
  EXPECT_EQ(unescape_value("end\\"), "end");
  EXPECT_EQ(unescape_value("\\"), "");
  EXPECT_EQ(unescape_value("\\\\\\"), "\\");
}

// ---- Headers ----

TEST(Headers, SetReplacesInPlaceAndSetUserGuardsSystemKeys) {
  Headers h;
  TARVEL_ASSERT_OK(h.set("a", "1"));
  TARVEL_ASSERT_OK(h.set("b", "2"));
  // Setting an existing key overwrites its value at its original position: "a" stays first with
  // "3", and the count stays 2.
  TARVEL_ASSERT_OK(h.set("a", "3"));
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (Headers::Entry{"a", "3"}));
  EXPECT_EQ(h.get("c"), nullptr);

  // set checks key validity and reports kUsage, quoting the key.
  auto bad = h.set("Bad Key", "x");
  TARVEL_ASSERT_ERROR(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kUsage);
  EXPECT_EQ(bad.error().to_string(), "invalid header key \"Bad Key\"");

  auto sys = h.set_user("_records", "9");
  TARVEL_ASSERT_ERROR(sys);
  EXPECT_EQ(sys.error().kind(), ErrorKind::kUsage);
  EXPECT_EQ(sys.error().to_string(), "user header key \"_records\" may not start with '_'");
  // An empty key fails the general key check before the underscore rule, so its message is the
  // plain invalid-key one.
  auto empty = h.set_user("", "9");
  TARVEL_ASSERT_ERROR(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid header key \"\"");
  // None of the rejected calls added an entry.
  EXPECT_EQ(h.entries().size(), 2u);

  // set may write keys starting with '_', which set_user refuses; set_user accepts ordinary keys.
  TARVEL_EXPECT_OK(h.set("_records", "9"));
  TARVEL_EXPECT_OK(h.set_user("site", "x"));
  EXPECT_EQ(h.entries().size(), 4u);
}

TEST(HeadersRender, ExactFitPaddingAndZoneFull) {
  Headers h;
  TARVEL_ASSERT_OK(h.set("a", "1"));
  // "a:1\n" plus the empty terminator line is 5 bytes, so an area of 5 fits with no padding.
  auto exact = h.render(5);
  TARVEL_ASSERT_OK(exact);
  EXPECT_EQ(*exact, "a:1\n\n");
  auto padded = h.render(8);
  TARVEL_ASSERT_OK(padded);
  EXPECT_EQ(*padded, "a:1\n\n\0\0\0"s);
  // One byte short gives kZoneFull carrying need 5 and have 4, not a truncated zone.
  auto full = h.render(4);
  TARVEL_ASSERT_ERROR(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::kZoneFull);
  EXPECT_EQ(full.error().need(), 5u);
  EXPECT_EQ(full.error().have(), 4u);
  EXPECT_EQ(full.error().to_string(), "headers need 5 bytes, the zone holds 4");

  // With no entries the zone is just the terminator newline, followed by NUL padding.
  EXPECT_EQ(*Headers().render(3), "\n\0\0"s);
}

TEST(HeadersRender, RoundTripsValuesThatNeedEscaping) {
  Headers h;
  TARVEL_ASSERT_OK(h.set("_schema", "two\nlines \\ and: colons\r"));
  TARVEL_ASSERT_OK(h.set("empty", ""));
  TARVEL_ASSERT_OK(h.set("utf8", "\xC3\xA9\xE2\x82\xAC"));
  auto zone = h.render(4096);
  TARVEL_ASSERT_OK(zone);
  ASSERT_EQ(zone->size(), 4096u);
  auto back = Headers::parse(*zone);
  TARVEL_ASSERT_OK(back);
  EXPECT_EQ(*back, h);
}

// A buffer kept across renders holds the last zone; a new render must
// replace every byte of it, escapes and padding alike.
TEST(HeadersRender, IntoAKeptBufferGivesTheSameZone) {
  std::string kept(64, 'x');
  // The values include lone backslashes and newlines and runs of them, so the escaped text is
  // longer than the raw value and shifts everything after it in the buffer.
  for (std::string value : {"plain"s, ""s, "\n"s, "\\"s, "a\n\\b\\\n"s, "\\\\n\n\n"s}) {
    SCOPED_TRACE(escape_value(value));
    Headers h;
    TARVEL_ASSERT_OK(h.set("k", value));
    TARVEL_ASSERT_OK(h.render_into(32, &kept));
    std::string want = "k:" + escape_value(value) + "\n\n";
    // The expected zone is the line, the terminator, then NUL padding to 32. kept starts at 64 'x'
    // bytes and must equal this 32-byte string, so the bytes beyond 32 have to go as well.
    want.resize(32, '\0');
    EXPECT_EQ(kept, want);
    EXPECT_EQ(*h.render(32), want);
  }
  Headers h;
  TARVEL_ASSERT_OK(h.set("k", std::string(40, 'v')));
  // "k:" is 2 bytes, plus 40 value bytes, a newline and the terminator newline: 44, over the
  // 32-byte zone.
  EXPECT_EQ(h.render_into(32, &kept).error().to_string(), "headers need 44 bytes, the zone holds 32");
}

TEST(HeadersParse, Successes) {
  struct Case {
    std::string zone;
    std::vector<Headers::Entry> entries;
  } cases[] = {
      {std::string(64, '\0'), {}},
      {"\na:1\n"s, {}},
      {""s, {}},
      {"a:1\n"s, {{"a", "1"}}},  // fills the zone exactly, no empty line
      {"a:1\n\0\0"s, {{"a", "1"}}},
      {"a:1\nb:x:y\n\nnot a header"s, {{"a", "1"}, {"b", "x:y"}}},
      {"a:1\na:2\n\n"s, {{"a", "1"}, {"a", "2"}}},
      {"a: 1 \r\n\n"s, {{"a", " 1 \r"}}},
      {"a:end\\\nb:\\t\n\n"s, {{"a", "end"}, {"b", "t"}}},
      {"a:1\n\0junk without colon"s, {{"a", "1"}}},
  };
  // These rows show parse's rules. A zone may end right after a full line with no terminator. An
  // empty line, or a line starting with NUL, ends the headers and everything after it is ignored.
  // The first colon splits key from value, duplicates are kept in order, values keep spaces and
  // CR, and values are unescaped.
  for (const Case& c : cases) {
    auto h = Headers::parse(c.zone);
    TARVEL_ASSERT_OK(h) << ::testing::PrintToString(c.zone);
    EXPECT_EQ(h->entries(), c.entries) << ::testing::PrintToString(c.zone);
  }
}

TEST(HeadersParse, DuplicateKeysGetAndSetTakeTheFirst) {
  // Both duplicates survive parsing. get returns the first, and set overwrites only the first,
  // leaving the second as "2".
  auto h = Headers::parse("k:1\nk:2\n\n");
  TARVEL_ASSERT_OK(h);
  EXPECT_EQ(*h->get("k"), "1");
  TARVEL_ASSERT_OK(h->set("k", "3"));
  EXPECT_EQ(h->entries()[0].value, "3");
  EXPECT_EQ(h->entries()[1].value, "2");
}

TEST(HeadersParse, Failures) {
  struct Case {
    std::string zone;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"a:1"s, ErrorKind::kMalformed, "header zone has no empty-line terminator"},
      {"a:1\nb:2"s, ErrorKind::kMalformed, "header zone has no empty-line terminator"},
      {"a:1\0\0"s, ErrorKind::kMalformed, "header zone has no empty-line terminator"},
      {"a:1\nno colon\t\"here\"\n\n"s, ErrorKind::kMalformed,
       "header line without ':': \"no colon\\t\\\"here\\\"\""},
      {"Key:1\n\n"s, ErrorKind::kUsage, "invalid header key \"Key\""},
      {" a:1\n\n"s, ErrorKind::kUsage, "invalid header key \" a\""},
      {":1\n\n"s, ErrorKind::kUsage, "invalid header key \"\""},
      {"a:1\n\n\0\0\xFF\0"s, ErrorKind::kMalformed,
       "header zone is not UTF-8: invalid utf-8 sequence of 1 bytes from index 7"},
      {"a:\xE2\x82x\n\n"s, ErrorKind::kMalformed,
       "header zone is not UTF-8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"a:1\n\n\0\xE2\x82"s, ErrorKind::kMalformed,
       "header zone is not UTF-8: incomplete utf-8 byte sequence from index 6"},
  };
  // A NUL inside a line does not end it, so "a:1\0\0" has no terminator. Bad keys are kUsage,
  // while structure and UTF-8 errors are kMalformed. UTF-8 is checked over the padding too, with
  // indexes from the zone start: \xFF after "a:1\n\n\0\0" is at index 7.
  for (const Case& c : cases) {
    auto h = Headers::parse(c.zone);
    TARVEL_ASSERT_ERROR(h) << c.message;
    EXPECT_EQ(h.error().kind(), c.kind) << c.message;
    EXPECT_EQ(h.error().to_string(), c.message);
  }
}

// ---- Reading a zone from a file ----

constexpr size_t kPiece = ZONE_READ_PIECE;

// "text" padded with NUL bytes to "area" bytes.
std::string padded(std::string text, size_t area) {
  text.resize(area, '\0');
  return text;
}

// "bytes" put at "at" in "zone".
std::string with_at(std::string zone, size_t at, const std::string& bytes) {
  // The replacement count equals bytes.size(), so bytes inside the zone are overwritten without
  // changing its length.
  zone.replace(at, bytes.size(), bytes);
  return zone;
}

struct ZoneCase {
  const char* name;
  std::string zone;
};

// gtest names each parameter by its case name in output.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class HeadersReadTest : public ::testing::TestWithParam<ZoneCase> {
 protected:
  testing::ScratchDir dir_;
};

// Headers::read of a zone, a piece at a time, gives what Headers::parse
// gives for the whole zone, errors alike, and the zone's text as zone_text
// finds it, however short the reads; the view check's hash of the text read
// again is the same.
TEST_P(HeadersReadTest, ReadsAsParseReadsTheWholeZone) {
  const std::string& zone = GetParam().zone;
  const std::string path = dir_.file("zone");
  testing::write_file(path, std::string(PREAMBLE_LEN, 'p') + zone);
  const auto want = Headers::parse(zone);
  // Each zone is read twice, once under each cap given to set_max_read, so the piecewise reader
  // must give one result however the file's reads are split.
  for (size_t max_read : {size_t{0}, size_t{4093}}) {
    SCOPED_TRACE("reads of at most " + std::to_string(max_read) + " bytes");
    testing::FaultEnv env;
    env.set_max_read(max_read);
    auto file = env.open(path, OpenMode::kRead);
    TARVEL_ASSERT_OK(file);
    TARVEL_ASSERT_OK((*file)->seek(PREAMBLE_LEN));
    // Starts from non-zero values, so a read that left text untouched would not match zone_text's
    // result.
    ZoneText text{1, 1};
    // After the seek the position is PREAMBLE_LEN, and the zone's own length is passed as the
    // area, so read sees exactly the zone bytes.
    auto got = Headers::read(**file, static_cast<uint32_t>(zone.size()), &text);
    if (!want) {
      TARVEL_ASSERT_ERROR(got);
      EXPECT_EQ(got.error().kind(), want.error().kind());
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
      continue;
    }
    TARVEL_ASSERT_OK(got);
    EXPECT_EQ(got->entries(), want->entries());
    const ZoneText expected = zone_text(zone);
    EXPECT_EQ(text.len, expected.len);
    EXPECT_EQ(text.hash, expected.hash);
    std::string buffer;
    // hash_zone_text reads text.len bytes from the open file and must reproduce the hash zone_text
    // computed from memory.
    auto again = hash_zone_text(**file, text.len, &buffer);
    TARVEL_ASSERT_OK(again);
    EXPECT_EQ(*again, expected.hash);
  }
}

// 300 << 10 is 307200 bytes, so one value spans several pieces.
const std::string kLong(300 << 10, '7');

// Offsets are placed against kPiece. In EmptyLineAcrossPieces, "a:" plus kPiece-3 bytes puts the
// first newline at kPiece-1, the last byte of a piece, and the second at kPiece.
// SequenceAcrossPiecesInText splits its two-byte sequence at the same point. In
// BadSequenceAcrossPieces, \xE2\x82 sits at kPiece-2 and the bad 'x' falls at kPiece.
// BadKeyAndBadPadding expects the UTF-8 error at kPiece+9 rather than the bad key "A".
INSTANTIATE_TEST_SUITE_P(
    Headers, HeadersReadTest,
    ::testing::Values(
        ZoneCase{"Small", padded("a:1\nb:x:y\n\n", 40)},
        ZoneCase{"NoTerminator", "a:1"},
        ZoneCase{"FillsTheZone", "a:1\n"},
        ZoneCase{"FirstLineEmpty", padded("\nnot a header", 2 * kPiece)},
        ZoneCase{"NulLineEnds", padded("a:1\n\0" + std::string(2 * kPiece, 'j'), 3 * kPiece)},
        // The longest value takes over the buffer the text was read into,
        // unless it holds escapes.
        ZoneCase{"LongValue", padded("a:1\n_frames:" + kLong + "\nb:2\n\n", 3 * kPiece + 100)},
        ZoneCase{"LongValueWithEscapes",
                 padded("_frames:" + kLong + "\\n\\\\" + kLong + "\nb:2\n\n", 5 * kPiece)},
        ZoneCase{"TwoLongValues", padded("x:" + kLong + "\ny:" + kLong + "\n\n", 3 * kPiece)},
        ZoneCase{"LongTextWithoutEnd", "a:" + kLong},
        // The empty line across two pieces, and at the end of one.
        ZoneCase{"EmptyLineAcrossPieces",
                 padded("a:" + std::string(kPiece - 3, 'x') + "\n\n", 2 * kPiece)},
        ZoneCase{"EmptyLineEndsAPiece",
                 padded("a:" + std::string(kPiece - 4, 'x') + "\n\n", 2 * kPiece)},
        // UTF-8 sequences across pieces, in the text and in the padding.
        ZoneCase{"SequenceAcrossPiecesInText",
                 padded("a:" + std::string(kPiece - 3, 'x') + "\xC3\xA9\n\n", 2 * kPiece)},
        ZoneCase{"SequenceAcrossPiecesInPadding",
                 with_at(padded("a:1\n\n", 3 * kPiece), 2 * kPiece - 2, "\xF0\x9F\x98\x80")},
        ZoneCase{"BadSequenceAcrossPieces",
                 with_at(padded("a:1\n\n", 2 * kPiece), kPiece - 2, "\xE2\x82x")},
        ZoneCase{"BadByteInPadding", with_at(padded("a:1\n\n", 3 * kPiece), 2 * kPiece + 5, "\xFF")},
        ZoneCase{"IncompleteAtTheEnd", padded("a:1\n\n", 2 * kPiece - 2) + "\xF0\x9F"},
        // A UTF-8 error anywhere in the zone comes before a bad line.
        ZoneCase{"BadKeyAndBadPadding", with_at(padded("A:1\n\n", 2 * kPiece), kPiece + 9, "\x80")},
        ZoneCase{"BadLineInALaterPiece",
                 padded("a:" + kLong + "\nno colon\n\n", 2 * kPiece)}),
    [](const ::testing::TestParamInfo<ZoneCase>& param) { return std::string(param.param.name); });

// A failed read of the zone is the error, though the bytes before it are
// not UTF-8: as for a zone read whole.
TEST(HeadersRead, AFailedReadComesBeforeABadByte) {
  testing::ScratchDir dir;
  const std::string path = dir.file("zone");
  // No preamble precedes this zone and no seek is made, so the read starts at the file's
  // beginning. The bad byte sits in the padding at index 7.
  const std::string zone = with_at(padded("a:1\n\n", 3 * kPiece), 7, "\xFF");
  testing::write_file(path, zone);
  // Failing the first, second or third read in turn must each surface the I/O error, not the UTF-8
  // one.
  for (uint64_t n : {1u, 2u, 3u}) {
    testing::FaultEnv env;
    auto file = env.open(path, OpenMode::kRead);
    TARVEL_ASSERT_OK(file);
    env.fail_nth(testing::FaultEnv::kRead, n, EIO);
    ZoneText text;
    auto got = Headers::read(**file, static_cast<uint32_t>(zone.size()), &text);
    TARVEL_ASSERT_ERROR(got);
    EXPECT_EQ(got.error().to_string(), "Input/output error (os error 5)") << n;
  }
}

// ---- peek_headers ----

class PeekHeadersTest : public ::testing::Test {
 protected:
  // Every call writes the same c.tarvel path, replacing the previous case's file.
  std::string write(const std::string& bytes) {
    std::string path = dir_.file("c.tarvel");
    testing::write_file(path, bytes);
    return path;
  }
  testing::ScratchDir dir_;
};

TEST_F(PeekHeadersTest, ReadsPreambleAndZoneOnly) {
  Headers h;
  TARVEL_ASSERT_OK(h.set("_schema", "ticks"));
  TARVEL_ASSERT_OK(h.set("site", "north"));
  // Whatever follows the zone is not looked at.
  std::string path = write(preamble_bytes(1, 1, 64) + *h.render(64) + "\xFF\xFF data");
  // peek_headers gives the decoded preamble and the parsed headers as a pair.
  auto got = peek_headers(path);
  TARVEL_ASSERT_OK(got);
  EXPECT_EQ(got->first, (Preamble{1, 1, 64}));
  EXPECT_EQ(got->second, h);
}

TEST_F(PeekHeadersTest, Failures) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"TARVEL\1\0"s, "failed to fill whole buffer"},
      {""s, "failed to fill whole buffer"},
      {preamble_bytes(1, 1, 4096), "header zone claims 4096 bytes but the file is 16 bytes"},
      {preamble_bytes(1, 1, 8) + "a:1\n"s, "header zone claims 8 bytes but the file is 20 bytes"},
      {preamble_bytes(3, 1, 8) + "a:1\n\n\0\0\0"s, "unsupported tarvel version 3"},
      {preamble_bytes(1, 1, 8) + "A:1\n\n\0\0\0"s, "invalid header key \"A\""},
  };
  // Traces of the checks: 8 bytes cannot fill the 16-byte preamble. A claim of 4096 bytes in a
  // 16-byte file, or of 8 bytes in a 20-byte file that needs 24, fails on size. Version 3 is
  // rejected even with a complete zone, and a bad key comes from parsing the zone.
  for (const Case& c : cases) {
    auto got = peek_headers(write(c.bytes));
    TARVEL_ASSERT_ERROR(got) << c.message;
    EXPECT_EQ(got.error().to_string(), c.message);
  }
}

TEST_F(PeekHeadersTest, OpenFailureCarriesThePath) {
  std::string path = dir_.file("missing.tarvel");
  auto got = peek_headers(path);
  TARVEL_ASSERT_ERROR(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(got.error().path(), path);
  // Open failures are kIo and carry the path, which also prefixes the message.
  EXPECT_EQ(got.error().to_string(), path + ": No such file or directory (os error 2)");
}

TEST_F(PeekHeadersTest, ShortReadCarriesNoPath) {
  // Six bytes pass the magic but cannot fill the preamble; this short read is kIo with no path
  // attached, unlike an open failure.
  auto got = peek_headers(write("TARVEL"));
  TARVEL_ASSERT_ERROR(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kIo);
  EXPECT_FALSE(got.error().path().has_value());
}

}  // namespace
}  // namespace tarvel
