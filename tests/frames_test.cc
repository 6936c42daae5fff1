/*
 * Tests the text form of frame lists: rendering, parsing into Frame values of id, offset, length
 * and hash, and the checks built on parsed lists. Fixed cases pin down accepted and rejected
 * spellings and their exact messages. A parameterized suite reads each entry alone and again
 * followed by eight filler entries, so both reading paths described below meet the same inputs. A
 * seeded random test compares parse_frames with reference_parse, a plain rewrite of the grammar,
 * and checks that the furthest end parse_frames reports gives check_frames_fit the same verdict as
 * checking each frame. The last tests cover check_frames_fit and tail_start directly.
 */
#include "container/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "container/internal/text.h"
#include "tests/result_assertions.h"

namespace tarvel {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

// A hash is written as 16 lowercase hex digits with leading zeros and left out entirely when zero
// ("8,4096,12"); entries are joined by ';' with none at the end.
TEST(RenderFrames, HashPresentAndAbsent) {
  EXPECT_EQ(render_frames({}), "");
  EXPECT_EQ(render_frames({{7, 0, 4096, 255}, {8, 4096, 12, 0}}),
            "7,0,4096,00000000000000ff;8,4096,12");
  EXPECT_EQ(render_frames({{kMax, kMax, kMax, kMax}}),
            "18446744073709551615,18446744073709551615,18446744073709551615,ffffffffffffffff");
}

// Empty entries are skipped, an empty hash field reads as 0, each field may carry one leading '+',
// hex digits may be of either case, and leading zeros are allowed beyond 16 hex or 20 decimal
// digits.
TEST(ParseFrames, Accepts) {
  struct Case {
    const char* text;
    std::vector<Frame> frames;
  } cases[] = {
      {"", {}},
      {";", {}},
      {";;", {}},
      {";;1,0,5;;", {{1, 0, 5, 0}}},
      {"1,0,5,", {{1, 0, 5, 0}}},
      {"1,0,5,0", {{1, 0, 5, 0}}},
      {"+1,+0,+5,+FF", {{1, 0, 5, 255}}},
      {"1,0,5,000000000000000000ff", {{1, 0, 5, 255}}},
      {"1,0,5,aBcDeF0123456789", {{1, 0, 5, 0xabcdef0123456789ULL}}},
      {"007,0,5", {{7, 0, 5, 0}}},
      {"18446744073709551615,0,0,ffffffffffffffff", {{kMax, 0, 0, kMax}}},
      // Out of order, overlapping and repeated ids are taken as they stand.
      {"2,100,10;2,0,200;1,50,0", {{2, 100, 10, 0}, {2, 0, 200, 0}, {1, 50, 0, 0}}},
  };
  for (const Case& c : cases) {
    auto f = parse_frames(c.text);
    TARVEL_ASSERT_OK(f) << c.text;
    EXPECT_EQ(*f, c.frames) << c.text;
  }
}

// Every failure is kMalformed and quotes the whole entry that failed, followed by the integer
// error text.
TEST(ParseFrames, Rejects) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1,0", "bad frame \"1,0\": cannot parse integer from empty string"},
      {"1", "bad frame \"1\": cannot parse integer from empty string"},
      {",0,5", "bad frame \",0,5\": cannot parse integer from empty string"},
      {"1,0,,ff", "bad frame \"1,0,,ff\": cannot parse integer from empty string"},
      {"1, 0,5", "bad frame \"1, 0,5\": invalid digit found in string"},
      {"1,0,5,1,2", "bad frame \"1,0,5,1,2\": invalid digit found in string"},
      {"1,-0,5", "bad frame \"1,-0,5\": invalid digit found in string"},
      {"+,0,5", "bad frame \"+,0,5\": invalid digit found in string"},
      {"1+,0,5", "bad frame \"1+,0,5\": invalid digit found in string"},
      {"++1,0,5", "bad frame \"++1,0,5\": invalid digit found in string"},
      {"0x1,0,5", "bad frame \"0x1,0,5\": invalid digit found in string"},
      {"1,0,5,0xff", "bad frame \"1,0,5,0xff\": invalid digit found in string"},
      {"1,0,5,+", "bad frame \"1,0,5,+\": invalid digit found in string"},
      {"1,0,ff", "bad frame \"1,0,ff\": invalid digit found in string"},
      {"18446744073709551616,0,0", "bad frame \"18446744073709551616,0,0\": number too large to fit in target type"},
      {"1,0,5,10000000000000000", "bad frame \"1,0,5,10000000000000000\": number too large to fit in target type"},
      // The first entry that fails is named; earlier ones do not survive.
      {"1,0,5;2,5,x;3,y,1", "bad frame \"2,5,x\": invalid digit found in string"},
      // Fields are read in order: the id's fault is reported, not the len's.
      {"x,0,", "bad frame \"x,0,\": invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto f = parse_frames(c.text);
    TARVEL_ASSERT_ERROR(f) << c.text;
    EXPECT_EQ(f.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(f.error().to_string(), c.message);
  }
}

