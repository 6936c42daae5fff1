// Recovery against every state that an interrupted splice can leave, and
// against journals and tails that no splice of the file left.
#include "container/internal/splice_evidence.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/internal/codec.h"
#include "container/internal/text.h"
#include "container/rebuild.h"
#include "container/repack.h"
#include "container/validate.h"
#include "tests/child_process.h"
#include "tests/container_test_util.h"
#include "tests/fault_env.h"
#include "tests/journal_files.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

// The stored bytes of a frame of "content" at "level".
std::string stored_of(std::string_view content, int32_t level = 3) {
  Result<StoredFrame> stored = encode_frame(content, level);
  TARVEL_EXPECT_OK(stored);
  return stored ? stored->bytes : std::string();
}

Result<bool> belongs(const std::string& journal, const std::string& file_bytes) {
  ScratchDir dir;
  const std::string path = dir.file("f.tarvel");
  write_file(path, file_bytes);
  Result<std::unique_ptr<File>> file = Env::posix().open(path, OpenMode::kRead);
  if (!file) return std::move(file).error();
  const std::optional<JournalContent> content = parse_journal(journal);
  EXPECT_TRUE(content.has_value());
  return journal_belongs(*content, **file);
}

// ---- The rule, case by case, on small files ----
// A 256-byte zone listing frame 1 ("0123"), then a raw tail of three 4-byte
// records; the close makes it frame 2, a zstd frame (longer than the tail),
// or a frame stored at level 0.
constexpr uint32_t kArea = 256;
constexpr uint64_t kDataStart = PREAMBLE_LEN + kArea;
const std::string kPreamble = Preamble{FORMAT_VERSION, FLAG_COMPRESSED, kArea}.encode();
const Frame kFirst = frame_of(1, 0, "0123");
const std::string kTail = "456789abcdef";
const std::string kFrame = stored_of(kTail);
const uint64_t kStart = kDataStart + 4;
const std::string kBefore = zone_of(kArea, {kFirst});
const std::string kClosed = zone_of(kArea, {kFirst, frame_of(2, 4, kFrame)});
const std::string kClosedRaw = zone_of(kArea, {kFirst, frame_of(2, 4, kTail)});
const Headers::Entry kNote{"note", "x"};
const std::string kRewritten = zone_of(kArea, {kFirst}, kNote);
const std::string kEmpty = zone_of(kArea, {});
const std::string kEmptyRewritten = zone_of(kArea, {}, kNote);
// A zone torn by its rewrite: the new zone's start up to the middle of the
// new frame's entry, then the old zone's padding.
const size_t kTear = kClosed.find(";2,") + 3;
const std::string kTorn = kClosed.substr(0, kTear) + kBefore.substr(kTear);

const std::string kClose = journal_of(kStart, kClosed, kFrame);
const std::string kCloseRaw = journal_of(kStart, kClosedRaw, kTail);
const std::string kRewrite = journal_of(kDataStart + 15, kRewritten, "f");
const std::string kEmptyRewrite = journal_of(kDataStart - 1, kEmptyRewritten, std::string(1, '\0'));

struct BelongsCase {
  const char* name;
  std::string journal;
  std::string zone;  // the file's zone
  std::string data;  // the file's data section
  bool belongs;
};

void PrintTo(const BelongsCase& c, std::ostream* os) { *os << c.name; }

class JournalBelongsTest : public ::testing::TestWithParam<BelongsCase> {};

