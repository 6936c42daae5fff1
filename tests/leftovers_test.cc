// What the library takes for its own leftovers at the names it derives, and
// the removal of one: exactly what its writes can leave there, and never
// anything else, a live create's or repack's file included.
#include "container/internal/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "container/format.h"
#include "container/internal/names.h"
#include "container/repack.h"
#include "tests/container_test_util.h"
#include "tests/test_util.h"

namespace tarvel::testing {
namespace {

constexpr uint32_t kArea = 4096;

struct JournalHead {
  const char* name;
  std::string bytes;
  bool ours;
};

void PrintTo(const JournalHead& c, std::ostream* os) { *os << c.name; }

class MayBeJournal : public ::testing::TestWithParam<JournalHead> {};

TEST_P(MayBeJournal, OnlyWhatAJournalWriteCanLeave) {
  const std::string& bytes = GetParam().bytes;
  const std::string head = bytes.substr(0, JOURNAL_HEAD_LOOK);
  EXPECT_EQ(may_be_journal(head, bytes.size()), GetParam().ours);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, MayBeJournal,
    ::testing::Values(JournalHead{"Empty", "", true}, JournalHead{"OneByte", "T", true},
                      JournalHead{"MagicCutShort", "TJRNL", true},
                      JournalHead{"Magic", "TJRNL2", true},
                      JournalHead{"MagicAndMore", "TJRNL2 anything", true},
                      JournalHead{"Zeros", std::string(100, '\0'), true},
                      JournalHead{"ZerosThenAnything", std::string(512, '\0') + "notes", true},
                      JournalHead{"ZerosThenTextWithinTheHead",
                                  std::string(511, '\0') + "x", false},
                      JournalHead{"OtherVersion", "TJRNL1", false},
                      JournalHead{"FirstByteOff", "XJRNL2", false},
                      JournalHead{"Notes", "notes\n", false},
                      JournalHead{"AContainer", "TARVEL\x01\x01", false}),
    [](const ::testing::TestParamInfo<JournalHead>& param_info) {
      return param_info.param.name;
    });

class LeftoverTest : public ::testing::Test {
 protected:
  // "bytes" as a file at "name", opened for reading.
  std::unique_ptr<File> file_of(const std::string& bytes) {
    write_file(name_, bytes);
    return value_or_die(Env::posix().open(name_, OpenMode::kRead));
  }
  bool creating(const std::string& bytes) { return value_or_die(may_be_creating(*file_of(bytes))); }
  bool repack_of(const std::string& container, const std::string& bytes) {
    write_file(path_, container);
    std::unique_ptr<File> held = value_or_die(Env::posix().open(path_, OpenMode::kRead));
    return value_or_die(may_be_repack(*file_of(bytes), *held));
  }