// Entries in writers' form are read a block at a time where enough of the
// list follows them, and every other entry the way every entry is read near
// the end of a list. Each case is read both ways: alone, and as the first
// entry of a long list. "message" is nullptr where it reads as "frame".
struct EntryCase {
  const char* name;
  std::string entry;
  Frame frame;
  // nullptr means the entry must parse to frame; otherwise the exact expected error text.
  const char* message;
};

// Makes gtest print the case name in failure output instead of dumping the struct's bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryReadTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryReadTest, AloneAndAheadOfALongList) {
  const EntryCase& c = GetParam();
  std::string filler;
  // Eight copies of a full-width entry, so the text with filler must parse to 9 frames.
  for (int i = 0; i < 8; ++i) filler += ";7,70,700,00000000000000ab";
  for (const std::string& text : {c.entry, c.entry + filler}) {
    SCOPED_TRACE(text.size() > c.entry.size() ? "ahead of a long list" : "alone");
    auto frames = parse_frames(text);
    if (c.message != nullptr) {
      TARVEL_ASSERT_ERROR(frames);
      EXPECT_EQ(frames.error().kind(), ErrorKind::kMalformed);
      EXPECT_EQ(frames.error().to_string(), c.message);
      continue;
    }
    TARVEL_ASSERT_OK(frames);
    // The entry under test is always the first frame, with or without filler.
    ASSERT_EQ(frames->size(), text.size() > c.entry.size() ? 9u : 1u);
    EXPECT_EQ(frames->front(), c.frame);
  }
}

// The largest 19-digit decimal, and the 20 digits of the largest u64.
const std::string k19 = "9999999999999999999";
const std::string k20 = "18446744073709551615";