TEST_P(JournalBelongsTest, OnlyAStateThatTheFilesOwnSpliceLeaves) {
  const BelongsCase& c = GetParam();
  Result<bool> got = belongs(c.journal, kPreamble + c.zone + c.data);
  TARVEL_ASSERT_OK(got);
  EXPECT_EQ(*got, c.belongs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalBelongsTest,
    ::testing::Values(
        // A close, wherever a crash stopped it: the frame write, the cut and
        // the zone write each done or not, and the tail's unflushed records
        // lost to zeros or to a length that never grew.
        BelongsCase{"CloseBeforeItsSplice", kClose, kBefore, "0123" + kTail, true},
        BelongsCase{"CloseWhoseTailIsZeros", kClose, kBefore, "0123" + std::string(12, '\0'),
                    true},
        BelongsCase{"CloseWhoseTailWasLost", kClose, kBefore, "0123", true},
        BelongsCase{"CloseFrameWritten", kClose, kBefore, "0123" + kFrame, true},
        BelongsCase{"CloseZoneWrittenFirst", kClose, kClosed, "0123" + kTail, true},
        BelongsCase{"CloseWholeButNotRemoved", kClose, kClosed, "0123" + kFrame, true},
        BelongsCase{"CloseWithATornZone", kClose, kTorn, "0123" + kFrame, true},
        BelongsCase{"CloseWithATornZoneAndOldTail", kClose, kTorn, "0123" + kTail, true},
        BelongsCase{"CloseWithATornZoneThatParses", kClose,
                    zone_of(kArea, {kFirst, frame_of(2, 4, "FRAMEXX")}), "0123" + kFrame, true},
        BelongsCase{"CloseAtLevel0", kCloseRaw, kBefore, "0123" + kTail, true},
        BelongsCase{"CloseAtLevel0Whole", kCloseRaw, kClosedRaw, "0123" + kTail, true},
        // A header rewrite names the file's last byte and keeps its length.
        BelongsCase{"RewriteBeforeItsSplice", kRewrite, kBefore, "0123" + kTail, true},
        BelongsCase{"RewriteWhole", kRewrite, kRewritten, "0123" + kTail, true},
        BelongsCase{"RewriteOfAFileWithoutData", kEmptyRewrite, kEmpty, "", true},
        BelongsCase{"RewriteOfAFileWithoutDataWhole", kEmptyRewrite, kEmptyRewritten, "", true},
        // A fix of rebuild_headers rewrites the list itself.
        BelongsCase{"FixBeforeItsSplice",
                    journal_of(kDataStart + 15, zone_of(kArea, {frame_of(3, 0, "0123456789ab")}),
                               "f"),
                    kBefore, "0123" + kTail, true},
        // Another file: other fixed headers, another zone size, a zone that
        // does not begin with the fixed headers.
        BelongsCase{"AnotherCreationTime", kClose,
                    zone_of(kArea, {kFirst}, {}, "2024-01-01T00:00:00Z"), "0123" + kTail, false},
        BelongsCase{"AnotherZoneSize",
                    journal_of(kStart, zone_of(512, {kFirst, frame_of(2, 4, kFrame)}), kFrame),
                    kBefore, "0123" + kTail, false},
        BelongsCase{"JournalWithoutTheFixedHeaders",
                    journal_of(kStart,
                               kClosed.substr(kClosed.find("_frames:")) +
                                   std::string(kClosed.find("_frames:"), '\0'),
                               kFrame),
                    kBefore, "0123" + kTail, false},
        // A look-alike file: same fixed headers and frames, and records of
        // its own in the raw tail.
        BelongsCase{"LookAlikeWithRecordsOfItsOwn", kClose, kBefore, "0123ABCDEFGHIJKL", false},
        BelongsCase{"LookAlikeWithOneRecordOfItsOwn", kClose, kBefore,
                    "0123" + kTail.substr(0, 8) + "WXYZ", false},
        // A list that no step of the journal writes and that describes the
        // file: the file's own zone, not a torn one.
        BelongsCase{"AnotherListThatDescribesTheFile", kClose,
                    zone_of(kArea, {frame_of(1, 0, "01"), frame_of(2, 2, "23")}),
                    "0123" + kTail, false},
        BelongsCase{"CloseNotAtTheTailStart",
                    journal_of(kStart + 2, zone_of(kArea, {kFirst, frame_of(2, 6, kFrame)}),
                               kFrame),
                    kBefore, "0123" + kTail, false},
        BelongsCase{"CloseOfAnotherChecksum",
                    journal_of(kStart, zone_of(kArea, {kFirst, Frame{2, 4, kFrame.size(), 1}}),
                               kFrame),
                    kBefore, "0123" + kTail, false},
        // The file moved on after the journal's step: a replay would cut off
        // the records appended since.
        BelongsCase{"CloseWholeWithRecordsBehind", kClose, kClosed, "0123" + kFrame + "ABCD",
                    false},
        BelongsCase{"CloseWithZerosBehind", kClose, kClosed,
                    "0123" + kFrame + std::string(4, '\0'), false},
        BelongsCase{"RewriteWithRecordsBehind", kRewrite, kRewritten, "0123" + kTail + "ABCD",
                    false},
        BelongsCase{"RewriteOfAFileWithoutDataThatGotData", kEmptyRewrite, kEmptyRewritten,
                    "ABCD", false},
        BelongsCase{"RewriteWhoseByteChanged", kRewrite, kBefore, "0123" + kTail.substr(0, 11) + "g",
                    false},
        // A frame outside the file, or inside its zone.
        BelongsCase{"TailPastTheEnd", journal_of(kDataStart + 50, kClosed, kFrame), kTorn,
                    "0123" + kTail, false},
        BelongsCase{"TailInsideTheZone", journal_of(kDataStart - 2, kClosed, kFrame), kTorn,
                    "0123" + kTail, false}),
    [](const ::testing::TestParamInfo<BelongsCase>& param_info) { return param_info.param.name; });

// ---- Every crash state of real closes and header rewrites ----
// A step of the file, as the library made it: the file before and after it,
// and its journal.
struct Step {
  std::string before;
  std::string after;
  uint64_t start = 0;
  std::string zone;
  std::string frame;
};

constexpr uint32_t kCrashArea = 1024;  // a zone of two and a bit sectors
constexpr uint64_t kCrashDataStart = PREAMBLE_LEN + kCrashArea;

// 8-byte records, a counter and 4 bytes that barely compress, so that a
// frame of them spans several sectors.
std::string records(uint32_t from, uint32_t to) {
  std::string out;
  for (uint32_t i = from; i < to; ++i) {
    out += u32(i);
    out += u32(i * 2654435761u);
  }
  return out;
}

enum class StepKind { kCloseAtLevel3, kCloseAtLevel0, kHeaderRewrite, kHeaderRewriteWithoutData };

Step make_step(StepKind kind) {
  ScratchDir dir;
  const std::string path = dir.file("s.tarvel");
  Step step;
  Container c = create_or_die(path, fixed_schema(8), kCrashArea);
  if (kind != StepKind::kHeaderRewriteWithoutData) {
    for (uint32_t i = 0; i < 100; ++i) TARVEL_EXPECT_OK(c.append_record(records(i, i + 1)));
    TARVEL_EXPECT_OK(c.close_frame(1, 3));
    for (uint32_t i = 100; i < 600; ++i) TARVEL_EXPECT_OK(c.append_record(records(i, i + 1)));
    TARVEL_EXPECT_OK(c.flush_data());
  }
  step.before = read_file(path);
  if (kind == StepKind::kCloseAtLevel3 || kind == StepKind::kCloseAtLevel0) {
    step.start = c.tail_start();
    TARVEL_EXPECT_OK(c.close_frame(2, kind == StepKind::kCloseAtLevel3 ? 3 : 0));
    step.after = read_file(path);
    step.frame = step.after.substr(step.start);
  } else {
    TARVEL_EXPECT_OK(c.set_user_header("note", std::string(700, 'n')));
    step.after = read_file(path);
    step.start = step.before.size() - 1;
    step.frame = step.after.substr(step.start, 1);
  }
  step.zone = step.after.substr(PREAMBLE_LEN, kCrashArea);
  return step;
}

// The pieces of a write of "len" bytes at "at" that a power loss keeps or
// loses each as a whole: split at the 512-byte sector boundaries.
std::vector<std::pair<uint64_t, uint64_t>> sectors_of(uint64_t at, uint64_t len) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t p = at; p < at + len;) {
    const uint64_t end = std::min(at + len, (p / 512 + 1) * 512);
    out.emplace_back(p, end);
    p = end;
  }
  return out;
}