  ScratchDir dir_;
  std::string path_ = dir_.file("p.tarvel");
  std::string name_ = dir_.file("left");
};

// A create writes the preamble and the zone, flushes, and is done: any prefix
// of that, or zeros where a power loss dropped it, and nothing longer.
TEST_F(LeftoverTest, WhatACreateLeaves) {
  { Container c = create_or_die(path_, fixed_schema(4), kArea); }
  const std::string whole = read_file(path_);
  ASSERT_EQ(whole.size(), 16u + kArea);
  EXPECT_TRUE(creating(""));
  EXPECT_TRUE(creating("TARV"));
  EXPECT_TRUE(creating(whole.substr(0, 16)));
  EXPECT_TRUE(creating(whole.substr(0, 100)));
  EXPECT_TRUE(creating(whole));
  EXPECT_TRUE(creating(std::string(whole.size(), '\0')));
  // A file longer than its own zone holds data: a container in use.
  EXPECT_FALSE(creating(whole + "rec1"));
  EXPECT_FALSE(creating(std::string(whole.size(), '\0') + "x"));
  EXPECT_FALSE(creating("notes\n"));
  EXPECT_FALSE(creating("TJRNL2"));
  // Zeros beyond the largest zone that any preamble may give.
  write_file(name_, "");
  std::filesystem::resize_file(name_, 16 + MAX_HEADER_AREA + 1);
  std::unique_ptr<File> big = value_or_die(Env::posix().open(name_, OpenMode::kRead));
  EXPECT_FALSE(value_or_die(may_be_creating(*big)));
}

// A repack writes the preamble, zeros for the zone, the frames, and the zone
// last: its zone's fixed lines, where they are there at all, are those of
// the file it copies.
TEST_F(LeftoverTest, WhatARepackLeaves) {
  {
    Container c = create_or_die(path_, fixed_schema(4), kArea);
    TARVEL_ASSERT_OK(c.append_record(u32(1)));
    TARVEL_ASSERT_OK(c.close_frame(1, 3));
  }
  const std::string container = read_file(path_);
  TARVEL_ASSERT_OK(repack(path_, 0));
  const std::string copy = read_file(path_);
  const std::string zone_unwritten =
      copy.substr(0, 16) + std::string(kArea, '\0') + copy.substr(16 + kArea);
  // The zone cut short inside its fixed lines, then zeros.
  std::string torn = copy;
  std::fill(torn.begin() + 16 + 40, torn.begin() + 16 + kArea, '\0');

  EXPECT_TRUE(repack_of(container, ""));
  EXPECT_TRUE(repack_of(container, "TARV"));
  EXPECT_TRUE(repack_of(container, copy.substr(0, 16)));
  EXPECT_TRUE(repack_of(container, copy));
  EXPECT_TRUE(repack_of(container, zone_unwritten));
  EXPECT_TRUE(repack_of(container, torn));
  EXPECT_TRUE(repack_of(container, std::string(copy.size(), '\0')));
  // "cp p p.repack" of this very file is taken for a repack's copy.
  EXPECT_TRUE(repack_of(container, container));
  EXPECT_FALSE(repack_of(container, "notes\n"));
  EXPECT_FALSE(repack_of(container, std::string(100, '\0') + "x"));

  // A copy of another file: its fixed lines differ.
  const std::string other = dir_.file("other.tarvel");
  {
    Container o = value_or_die(
        Container::create(other, fixed_schema(4), "other", "wr", 0, kArea, {}));
  }
  EXPECT_FALSE(repack_of(container, read_file(other)));
}

// The removal: a leftover goes; a live create's or repack's file, someone's
// file, a symbolic link and a directory stay.
TEST_F(LeftoverTest, RemovalTakesOnlyAFreeLeftover) {
  { Container c = create_or_die(path_, fixed_schema(4), kArea); }
  std::unique_ptr<File> container = value_or_die(Env::posix().open(path_, OpenMode::kRead));
  const auto remove_both = [&]() {
    return std::make_pair(value_or_die(remove_creating_leftover_at(Env::posix(), name_)),
                          value_or_die(remove_repack_leftover(Env::posix(), name_, *container)));
  };
  using P = std::pair<Leftover, Leftover>;

  EXPECT_EQ(remove_both(), (P{Leftover::kNone, Leftover::kNone}));

  write_file(name_, "TARV");
  {
    std::unique_ptr<File> live = value_or_die(Env::posix().open(name_, OpenMode::kRead));
    ASSERT_EQ(value_or_die(live->try_lock(LockMode::kExclusive)), LockResult::kLocked);
    EXPECT_EQ(remove_both(), (P{Leftover::kLive, Leftover::kLive}));
  }
  EXPECT_EQ(value_or_die(remove_creating_leftover_at(Env::posix(), name_)), Leftover::kRemoved);
  EXPECT_FALSE(file_exists(name_));
  write_file(name_, "TARV");
  EXPECT_EQ(value_or_die(remove_repack_leftover(Env::posix(), name_, *container)),
            Leftover::kRemoved);
  EXPECT_FALSE(file_exists(name_));

  write_file(name_, "notes\n");
  EXPECT_EQ(remove_both(), (P{Leftover::kForeign, Leftover::kForeign}));
  EXPECT_EQ(read_file(name_), "notes\n");
  std::filesystem::remove(name_);

  const std::string empty = dir_.file("empty");
  write_file(empty, "");
  std::filesystem::create_symlink(empty, name_);
  EXPECT_EQ(remove_both(), (P{Leftover::kForeign, Leftover::kForeign}));
  EXPECT_TRUE(std::filesystem::is_symlink(name_));
  std::filesystem::remove(name_);

  std::filesystem::create_directory(name_);
  EXPECT_EQ(remove_both(), (P{Leftover::kForeign, Leftover::kForeign}));
  EXPECT_TRUE(std::filesystem::is_directory(name_));
}

TEST(DerivedNames, Cases) {
  EXPECT_EQ(journal_path("d/p.tarvel"), "d/p.tarvel.seal");
  EXPECT_EQ(orphaned_path("d/p.tarvel.seal", 0), "d/p.tarvel.seal.orphaned");
  EXPECT_EQ(orphaned_path("d/p.tarvel.seal", 12), "d/p.tarvel.seal.orphaned.12");
  EXPECT_EQ(creating_path("d/p.tarvel"), "d/p.tarvel.creating");
  EXPECT_EQ(unique_creating_path("d/p.tarvel", 4321, 7), "d/p.tarvel.creating.4321.7");
  EXPECT_EQ(repack_path("/d/p.tarvel"), "/d/p.tarvel.repack");
  // One normalisation for every name: trailing separators belong to the
  // last component.
  EXPECT_EQ(creating_path("d/p/"), "d/p.creating");
  EXPECT_EQ(repack_path("d/p//"), "d/p.repack");

  const std::string creating = "d/p.tarvel.creating";
  for (const char* yes : {"d/p.tarvel.creating.1.0", "d/p.tarvel.creating.4321.99"}) {
    EXPECT_TRUE(is_unique_creating_path(yes, creating)) << yes;
  }
  for (const char* no :
       {"d/p.tarvel.creating", "d/p.tarvel.creating.", "d/p.tarvel.creating.1",
        "d/p.tarvel.creating.1.", "d/p.tarvel.creating..1", "d/p.tarvel.creating.1.2.3",
        "d/p.tarvel.creating.a.1", "d/p.tarvel.creatingx1.2", "d/q.tarvel.creating.1.2"}) {
    EXPECT_FALSE(is_unique_creating_path(no, creating)) << no;
  }
}

}  // namespace
}  // namespace tarvel::testing