// The case names become the test names, so each name must stay a valid identifier and unique.
INSTANTIATE_TEST_SUITE_P(
    ParseFrames, EntryReadTest,
    ::testing::Values(
        EntryCase{"Short", "1,2,3", {1, 2, 3, 0}, nullptr},
        EntryCase{"EmptyHash", "1,2,3,", {1, 2, 3, 0}, nullptr},
        // Decimal numbers are turned eight digits at a time.
        EntryCase{"Digits8And9And16",
                  "12345678,123456789,1234567890123456",
                  {12345678, 123456789, 1234567890123456, 0},
                  nullptr},
        EntryCase{"Digits17And19",
                  "12345678901234567," + k19 + ",0",
                  {12345678901234567, 9999999999999999999u, 0, 0},
                  nullptr},
        EntryCase{"Digits19Each", k19 + "," + k19 + "," + k19,
                  {9999999999999999999u, 9999999999999999999u, 9999999999999999999u, 0},
                  nullptr},
        EntryCase{"U64Max", k20 + ",0,1", {kMax, 0, 1, 0}, nullptr},
        EntryCase{"U64MaxPlusOne", "18446744073709551616,0,1", {},
                  "bad frame \"18446744073709551616,0,1\": number too large to fit in target type"},
        EntryCase{"TwentyDigitsWithLeadingZeros", "00000000000000000001,0,1", {1, 0, 1, 0}, nullptr},
        EntryCase{"Hash16", "1,2,3,0123456789abcdef", {1, 2, 3, 0x0123456789abcdefULL}, nullptr},
        EntryCase{"Hash16Upper", "1,2,3,FEDCBA9876543210", {1, 2, 3, 0xfedcba9876543210ULL}, nullptr},
        EntryCase{"Hash16Zero", "1,2,3,0000000000000000", {1, 2, 3, 0}, nullptr},
        EntryCase{"Hash15", "1,2,3,fffffffffffffff", {1, 2, 3, 0x0fffffffffffffffULL}, nullptr},
        EntryCase{"Hash17LeadingZero", "1,2,3,0ffffffffffffffff", {1, 2, 3, kMax}, nullptr},
        EntryCase{"Hash17", "1,2,3,10000000000000000", {},
                  "bad frame \"1,2,3,10000000000000000\": number too large to fit in target type"},
        // The bytes on either side of the digits and of a-f, A-F.
        EntryCase{"HashWithG", "1,2,3,0123456789abcdeg", {},
                  "bad frame \"1,2,3,0123456789abcdeg\": invalid digit found in string"},
        EntryCase{"HashWithBacktick", "1,2,3,`123456789abcdef", {},
                  "bad frame \"1,2,3,`123456789abcdef\": invalid digit found in string"},
        EntryCase{"HashWithAt", "1,2,3,0123456789@bcdef", {},
                  "bad frame \"1,2,3,0123456789@bcdef\": invalid digit found in string"},
        EntryCase{"HashWithColon", "1,2,3,0123456789:bcdef", {},
                  "bad frame \"1,2,3,0123456789:bcdef\": invalid digit found in string"},
        EntryCase{"IdWithSlash", "1/,2,3", {}, "bad frame \"1/,2,3\": invalid digit found in string"},
        EntryCase{"IdWithColon", "1:,2,3", {}, "bad frame \"1:,2,3\": invalid digit found in string"},
        EntryCase{"HighByte", "1,2\xFF,3", {},
                  "bad frame \"1,2\xEF\xBF\xBD,3\": invalid digit found in string"},
        EntryCase{"NulInLength", std::string("1,2,3\0", 6), {},
                  "bad frame \"1,2,3\\0\": invalid digit found in string"},
        EntryCase{"Sign", "+1,2,3", {1, 2, 3, 0}, nullptr},
        EntryCase{"SignedHash", "1,2,3,+f", {1, 2, 3, 15}, nullptr},
        EntryCase{"EmptyId", ",2,3", {}, "bad frame \",2,3\": cannot parse integer from empty string"},
        EntryCase{"EmptyOffset", "1,,3", {}, "bad frame \"1,,3\": cannot parse integer from empty string"},
        EntryCase{"EmptyLength", "1,2,", {}, "bad frame \"1,2,\": cannot parse integer from empty string"},
        EntryCase{"TwoFields", "1,2", {}, "bad frame \"1,2\": cannot parse integer from empty string"},
        EntryCase{"FiveFields", "1,2,3,4,5", {}, "bad frame \"1,2,3,4,5\": invalid digit found in string"},
        // No separator, or only one, within the first 48 bytes.
        EntryCase{"NoSeparatorInReach", std::string(60, '1') + ",2,3", {},
                  "bad frame \"111111111111111111111111111111111111111111111111111111111111,2,3\": "
                  "number too large to fit in target type"},
        EntryCase{"OneSeparatorInReach", "1," + std::string(50, '0') + "2,3",
                  {1, 2, 3, 0}, nullptr},
        // Numbers that end past the first 48 bytes, and an entry past 64.
        EntryCase{"LongNumbers", k19 + "," + k19 + "," + k19 + ",ffffffffffffffff",
                  {9999999999999999999u, 9999999999999999999u, 9999999999999999999u, kMax},
                  nullptr}),
    [](const ::testing::TestParamInfo<EntryCase>& param) { return std::string(param.param.name); });

// The general reader of one entry, written again from the rules in
// frames.h: the reference that every list, however its entries are read,
// must match.
Result<std::vector<Frame>> reference_parse(std::string_view text) {
  // Splits on ';' and skips empty entries; within an entry, up to three commas split id, offset
  // and length, and everything after the third comma, commas included, is the hash. An entry cut
  // short is padded with empty fields, so "1,2" has an empty length that fails as an empty string,
  // while "1,0,5,1,2" has the hash "1,2" that fails on the comma.
  std::vector<Frame> frames;
  while (!text.empty()) {
    // find returns npos when no ';' is left; the min turns that into the end of the text.
    const size_t semi = std::min(text.find(';'), text.size());
    const std::string_view entry = text.substr(0, semi);
    // Steps past the ';' but never beyond the end when the last entry has none.
    text.remove_prefix(std::min(semi + 1, text.size()));
    if (entry.empty()) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = entry;
    for (int i = 0; i < 3; ++i) {
      const size_t comma = std::min(rest.find(','), rest.size());
      fields.push_back(rest.substr(0, comma));
      if (comma == rest.size()) {
        rest = std::string_view();
        // A third field ends the entry without a hash field.
        if (i < 2) fields.resize(3);
        break;
      }
      rest.remove_prefix(comma + 1);
      if (i == 2) fields.push_back(rest);
    }
    uint64_t values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < fields.size(); ++i) {
      // An empty hash field leaves the hash at 0 instead of failing.
      if (i == 3 && fields[i].empty()) break;
      // The hash is read in base 16 and every field up to UINT64_MAX, so a 17th significant hex
      // digit or a 21-digit id overflows.
      const ParsedUint v = parse_uint(fields[i], i == 3 ? 16 : 10, UINT64_MAX);
      if (!v.ok) {
        return Error::malformed("bad frame " + quoted(entry) + ": " + int_error_text(v.error));
      }
      values[i] = v.value;
    }
    frames.push_back(Frame{values[0], values[1], values[2], values[3]});
  }
  return frames;
}