// Which of a write's pieces reached the disk: none, each prefix, each one
// alone, all.
std::vector<std::vector<bool>> kept_pieces(size_t n) {
  std::set<std::vector<bool>> out;
  for (size_t k = 0; k <= n; ++k) {
    std::vector<bool> prefix(n, false);
    for (size_t i = 0; i < k; ++i) prefix[i] = true;
    out.insert(prefix);
  }
  for (size_t i = 0; i < n; ++i) {
    std::vector<bool> one(n, false);
    one[i] = true;
    out.insert(one);
  }
  return {out.begin(), out.end()};
}

void write_pieces(std::string* file, std::string_view bytes, uint64_t at,
                  const std::vector<std::pair<uint64_t, uint64_t>>& pieces,
                  const std::vector<bool>& kept) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!kept[i]) continue;
    const auto [from, to] = pieces[i];
    if (file->size() < to) file->resize(to, '\0');
    file->replace(from, to - from, bytes.substr(from - at, to - from));
  }
}

struct CrashCase {
  const char* name;
  StepKind kind;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashStateTest : public ::testing::TestWithParam<CrashCase> {};

// Each state that a power loss can leave of the step's writes, the frame
// over the tail, the cut behind it and the zone, in any subset and order,
// with the raw tail's unflushed sectors whole or lost to zeros: open_append
// replays the journal and the file is exactly what the step made.
TEST_P(CrashStateTest, EveryStateOfTheSpliceIsCompletedByItsJournal) {
  const Step step = make_step(GetParam().kind);
  ASSERT_EQ(step.zone.size(), kCrashArea);
  const std::string journal = journal_of(step.start, step.zone, step.frame);
  const auto frame_pieces = sectors_of(step.start, step.frame.size());
  const auto zone_pieces = sectors_of(PREAMBLE_LEN, kCrashArea);
  const bool rewrite = step.frame.size() == 1;
  ScratchDir dir;
  const std::string path = dir.file("c.tarvel");
  int states = 0;
  for (bool zero_tail : {false, true}) {
    if (zero_tail && rewrite) continue;  // a rewrite flushes the data first
    std::string base = step.before;
    if (zero_tail) {
      // Every other sector of the raw tail never reached the disk.
      const auto tail = sectors_of(step.start, base.size() - step.start);
      for (size_t i = 0; i < tail.size(); i += 2) {
        base.replace(tail[i].first, tail[i].second - tail[i].first,
                     tail[i].second - tail[i].first, '\0');
      }
    }
    for (const std::vector<bool>& frame_kept : kept_pieces(frame_pieces.size())) {
      for (bool cut : {false, true}) {
        for (unsigned zone_mask = 0; zone_mask < (1u << zone_pieces.size()); ++zone_mask) {
          std::vector<bool> zone_kept(zone_pieces.size());
          for (size_t i = 0; i < zone_kept.size(); ++i) zone_kept[i] = (zone_mask >> i) & 1;
          std::string state = base;
          write_pieces(&state, step.frame, step.start, frame_pieces, frame_kept);
          if (cut) state.resize(step.start + step.frame.size(), '\0');
          write_pieces(&state, step.zone, PREAMBLE_LEN, zone_pieces, zone_kept);
          SCOPED_TRACE("state " + std::to_string(states) + (zero_tail ? ", zero tail" : "") +
                       (cut ? ", cut" : "") + ", zone mask " + std::to_string(zone_mask));
          ++states;
          write_file(path, state);
          write_file(path + ".seal", journal);
          {
            Result<Container> c = Container::open_append(path);
            ASSERT_EQ(err(c), "ok");
          }
          ASSERT_FALSE(file_exists(path + ".seal"));
          ASSERT_TRUE(read_file(path) == step.after) << "the file is not what the step made";
        }
      }
    }
  }
  EXPECT_GT(states, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashStateTest,
    ::testing::Values(CrashCase{"Close", StepKind::kCloseAtLevel3},
                      CrashCase{"CloseAtLevel0", StepKind::kCloseAtLevel0},
                      CrashCase{"HeaderRewrite", StepKind::kHeaderRewrite},
                      CrashCase{"HeaderRewriteWithoutData", StepKind::kHeaderRewriteWithoutData}),
    [](const ::testing::TestParamInfo<CrashCase>& param_info) { return param_info.param.name; });

// ---- Journals of other files, and of this file before it moved on ----
class ForeignJournalTest : public ::testing::Test {
 protected:
  // open_append of "path" with "journal" beside it: refused, and neither
  // the file nor the journal is touched.
  void expect_refused(const std::string& path, const std::string& journal) {
    write_file(path + ".seal", journal);
    const std::string file = read_file(path);
    Result<Container> c = Container::open_append(path);
    EXPECT_EQ(err(c), "Usage: the seal journal " + tarvel::quoted(path + ".seal") +
                          " belongs to another file or is out of date; it was neither replayed "
                          "nor removed");
    EXPECT_TRUE(read_file(path) == file) << "the file was written";
    EXPECT_TRUE(read_file(path + ".seal") == journal) << "the journal was touched";
  }

  // The journal of the next close of "c", taken as its splice would write
  // it; the close is then made.
  std::string close_journal(Container& c, const std::string& path, uint64_t id) {
    const uint64_t start = c.tail_start();
    TARVEL_EXPECT_OK(c.close_frame(id, 3));
    const std::string after = read_file(path);
    return journal_of(start, after.substr(PREAMBLE_LEN, 4096), after.substr(start));
  }

  ScratchDir dir_;
  std::string a_ = dir_.file("a.tarvel");
  std::string b_ = dir_.file("b.tarvel");
};

// Two files made alike (the same schema, source, writer and creation time,
// no frame yet): the first one's journal beside the second, whose raw tail
// holds records of its own.
TEST_F(ForeignJournalTest, LookAlikeFileKeepsItsRecords) {
  std::string journal;
  {
    Container a = create_or_die(a_, fixed_schema(4));
    TARVEL_ASSERT_OK(a.append_record(u32s(0, 1)));
    TARVEL_ASSERT_OK(a.append_record(u32s(1, 2)));
    journal = close_journal(a, a_, 1);
  }
  {
    Container b = create_or_die(b_, fixed_schema(4));
    for (uint32_t i = 50; i < 60; ++i) TARVEL_ASSERT_OK(b.append_record(u32(i)));
  }
  expect_refused(b_, journal);
  fs::remove(b_ + ".seal");
  Container b = value_or_die(Container::open_append(b_));
  EXPECT_TRUE(value_or_die(b.read_tail()) == u32s(50, 60));
}

// The file's own journal, brought back after the file moved on: records
// appended after the close, or after a header rewrite.
TEST_F(ForeignJournalTest, JournalOfAStepTheFileMovedOnFrom) {
  std::string journal;
  {
    Container c = create_or_die(a_, fixed_schema(4));
    for (uint32_t i = 0; i < 300; ++i) TARVEL_ASSERT_OK(c.append_record(u32(i)));
    journal = close_journal(c, a_, 1);
    for (uint32_t i = 300; i < 310; ++i) TARVEL_ASSERT_OK(c.append_record(u32(i)));
  }
  expect_refused(a_, journal);

  fs::remove(a_ + ".seal");
  {
    Container c = value_or_die(Container::open_append(a_));
    TARVEL_ASSERT_OK(c.flush_data());
    const std::string before = read_file(a_);
    TARVEL_ASSERT_OK(c.set_user_header("note", "x"));
    const std::string after = read_file(a_);
    journal = journal_of(before.size() - 1, after.substr(PREAMBLE_LEN, 4096),
                         before.substr(before.size() - 1));
    TARVEL_ASSERT_OK(c.append_record(u32(310)));
  }
  expect_refused(a_, journal);
}

// A journal of the file from before a repack re-encoded its frames.
TEST_F(ForeignJournalTest, JournalFromBeforeARepack) {
  std::string journal;
  {
    Container c = create_or_die(a_, fixed_schema(4));
    for (uint32_t i = 0; i < 300; ++i) TARVEL_ASSERT_OK(c.append_record(u32(i)));
    journal = close_journal(c, a_, 1);
  }
  TARVEL_ASSERT_OK(repack(a_, 1));
  expect_refused(a_, journal);
}

// ---- A frame that a close wrote over the tail, seen through another name ----
// A file of records of "layout" (fixed ones of "size" bytes) whose frame 1
// holds one record and whose raw tail holds "tail".
std::string file_with_tail(const std::string& path, uint32_t size, std::string_view tail,
                           const RecordLayout& layout) {
  {
    Container c = create_or_die(
        path, layout.is_fixed() ? fixed_schema(size) : prefixed_schema(), 4096);
    if (layout.is_fixed()) {
      TARVEL_EXPECT_OK(c.append_record(std::string(size, 'a')));
    } else {
      TARVEL_EXPECT_OK(c.append_record("first"));
    }
    TARVEL_EXPECT_OK(c.close_frame(1, 3));
  }
  write_file(path, read_file(path) + std::string(tail));
  return read_file(path);
}

std::string prefixed(const std::vector<std::string>& bodies) {
  std::string out;
  for (const std::string& b : bodies) {
    out.push_back(static_cast<char>(b.size() & 0xff));
    out.push_back(static_cast<char>(b.size() >> 8));
    out += b;
  }
  return out;
}

struct UnlistedCase {
  const char* name;
  uint32_t size;  // of a fixed-size record; 0 for length-prefixed records
  std::string tail;
  bool refused;
};

void PrintTo(const UnlistedCase& c, std::ostream* os) { *os << c.name; }

class UnlistedFrameTest : public ::testing::TestWithParam<UnlistedCase> {};

// The old tail that the close compresses: 8-byte records, and prefixed
// records of 10 to 40 bytes.
const std::string kOld = records(0, 200);
const std::string kOldFrame = stored_of(kOld);
const std::string kOldPrefixed = [] {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < 60; ++i) bodies.push_back(std::string(10 + i % 31, static_cast<char>('a' + i % 26)) + std::to_string(i));
  return prefixed(bodies);
}();
const std::string kOldPrefixedFrame = stored_of(kOldPrefixed);
// A record that is itself a zstd frame of the zero bytes of one record.
const std::string kZeroRecordFrame = stored_of(std::string(24, '\0'));

// Open by any name: the records of the tail, or the refusal that names the
// interrupted close; never the frame's bytes read as records.
TEST_P(UnlistedFrameTest, FrameOfAnInterruptedCloseIsRefusedRecordsRead) {
  const UnlistedCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("f.tarvel");
  file_with_tail(path, c.size, c.tail,
                 c.size == 0 ? RecordLayout::prefixed() : RecordLayout::fixed(c.size));
  const std::string refusal =
      "Usage: " + tarvel::quoted(path) +
      " holds a frame close that was interrupted, and its seal journal is not beside this "
      "name; move the journal to " +
      tarvel::quoted(path + ".seal") +
      " and open the file with open_append, or, if the journal is lost, rebuild_headers with "
      "fix lists the frame";
  Result<Container> r = Container::open_read(path);
  if (c.refused) {
    EXPECT_EQ(err(r), refusal);
    EXPECT_EQ(err(Container::open_append(path)), refusal);
    EXPECT_EQ(err(validate(path)), refusal);
    return;
  }
  ASSERT_EQ(err(r), "ok");
  const std::string whole =
      c.tail.substr(0, whole_records_len(c.tail, r->schema().layout));
  EXPECT_TRUE(value_or_die(r->read_tail()) == whole);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, UnlistedFrameTest,
    ::testing::Values(
        // The splice wrote the frame and stopped before the zone: the rest of
        // the old tail behind it, or zeros where it never reached the disk,
        // or nothing once cut.
        UnlistedCase{"FrameThenTheOldTail", 8,
                     kOldFrame + kOld.substr(kOldFrame.size()), true},
        UnlistedCase{"FrameThenZeros", 8,
                     kOldFrame + std::string(kOld.size() - kOldFrame.size(), '\0'), true},
        UnlistedCase{"FrameCut", 8, kOldFrame, true},
        UnlistedCase{"FrameThenPartOfTheOldTail", 8,
                     kOldFrame + kOld.substr(kOldFrame.size(), 100), true},
        UnlistedCase{"PrefixedFrameThenTheOldTail", 0,
                     kOldPrefixedFrame + kOldPrefixed.substr(kOldPrefixedFrame.size()), true},
        UnlistedCase{"PrefixedFrameCut", 0, kOldPrefixedFrame, true},
        // Anything else reads as today.
        UnlistedCase{"FrameThenOtherBytes", 8,
                     kOldFrame + std::string(kOld.size() - kOldFrame.size(), 'x'), false},
        UnlistedCase{"FrameThenMoreThanTheOldTail", 8, kOldFrame + kOld.substr(kOldFrame.size()) + records(0, 1), false},
        UnlistedCase{"TornFrame", 8, kOldFrame.substr(0, kOldFrame.size() - 1) + "z", false},
        UnlistedCase{"RecordThatIsItselfAFrame", 24,
                     [] {
                       std::string r = kZeroRecordFrame;
                       r.resize(24, '\0');
                       return r;
                     }(),
                     false},
        UnlistedCase{"PrefixedRecordsThatAreFrames", 0,
                     prefixed({kOldFrame, kZeroRecordFrame}), false},
        UnlistedCase{"PlainRecords", 8, kOld, false},
        UnlistedCase{"TornRecord", 8, kOld + "abc", false}),
    [](const ::testing::TestParamInfo<UnlistedCase>& param_info) {
      return param_info.param.name;
    });

// Where the journal is lost, rebuild_headers reports the frame and its fix
// lists it, cutting off what the close had not cut yet.
TEST(UnlistedFrame, RebuildFixListsTheFrameWithEveryRecord) {
  ScratchDir dir;
  const std::string path = dir.file("f.tarvel");
  file_with_tail(path, 8, kOldFrame + kOld.substr(kOldFrame.size()), RecordLayout::fixed(8));
  Result<RebuildReport> report = rebuild_headers(path, false);
  TARVEL_ASSERT_OK(report);
  EXPECT_FALSE(report->fixed);
  EXPECT_EQ(report->differences.size(), 3u);
  report = rebuild_headers(path, true);
  TARVEL_ASSERT_OK(report);
  EXPECT_TRUE(report->fixed);
  Container c = value_or_die(Container::open_read(path));
  ASSERT_EQ(c.frames().size(), 2u);
  EXPECT_TRUE(value_or_die(c.read_frame_at(1)) == kOld);
  EXPECT_TRUE(value_or_die(c.read_tail()).empty());
  EXPECT_EQ(c.records(), 201u);
}

// The fix stopped by a crash at each of its file-layer calls: the next fix
// still finds the frame, and no record is lost or read twice.
TEST(UnlistedFrame, RebuildFixStoppedAnywhereIsRedone) {
  uint64_t calls = 0;
  {
    ScratchDir dir;
    const std::string path = dir.file("f.tarvel");
    file_with_tail(path, 8, kOldFrame + kOld.substr(kOldFrame.size()), RecordLayout::fixed(8));
    FaultEnv env;
    TARVEL_ASSERT_OK(rebuild_headers(path, true, env));
    calls = env.count(FaultEnv::kAll);
  }
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("crash at call " + std::to_string(n));
    ScratchDir dir;
    const std::string path = dir.file("f.tarvel");
    file_with_tail(path, 8, kOldFrame + kOld.substr(kOldFrame.size()), RecordLayout::fixed(8));
    FaultEnv env;
    env.die_at(FaultEnv::kAll, n);
    (void)rebuild_headers(path, true, env);
    env.crash_keeping_writes();
    TARVEL_ASSERT_OK(rebuild_headers(path, true));
    Container c = value_or_die(Container::open_read(path));
    ASSERT_EQ(c.frames().size(), 2u);
    EXPECT_TRUE(value_or_die(c.read_frame_at(1)) == kOld);
    EXPECT_TRUE(value_or_die(c.read_tail()).empty());
  }
}

