// A snapshot's raw tail is its whole records, as they stood at the open:
// torn bytes at its end are no part of it. A writer that recovers the file
// afterwards cuts them, appends behind the cut or closes the tail into a
// frame; read_tail returns the snapshot's records all the same, never a
// record appended after the open and never "changed" for a frame that holds
// exactly its records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/internal/coding.h"
#include "tests/child_process.h"
#include "tests/container_test_util.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace tarvel::testing {
namespace {

// "body" as the raw tail stores it: behind its length prefix, or as it is.
std::string stored(bool prefixed, const std::string& body) {
  if (!prefixed) return body;
  char prefix[RECORD_PREFIX_LEN];
  store_le16(prefix, static_cast<uint16_t>(body.size()));
  return std::string(prefix, RECORD_PREFIX_LEN) + body;
}

// The body of record "p": body_at(p), or 8 bytes for a fixed layout.
std::string record_at(bool prefixed, uint64_t p) {
  if (prefixed) return body_at(p);
  return u32(static_cast<uint32_t>(p)) + u32(static_cast<uint32_t>(p * 31));
}

std::string stored_record(bool prefixed, uint64_t p) {
  return stored(prefixed, record_at(prefixed, p));
}

std::string stored_records(bool prefixed, uint64_t from, uint64_t to) {
  std::string out;
  for (uint64_t p = from; p < to; ++p) out += stored_record(prefixed, p);
  return out;
}

Schema schema_for(bool prefixed) { return prefixed ? prefixed_schema() : fixed_schema(8); }

// A record that is appended after the snapshot: bytes that no record of the
// snapshot holds, short enough to lie inside the torn bytes it replaces.
std::string new_record(bool prefixed) { return std::string(prefixed ? 3 : 8, 'N'); }

// The bytes of "got" and "want" compared by length and content, without
// printing them.
::testing::AssertionResult same_bytes(const Result<std::string>& got, const std::string& want) {
  if (!got) return ::testing::AssertionFailure() << err(got);
  if (*got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got->size() && at < want.size() && (*got)[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got->size() << " bytes, want " << want.size()
                                       << "; the first difference at " << at;
}

// What the writer does once its open_append has cut the torn record.
enum class Then { kRelease, kAppendInside, kClose };

struct TornCase {
  const char* name;
  bool prefixed;
  Then then;
};

void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

class TornTailTest : public ::testing::TestWithParam<TornCase> {
 protected:
  // Frame 1 holds records 0 to 99, the raw tail records 100 to kTorn - 1,
  // and then kTorn, torn 5 bytes short: its writer died inside the write of
  // its buffer. With prefixes the tail is longer than the bytes of a torn
  // record at most (64 KiB), and the torn record's body is 40 bytes.
  static constexpr uint64_t kTorn = 35 + 41 * 120;

  void make_torn_file() {
    const bool prefixed = GetParam().prefixed;
    FaultEnv env;
    {
      Container w = create_or_die(path_, schema_for(prefixed), 4096, {}, env);
      for (uint64_t p = 0; p < kTorn; ++p) {
        TARVEL_ASSERT_OK(w.append_record(record_at(prefixed, p)));
        if (p == 99) {
          TARVEL_ASSERT_OK(w.close_frame(1, 3));
        }
      }
      TARVEL_ASSERT_OK(w.flush_data());
      TARVEL_ASSERT_OK(w.append_record(record_at(prefixed, kTorn)));
      env.set_max_write(stored_record(prefixed, kTorn).size() - 5);
      env.die_at(FaultEnv::kWrite, 2);
      TARVEL_ASSERT_ERROR(w.flush_data());
    }
    env.crash_keeping_writes();
  }

  ScratchDir dir_;
  std::string path_ = dir_.file("c.tarvel");
};

// Two snapshots of the torn file, one of which has read its tail before the
// writer came; each returns exactly the whole records it was opened with
// once a writer in another process has recovered the file.
TEST_P(TornTailTest, SnapshotReturnsItsWholeRecordsAfterTheRecovery) {
  const bool prefixed = GetParam().prefixed;
  ASSERT_NO_FATAL_FAILURE(make_torn_file());
  const std::string want = stored_records(prefixed, 100, kTorn);
  Container early = value_or_die(Container::open_read(path_));
  Container late = value_or_die(Container::open_read(path_));
  ASSERT_EQ(early.file_len() - early.tail_start(),
            want.size() + stored_record(prefixed, kTorn).size() - 5);
  EXPECT_TRUE(same_bytes(early.read_tail(), want));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Result<Container> w = Container::open_append(path_);
    if (!w) _exit(2);
    switch (GetParam().then) {
      case Then::kRelease:
        break;
      case Then::kAppendInside:
        if (!w->append_record(new_record(prefixed)).ok() || !w->flush_data().ok()) _exit(3);
        break;
      case Then::kClose:
        if (!w->close_frame(2, 3).ok()) _exit(4);
        break;
    }
    _exit(0);
  }
  Child child(pid);
  child.reap();

  EXPECT_TRUE(same_bytes(late.read_tail(), want));
  EXPECT_TRUE(same_bytes(early.read_tail(), want));
  EXPECT_TRUE(same_bytes(late.read_tail(), want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornTailTest,
    ::testing::Values(TornCase{"FixedCutOnly", false, Then::kRelease},
                      TornCase{"FixedAppendBehindTheCut", false, Then::kAppendInside},
                      TornCase{"FixedClosedIntoAFrame", false, Then::kClose},
                      TornCase{"PrefixedCutOnly", true, Then::kRelease},
                      TornCase{"PrefixedAppendInsideTheOldLength", true, Then::kAppendInside},
                      TornCase{"PrefixedClosedIntoAFrame", true, Then::kClose}),
    [](const ::testing::TestParamInfo<TornCase>& param_info) { return param_info.param.name; });

// Random sequences of appends, closes, writers that die inside a buffer
// write, recoveries and snapshots, each snapshot's tail checked against a
// model of the whole records the file held when it was opened. Seeded, so
// that every run makes the same sequences.
TEST(SnapshotModelTest, EverySnapshotKeepsItsTailThroughCutsAppendsAndCloses) {
  for (uint32_t seed = 1; seed <= 24 && !::testing::Test::HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const bool prefixed = seed % 2 == 0;
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto some_record = [&] {
      const size_t len = prefixed ? below(3) == 0 ? 1 + below(3) : 20 + below(200) : 8;
      return rec(len, static_cast<unsigned char>(rng()));
    };
    ScratchDir dir;
    const std::string path = dir.file("m.tarvel");
    FaultEnv env;
    std::optional<Container> writer(create_or_die(path, schema_for(prefixed), 1 << 16, {}, env));
    std::string tail;  // the whole records of the raw tail, as stored
    struct Snapshot {
      Container c;
      std::string tail;
    };
    std::vector<Snapshot> snapshots;
    uint64_t next_id = 1;
    for (int step = 0; step < 40; ++step) {
      const uint32_t op = below(6);
      if (op == 0 && writer) {
        for (uint32_t n = 1 + below(4); n > 0; --n) {
          const std::string r = some_record();
          TARVEL_ASSERT_OK(writer->append_record(r));
          tail += stored(prefixed, r);
        }
        TARVEL_ASSERT_OK(writer->flush_data());
      } else if (op == 1 && writer) {
        TARVEL_ASSERT_OK(writer->close_frame(next_id++, 1));
        tail.clear();
      } else if (op == 2 && writer) {
        // The writer dies inside the write of a record: part of it stays.
        const std::string r = some_record();
        TARVEL_ASSERT_OK(writer->append_record(r));
        env.set_max_write(1 + below(static_cast<uint32_t>(stored(prefixed, r).size() - 1)));
        env.die_at(FaultEnv::kWrite, 2);
        TARVEL_ASSERT_ERROR(writer->flush_data());
        writer.reset();
        env.crash_keeping_writes();
      } else if (op == 3 && !writer) {
        writer.emplace(value_or_die(Container::open_append(path, env)));
      } else if (op == 4) {
        snapshots.push_back(Snapshot{value_or_die(Container::open_read(path)), tail});
      } else if (op == 5 && !snapshots.empty()) {
        Snapshot& s = snapshots[below(static_cast<uint32_t>(snapshots.size()))];
        ASSERT_TRUE(same_bytes(s.c.read_tail(), s.tail)) << "step " << step;
      }
    }
    writer.reset();
    for (Snapshot& s : snapshots) ASSERT_TRUE(same_bytes(s.c.read_tail(), s.tail));
  }
}

}  // namespace
}  // namespace tarvel::testing
