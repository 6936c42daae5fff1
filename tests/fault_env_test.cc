/*
 * Tests FaultEnv, an Env whose calls are counted by kind as bit flags, and which can fail the nth
 * call of chosen kinds, fail every call after one, cut writes and reads short, or inject
 * interrupts. Each test drives a real file in a ScratchDir through the shared helpers write_all,
 * read_exact_at and sync_parent_dir, then checks the counts or the bytes on disk. crash() and
 * crash_keeping_writes() roll files back to what was made durable, and reset the injected faults.
 */
#include "tests/fault_env.h"

#include <gtest/gtest.h>

#include "tests/result_assertions.h"
#include "tests/test_util.h"

namespace tarvel {
namespace {

using testing::FaultEnv;
using testing::ScratchDir;

// Returns the opened file, or nullptr after recording a non-fatal failure tagged with the path, so
// callers must not use a null result.
std::unique_ptr<File> open_or_die(Env& env, const std::string& path, OpenMode mode) {
  auto f = env.open(path, mode);
  TARVEL_EXPECT_OK(f) << path;
  return f ? std::move(*f) : nullptr;
}

TEST(FaultEnv, CountsCallsByKind) {
  ScratchDir dir;
  FaultEnv env;
  {
    auto f = open_or_die(env, dir.file("a"), OpenMode::kCreateNew);
    TARVEL_ASSERT_OK(write_all_at(*f, 0, "abc"));
    TARVEL_ASSERT_OK(f->truncate(2));
    TARVEL_ASSERT_OK(f->sync());
    TARVEL_ASSERT_OK(read_exact_at(*f, 0, 2));
    TARVEL_ASSERT_OK(f->length());
  }
  sync_parent_dir(env, dir.file("a"));
  TARVEL_ASSERT_OK(env.rename(dir.file("a"), dir.file("b")));
  TARVEL_ASSERT_OK(env.remove(dir.file("b")));
  // The second open is the directory that sync_parent_dir opens to flush it.
  EXPECT_EQ(env.count(FaultEnv::kOpen), 2u);
  EXPECT_EQ(env.count(FaultEnv::kSeek), 2u);
  EXPECT_EQ(env.count(FaultEnv::kWrite), 1u);
  EXPECT_EQ(env.count(FaultEnv::kRead), 1u);
  EXPECT_EQ(env.count(FaultEnv::kLength), 1u);
  EXPECT_EQ(env.count(FaultEnv::kTruncate), 1u);
  EXPECT_EQ(env.count(FaultEnv::kSync), 2u);  // the file and its directory
  // Kinds are bits, so a mask or-ing several kinds sums their counts.
  EXPECT_EQ(env.count(FaultEnv::kRename | FaultEnv::kRemove), 2u);
  // The kinds above add up to 2+2+1+1+1+1+2+2 = 12, so kAll counts every call once.
  EXPECT_EQ(env.count(FaultEnv::kAll), 12u);
}

TEST(FaultEnv, FailsOnlyTheNthCallOfTheChosenKinds) {
  ScratchDir dir;
  FaultEnv env;
  auto f = open_or_die(env, dir.file("a"), OpenMode::kCreateNew);
  // The two kinds share one counter: the write "x" is 1, the sync is 2 and the write "y" is 3,
  // while the truncate is skipped.
  env.fail_nth(FaultEnv::kWrite | FaultEnv::kSync, 3, EIO);
  TARVEL_EXPECT_OK(write_all(*f, "x"));  // 1st
  TARVEL_EXPECT_OK(f->truncate(1));      // not a chosen kind
  TARVEL_EXPECT_OK(f->sync());           // 2nd
  EXPECT_FALSE(env.failed());
  Status third = write_all(*f, "y");
  TARVEL_ASSERT_ERROR(third);
  EXPECT_EQ(third.error().to_string(), "Input/output error (os error 5)");
  EXPECT_TRUE(env.failed());
  TARVEL_EXPECT_OK(write_all(*f, "z"));  // only the 3rd fails
  // The failed write left no bytes and did not move the position, so "z" lands right after "x".
  EXPECT_EQ(testing::read_file(dir.file("a")), "xz");
}

TEST(FaultEnv, DyingFailsEveryLaterCall) {
  ScratchDir dir;
  FaultEnv env;
  auto f = open_or_die(env, dir.file("a"), OpenMode::kCreateNew);
  // The first sync fails, and from then on every call of any kind fails with ENOSPC, including the
  // seek and a fresh open.
  env.die_at(FaultEnv::kSync, 1, ENOSPC);
  TARVEL_EXPECT_OK(write_all(*f, "x"));
  TARVEL_EXPECT_ERROR(f->sync());
  Status later = f->seek(0);
  TARVEL_ASSERT_ERROR(later);
  EXPECT_EQ(later.error().io_failure().errnum(), ENOSPC);
  TARVEL_EXPECT_ERROR(env.open(dir.file("a"), OpenMode::kRead));
}

TEST(FaultEnv, ShortWritesAndReadsAreContinued) {
  ScratchDir dir;
  FaultEnv env;
  env.set_max_write(3);
  env.set_max_read(4);
  auto f = open_or_die(env, dir.file("a"), OpenMode::kCreateNew);
  TARVEL_ASSERT_OK(write_all(*f, "0123456789"));
  // With at most 3 bytes per write, 10 bytes take 3+3+3+1, which is 4 write calls.
  EXPECT_EQ(env.count(FaultEnv::kWrite), 4u);
  auto back = read_exact_at(*f, 0, 10);
  TARVEL_ASSERT_OK(back);
  EXPECT_EQ(*back, "0123456789");
  // Asking for 20 bytes from offset 1 yields the 9 left before the end, even though each read
  // returns at most 4.
  auto part = read_at(*f, 1, 20);
  TARVEL_ASSERT_OK(part);
  EXPECT_EQ(*part, "123456789");
}

TEST(FaultEnv, InterruptsAreRetriedByWholeWritesAndReadsOnly) {
  ScratchDir dir;
  FaultEnv env;
  auto f = open_or_die(env, dir.file("a"), OpenMode::kCreateNew);
  env.set_interrupts(true);
  TARVEL_ASSERT_OK(write_all(*f, "hello"));
  // The first write is interrupted and write_all issues it again.
  EXPECT_EQ(env.count(FaultEnv::kWrite), 2u);
  auto back = read_exact_at(*f, 0, 5);
  TARVEL_ASSERT_OK(back);
  EXPECT_EQ(*back, "hello");
  // read_at passes the interrupt up instead of retrying it.
  auto positioned = read_at(*f, 0, 5);
  TARVEL_ASSERT_ERROR(positioned);
  EXPECT_EQ(positioned.error().to_string(), "Interrupted system call (os error 4)");
}

TEST(FaultEnv, CrashKeepsWhatWasSyncedOnly) {
  ScratchDir dir;
  std::string old_file = dir.file("old"), kept = dir.file("kept"), lost = dir.file("lost");
  testing::write_file(old_file, "before");
  FaultEnv env;
  {
    auto f = open_or_die(env, old_file, OpenMode::kReadWrite);
    TARVEL_ASSERT_OK(write_all(*f, "BE"));
    TARVEL_ASSERT_OK(f->sync());
    TARVEL_ASSERT_OK(write_all(*f, "FORE"));  // never synced
    TARVEL_ASSERT_OK(f->truncate(9));
    auto g = open_or_die(env, kept, OpenMode::kCreateNew);
    TARVEL_ASSERT_OK(write_all(*g, "data"));
    TARVEL_ASSERT_OK(g->sync());
    sync_parent_dir(env, kept);
    TARVEL_ASSERT_OK(write_all(*g, "more"));
  }
  {
    // Synced, but created after the directory's last flush.
    auto h = open_or_die(env, lost, OpenMode::kCreateNew);
    TARVEL_ASSERT_OK(write_all(*h, "data"));
    TARVEL_ASSERT_OK(h->sync());
  }
  env.crash();
  // Only the synced "BE" survives over "before"; the unsynced "FORE" and the truncate to 9 are
  // rolled back.
  EXPECT_EQ(testing::read_file(old_file), "BEfore");
  // The file outlives the crash because the directory was flushed after its creation, but the
  // unsynced "more" is dropped.
  EXPECT_EQ(testing::read_file(kept), "data");
  // Its data was synced, yet its name was never made durable, so the whole file is gone.
  EXPECT_FALSE(testing::file_exists(lost));
}

TEST(FaultEnv, CrashKeepingWritesKeepsUnsyncedDataButNotLengthChanges) {
  ScratchDir dir;
  std::string old_file = dir.file("old"), cut = dir.file("cut"), lost = dir.file("lost");
  testing::write_file(old_file, "before");
  testing::write_file(cut, "abcdef");
  FaultEnv env;
  {
    auto f = open_or_die(env, old_file, OpenMode::kReadWrite);
    TARVEL_ASSERT_OK(write_all(*f, "BE"));
    TARVEL_ASSERT_OK(f->sync());
    TARVEL_ASSERT_OK(write_all(*f, "FORE!!"));  // runs past the synced end
    // Cut, then written behind the cut: the cut is lost, the bytes stay.
    auto g = open_or_die(env, cut, OpenMode::kReadWrite);
    TARVEL_ASSERT_OK(g->truncate(2));
    TARVEL_ASSERT_OK(write_all_at(*g, 2, "XY"));
    auto h = open_or_die(env, lost, OpenMode::kCreateNew);
    TARVEL_ASSERT_OK(write_all(*h, "data"));
  }
  env.crash_keeping_writes();
  // The unsynced bytes stay, including the ones that grew the file from 6 to 8 bytes.
  EXPECT_EQ(testing::read_file(old_file), "BEFORE!!");
  // The truncate to 2 is undone, so "ef" reappears after the kept "XY".
  EXPECT_EQ(testing::read_file(cut), "abXYef");
  EXPECT_FALSE(testing::file_exists(lost));
}

TEST(FaultEnv, CrashUndoesRenamesAndRemovalsUntilTheDirectoryIsSynced) {
  // Each pass gets a fresh directory and a fresh env.
  for (bool dir_synced : {false, true}) {
    ScratchDir dir;
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    testing::write_file(a, "A");
    testing::write_file(b, "B");
    testing::write_file(c, "C");
    FaultEnv env;
    TARVEL_ASSERT_OK(env.rename(a, b));
    TARVEL_ASSERT_OK(env.remove(c));
    // a, b and c share one directory, so this single flush covers the rename and the removal.
    if (dir_synced) sync_parent_dir(env, a);
    env.crash();
    if (dir_synced) {
      EXPECT_FALSE(testing::file_exists(a));
      EXPECT_EQ(testing::read_file(b), "A");
      EXPECT_FALSE(testing::file_exists(c));
    } else {
      EXPECT_EQ(testing::read_file(a), "A");
      EXPECT_EQ(testing::read_file(b), "B");
      EXPECT_EQ(testing::read_file(c), "C");
    }
  }
}

// A file without a name is lost at a crash unless its link, like a rename,
// was made durable by a flush of the directory; its contents are those of
// its last flush, made before it had its name.
TEST(FaultEnv, CrashKeepsALinkedUnnamedFileOnlyOnceTheDirectoryIsSynced) {
  for (bool dir_synced : {false, true}) {
    ScratchDir dir;
    const std::string p = dir.file("p");
    FaultEnv env;
    {
      auto f = env.open_unnamed(dir.path());
      // Skips on platforms that report files without a name as unsupported.
      if (!f && is_unsupported(f.error())) GTEST_SKIP() << "no files without a name here";
      TARVEL_ASSERT_OK(f);
      TARVEL_ASSERT_OK(write_all(**f, "synced"));
      TARVEL_ASSERT_OK((*f)->sync());
      TARVEL_ASSERT_OK(write_all(**f, " and not"));
      TARVEL_ASSERT_OK((*f)->link_to(p));
    }
    if (dir_synced) sync_parent_dir(env, p);
    // The unnamed open counts as one open; the directory flush adds the second.
    EXPECT_EQ(env.count(FaultEnv::kOpen), dir_synced ? 2u : 1u);
    // link_to is counted as a rename.
    EXPECT_EQ(env.count(FaultEnv::kRename), 1u);
    env.crash();
    if (dir_synced) {
      // The text written after the last flush is lost.
      EXPECT_EQ(testing::read_file(p), "synced");
    } else {
      EXPECT_FALSE(testing::file_exists(p));
    }
  }
}

TEST(FaultEnv, CrashClearsFaultsAndStartsAfresh) {
  ScratchDir dir;
  FaultEnv env;
  env.die_at(FaultEnv::kOpen, 1);
  TARVEL_EXPECT_ERROR(env.open(dir.file("a"), OpenMode::kCreateNew));
  // The crash also clears the die_at fault, so the next open succeeds.
  env.crash();
  {
    auto f = open_or_die(env, dir.file("a"), OpenMode::kCreateNew);
    TARVEL_ASSERT_OK(write_all(*f, "x"));
    TARVEL_ASSERT_OK(f->sync());
  }
  sync_parent_dir(env, dir.file("a"));
  env.crash();
  // A second crash with nothing pending leaves the durable state unchanged.
  env.crash();
  EXPECT_EQ(testing::read_file(dir.file("a")), "x");
}

}  // namespace
}  // namespace tarvel