// A writer killed at each file-layer call of a close; then the file is
// renamed, away from its journal. Through the new name no reader, writer or
// tool returns the frame's bytes as records: each sees the records, or
// refuses the file. Moved beside the file under its new name, the journal
// completes the close; with the journal lost, a fix of rebuild_headers does.
TEST(UnlistedFrame, WriterKilledInACloseThenRenamed) {
  uint64_t calls = 0;
  {
    ScratchDir dir;
    const std::string path = dir.file("c.tarvel");
    {
      Container c = create_or_die(path, prefixed_schema());
      for (uint64_t p = 0; p < 2000; ++p) TARVEL_ASSERT_OK(c.append_record(body_at(p)));
    }
    FaultEnv env;
    Container c = value_or_die(Container::open_append(path, env));
    env.reset_counts();
    TARVEL_ASSERT_OK(c.close_frame(1, 3));
    calls = env.count(FaultEnv::kAll);
  }
  ASSERT_GT(calls, 5u);
  int refused = 0;
  for (uint64_t n = 1; n <= calls; ++n) {
    for (bool journal_lost : {false, true}) {
      SCOPED_TRACE("killed at call " + std::to_string(n) + (journal_lost ? ", journal lost" : ""));
      ScratchDir dir;
      const std::string path = dir.file("c.tarvel");
      const std::string rotated = dir.file("c.tarvel.1");
      {
        Container c = create_or_die(path, prefixed_schema());
        for (uint64_t p = 0; p < 2000; ++p) TARVEL_ASSERT_OK(c.append_record(body_at(p)));
      }
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        FaultEnv env;
        Result<Container> c = Container::open_append(path, env);
        if (!c) _exit(2);
        env.reset_counts();
        env.die_at(FaultEnv::kAll, n);
        (void)c->close_frame(1, 3);
        _exit(0);  // killed: nothing after the call runs, nothing is released
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);

      // Every record, in order, or the refusal; never bytes that are no
      // records of the file.
      Result<Container> r = Container::open_read(rotated);
      if (r) {
        uint64_t next = 0;
        for (size_t i = 0; i < r->frames().size(); ++i) {
          EXPECT_TRUE(in_sequence(value_or_die(r->read_frame_at(i)), &next));
        }
        EXPECT_TRUE(in_sequence(value_or_die(r->read_tail()), &next));
        EXPECT_EQ(next, 2000u);
      } else {
        ++refused;
        EXPECT_NE(err(r).find("holds a frame close that was interrupted"), std::string::npos)
            << err(r);
        EXPECT_EQ(err(Container::open_append(rotated)), err(r));
      }
      // The journal moved beside the new name, or lost.
      if (file_exists(path + ".seal")) {
        if (journal_lost) {
          fs::remove(path + ".seal");
        } else {
          fs::rename(path + ".seal", rotated + ".seal");
        }
      }
      if (journal_lost && !r) {
        TARVEL_ASSERT_OK(rebuild_headers(rotated, true));
      }
      Container w = value_or_die(Container::open_append(rotated));
      uint64_t next = 0;
      for (size_t i = 0; i < w.frames().size(); ++i) {
        EXPECT_TRUE(in_sequence(value_or_die(w.read_frame_at(i)), &next));
      }
      EXPECT_TRUE(in_sequence(value_or_die(w.read_tail()), &next));
      EXPECT_EQ(next, 2000u);
      EXPECT_EQ(w.records(), 2000u);
    }
  }
  EXPECT_GT(refused, 0) << "no kill left the frame unlisted";
}

// The frames a close writes carry no content size: the evidence above
// depends on it.
TEST(UnlistedFrame, CloseFramesDeclareNoContentSize) {
  ScratchDir dir;
  const std::string path = dir.file("f.tarvel");
  Container c = create_or_die(path, fixed_schema(8));
  for (uint32_t i = 0; i < 1000; ++i) TARVEL_ASSERT_OK(c.append_record(records(i, i + 1)));
  for (int level : {-5, 1, 3, 19}) {
    TARVEL_ASSERT_OK(c.append_record(records(0, 1)));
    TARVEL_ASSERT_OK(c.close_frame(1, level));
    const Frame& f = c.frames().back();
    const std::string head = read_file(path).substr(c.data_start() + f.offset, 5);
    EXPECT_EQ(static_cast<uint8_t>(head[4]) & 0xE4, 0x04) << "level " << level;
  }
}

}  // namespace
}  // namespace tarvel::testing