// Random lists of entries in writers' form of every width, with bytes
// changed, dropped and doubled here and there, read as the reference reads
// them; and their furthest end, by which a whole list passes the fit check,
// as the frames give it.
TEST(ParseFrames, ReadsRandomListsAsTheReferenceDoes) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937_64 rng(11);
  auto digits = [&](size_t n, const char* alphabet) {
    std::string out;
    const size_t k = std::strlen(alphabet);
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % k]);
    return out;
  };
  // Separators, signs, the bytes either side of the digit and letter ranges, a space and a high
  // byte; sizeof minus one leaves out the terminating NUL.
  const char kStray[] = ",;+-/:@`gG \xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (uint64_t n = rng() % 12; n > 0; --n) {
      if (!text.empty()) text += ';';
      // Most fields stay short, but one time in four a field may run to 21 digits, enough to
      // overflow a u64 and to reach whichever path handles long numbers.
      text += digits(1 + rng() % (rng() % 4 == 0 ? 21 : 7), "0123456789") + ',';
      text += digits(1 + rng() % (rng() % 4 == 0 ? 21 : 9), "0123456789") + ',';
      text += digits(1 + rng() % (rng() % 4 == 0 ? 21 : 4), "0123456789");
      // No hash, an empty hash, exactly 16 lowercase digits, or 0 to 18 digits of mixed case, the
      // longest of which may overflow.
      switch (rng() % 4) {
        case 0: break;
        case 1: text += ','; break;
        case 2: text += ',' + digits(16, "0123456789abcdef"); break;
        default: text += ',' + digits(rng() % 19, "0123456789abcdefABCDEF"); break;
      }
    }
    // Up to two bytes are replaced, removed or doubled, so some lists break in the middle of a
    // field or a separator.
    for (uint64_t k = rng() % 3; k > 0 && !text.empty(); --k) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = kStray[rng() % (sizeof kStray - 1)]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
      }
    }
    SCOPED_TRACE(text);
    const auto want = reference_parse(text);
    // Starts at 1, so the check below shows parse_frames wrote it even for lists whose furthest
    // end is 0.
    uint64_t furthest = 1;
    const auto got = parse_frames(text, &furthest);
    if (!want) {
      TARVEL_ASSERT_ERROR(got);
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
      continue;
    }
    TARVEL_ASSERT_OK(got);
    ASSERT_EQ(*got, *want);
    uint64_t end = 0;
    // The expected end saturates like the code under test, so an offset near UINT64_MAX yields
    // kMax rather than wrapping.
    for (const Frame& f : *got) end = std::max(end, sat_add(f.offset, f.len));
    EXPECT_EQ(furthest, end);
    // Data starts from small to near UINT64_MAX, and file lengths include 0, exactly enough, one
    // byte short and the maximum, so both verdicts and the first frame named must agree on
    // fitting, short and overflowing lists.
    for (uint64_t data_start : {uint64_t{16}, uint64_t{4112}, kMax - 3}) {
      for (uint64_t file_len : {uint64_t{0}, data_start + end, data_start + end - 1, kMax}) {
        const Status whole = check_frames_fit(*got, data_start, file_len, furthest);
        const Status each = check_frames_fit(*got, data_start, file_len);
        ASSERT_EQ(whole.ok(), each.ok());
        if (!each) {
          EXPECT_EQ(whole.error().to_string(), each.error().to_string());
        }
      }
    }
  }
}

TEST(ParseFrames, RoundTripsRenderedLists) {
  const std::vector<Frame> lists[] = {
      {},
      {{7, 0, 4096, 255}, {8, 4096, 12, 0}},
      {{0, 0, 0, 0}, {kMax, kMax, kMax, kMax}, {3, 1, 2, 1}},
  };
  for (const auto& frames : lists) {
    auto back = parse_frames(render_frames(frames));
    TARVEL_ASSERT_OK(back);
    EXPECT_EQ(*back, frames);
  }
  // A hash of zero, whether empty or "0", is not rendered, so these texts come back shorter.
  EXPECT_EQ(render_frames(*parse_frames("1,0,5,")), "1,0,5");
  EXPECT_EQ(render_frames(*parse_frames("1,0,5,0")), "1,0,5");
}

// A frame ends at data_start + offset + len and must not pass file_len: 4112 + 0 + 888 = 5000 fits
// a 5000-byte file, while 889 gives 5001. The first frame that fails is named, so frame 9 is
// reported before frame 8's overflow. Any sum past UINT64_MAX is its own error: 16 + (kMax - 16)
// is exactly kMax and fits, one more overflows.
TEST(CheckFramesFit, Cases) {
  struct Case {
    std::vector<Frame> frames;
    uint64_t data_start;
    uint64_t file_len;
    const char* message;  // nullptr: fits
  } cases[] = {
      {{}, 4112, 4112, nullptr},
      {{{1, 0, 888, 0}}, 4112, 5000, nullptr},
      {{{1, 0, 889, 0}}, 4112, 5000, "frame 1 ends at 5001 but the file is 5000 bytes"},
      {{{1, 888, 0, 0}}, 4112, 5000, nullptr},
      {{{1, 889, 0, 0}}, 4112, 5000, "frame 1 ends at 5001 but the file is 5000 bytes"},
      // Overlapping and out of order frames pass while each ends in the file.
      {{{2, 500, 100, 0}, {1, 0, 888, 0}, {3, 0, 10, 0}}, 4112, 5000, nullptr},
      {{{1, 0, 10, 0}, {9, 0, 889, 0}, {8, kMax, 0, 0}}, 4112, 5000,
       "frame 9 ends at 5001 but the file is 5000 bytes"},
      {{{5, kMax, 0, 0}}, 16, kMax, "frame 5 overflows a u64 offset"},
      {{{5, kMax - 16, 0, 0}}, 16, kMax, nullptr},
      {{{6, kMax - 16, 1, 0}}, 16, kMax, "frame 6 overflows a u64 offset"},
      {{{6, 0, kMax, 0}}, 16, kMax, "frame 6 overflows a u64 offset"},
  };
  for (const Case& c : cases) {
    Status s = check_frames_fit(c.frames, c.data_start, c.file_len);
    if (c.message == nullptr) {
      TARVEL_EXPECT_OK(s) << render_frames(c.frames);
      continue;
    }
    TARVEL_ASSERT_ERROR(s) << c.message;
    EXPECT_EQ(s.error().kind(), ErrorKind::kMalformed);
    EXPECT_EQ(s.error().to_string(), c.message);
  }
}

TEST(TailStart, FurthestEndSaturating) {
  // With no frames the tail begins where the data does.
  EXPECT_EQ(tail_start({}, 4112), 4112u);
  // 4112 plus the furthest end 150 gives 4262; in the next case 1000 + 100 gives 5212 even though
  // a shorter frame comes after it.
  EXPECT_EQ(tail_start({{1, 0, 100, 0}, {2, 100, 50, 0}}, 4112), 4262u);
  // The entry that ends furthest decides, wherever it stands in the list.
  EXPECT_EQ(tail_start({{1, 1000, 100, 0}, {2, 0, 50, 0}}, 4112), 5212u);
  EXPECT_EQ(tail_start({{1, 0, 400, 0}, {2, 0, 0, 0}}, 4112), 4512u);
  // The sum is clamped at kMax instead of wrapping, whether it lands exactly on it or would pass
  // it by one.
  EXPECT_EQ(tail_start({{1, kMax, 1, 0}}, 4112), kMax);
  EXPECT_EQ(tail_start({{1, kMax - 4112, 0, 0}}, 4112), kMax);
  EXPECT_EQ(tail_start({{1, kMax - 4112, 1, 0}}, 4112), kMax);
}

}  // namespace
}  // namespace tarvel
