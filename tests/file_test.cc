/*
 * Exercises the file layer through Env::posix() against a fresh ScratchDir per test, and through
 * testing::FaultEnv where an OS call must fail on demand. Results are checked both for success and
 * for the exact text of their errors, so the wording of OS, path and NUL messages is pinned down
 * here. Several tests hinge on POSIX behaviour: exclusive creation, no-replace renames, refusing
 * symbolic links, files without a name and advisory locks that stay with an open file.
 */
#include "container/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fault_env.h"
#include "tests/result_assertions.h"
#include "tests/test_util.h"

namespace tarvel {
namespace {

using testing::ScratchDir;

// Unwraps a try_lock result; on error it records a non-fatal failure with the error text and
// returns kUnsupported, so the caller's comparison against kLocked or kHeld also fails instead of
// reading a missing value.
LockResult value_or_die_lock(Result<LockResult> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return LockResult::kUnsupported;
  }
  return *r;
}

TEST(ParentDir, Cases) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"data/run7.tarvel", "data"}, {"run7.tarvel", "."}, {"/run7.tarvel", "/"},
      {"/", ""},                    {"", ""},             {"a/b/", "a"},
      {"a//b", "a"},                {"/a/b/c", "/a/b"},
  };
  // A trailing slash is dropped ("a/b/" gives "a"), doubled slashes count as one ("a//b" gives
  // "a"), a bare name gives "." and both "/" and "" give "", while a file directly under the root
  // gives "/".
  for (const Case& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

// read_exact_at fails unless every requested byte arrives: 11 bytes from a 10-byte file is an
// error. read_at returns what is there: 5 bytes at offset 8 yields "89", and reading at the end or
// asking for 0 bytes yields "".
TEST(FileLayer, ReadExactAndReadAt) {
  ScratchDir dir;
  testing::write_file(dir.file("f"), "0123456789");
  auto file = Env::posix().open(dir.file("f"), OpenMode::kRead);
  TARVEL_ASSERT_OK(file);
  auto ten = read_exact_at(**file, 0, 10);
  TARVEL_ASSERT_OK(ten);
  EXPECT_EQ(*ten, "0123456789");
  auto eleven = read_exact_at(**file, 0, 11);
  TARVEL_ASSERT_ERROR(eleven);
  EXPECT_EQ(eleven.error().to_string(), "failed to fill whole buffer");
  auto tail = read_at(**file, 8, 5);
  TARVEL_ASSERT_OK(tail);
  EXPECT_EQ(*tail, "89");
  auto at_end = read_at(**file, 10, 5);
  TARVEL_ASSERT_OK(at_end);
  EXPECT_EQ(*at_end, "");
  auto none = read_at(**file, 3, 0);
  TARVEL_ASSERT_OK(none);
  EXPECT_EQ(*none, "");
}

TEST(FileLayer, OpenErrorsCarryThePathOnlyWhenAsked) {
  ScratchDir dir;
  std::string missing = dir.file("missing");
  auto r = Env::posix().open(missing, OpenMode::kRead);
  TARVEL_ASSERT_ERROR(r);
  // Env::open reports only the OS text; read_whole_file adds the path in front.
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  auto with = read_whole_file(Env::posix(), missing);
  TARVEL_ASSERT_ERROR(with);
  EXPECT_EQ(with.error().to_string(), missing + ": No such file or directory (os error 2)");
  // The length argument keeps the embedded NUL, which a plain literal would cut off at "a".
  auto nul = Env::posix().open(std::string("a\0b", 3), OpenMode::kRead);
  TARVEL_ASSERT_ERROR(nul);
  EXPECT_EQ(nul.error().to_string(), "file name contained an unexpected NUL byte");
}

TEST(FileLayer, CreateNewIsExclusiveAndWritesWhole) {
  ScratchDir dir;
  std::string p = dir.file("new");
  {
    auto f = Env::posix().open(p, OpenMode::kCreateNew);
    TARVEL_ASSERT_OK(f);
    TARVEL_ASSERT_OK(write_all(**f, "hello"));
    // Truncating to 8 after writing 5 bytes extends the file with three zero bytes; the braces
    // close the file before it is read back.
    TARVEL_ASSERT_OK((*f)->truncate(8));
    TARVEL_ASSERT_OK((*f)->sync());
  }
  EXPECT_EQ(testing::read_file(p), std::string("hello\0\0\0", 8));
  // kCreateNew fails with EEXIST once the name exists, whatever it holds.
  auto again = Env::posix().open(p, OpenMode::kCreateNew);
  TARVEL_ASSERT_ERROR(again);
  EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");
}

// Where a directory cannot be opened for reading, or its file system does
// not flush directories, the flush is skipped; a real I/O error fails it,
// naming the directory.
TEST(SyncParentDirChecked, FailsOnlyOnRealErrors) {
  ScratchDir dir;
  struct Case {
    unsigned op;
    int errnum;
    bool fails;
  } cases[] = {
      {testing::FaultEnv::kOpen, EACCES, false}, {testing::FaultEnv::kOpen, EISDIR, false},
      {testing::FaultEnv::kOpen, EIO, true},     {testing::FaultEnv::kOpen, ENOENT, true},
      {testing::FaultEnv::kSync, EINVAL, false}, {testing::FaultEnv::kSync, EBADF, false},
      {testing::FaultEnv::kSync, ENOTSUP, false}, {testing::FaultEnv::kSync, EOPNOTSUPP, false},
      {testing::FaultEnv::kSync, EIO, true},     {testing::FaultEnv::kSync, ENOSPC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.errnum));
    testing::FaultEnv env;
    // Each case uses a fresh FaultEnv that fails only the first call of the chosen operation with
    // the chosen errno.
    env.fail_nth(c.op, 1, c.errnum);
    Status s = sync_parent_dir_checked(env, dir.file("c.tarvel"));
    // Proves the injected fault was reached, so a passing case did not pass by skipping the
    // operation.
    EXPECT_TRUE(env.failed());
    if (c.fails) {
      TARVEL_ASSERT_ERROR(s);
      // The error names the directory part of the given path, not the file.
      EXPECT_EQ(s.error().to_string(), dir.path() + ": " + IoFailure::os(c.errnum).text());
    } else {
      TARVEL_EXPECT_OK(s);
    }
  }
}

// A no-replace move never takes another file's name: both names stay as
// they were.
TEST(FileLayer, RenameNoReplaceRefusesATakenName) {
  ScratchDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  testing::write_file(a, "a");
  testing::write_file(b, "b");
  Status taken = Env::posix().rename_noreplace(a, b);
  TARVEL_ASSERT_ERROR(taken);
  EXPECT_EQ(taken.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(testing::read_file(a), "a");
  EXPECT_EQ(testing::read_file(b), "b");
  // Onto a free name the move succeeds and the old name is gone.
  TARVEL_ASSERT_OK(Env::posix().rename_noreplace(a, c));
  EXPECT_FALSE(testing::file_exists(a));
  EXPECT_EQ(testing::read_file(c), "a");
}

// open_own never goes through a symbolic link at the last component, to a
// file or to nowhere, and makes nothing where a link points; kCreateOrOpen
// creates a missing file and keeps what an existing one holds.
TEST(FileLayer, OpenOwnNeverFollowsALink) {
  ScratchDir dir;
  const std::string file = dir.file("file"), link = dir.file("link");
  const std::string dangling = dir.file("dangling"), nowhere = dir.file("nowhere");
  testing::write_file(file, "keep");
  std::filesystem::create_symlink(file, link);
  std::filesystem::create_symlink(nowhere, dangling);
  // Every mode is tried at a link to a real file and at a dangling link; each must be refused with
  // an error that is_link recognizes.
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite, OpenMode::kCreateOrOpen}) {
    for (const std::string& at : {link, dangling}) {
      Result<std::unique_ptr<File>> f = Env::posix().open_own(at, mode);
      TARVEL_ASSERT_ERROR(f);
      EXPECT_TRUE(is_link(f.error())) << f.error().to_string();
    }
  }
  // kCreateOrOpen at the dangling link made no file at its target.
  EXPECT_FALSE(testing::file_exists(nowhere));
  EXPECT_EQ(testing::read_file(file), "keep");

  // On a regular file kCreateOrOpen opens without truncating.
  auto kept = Env::posix().open_own(file, OpenMode::kCreateOrOpen);
  TARVEL_ASSERT_OK(kept);
  EXPECT_EQ(testing::read_file(file), "keep");
  const std::string made = dir.file("made");
  auto fresh = Env::posix().open_own(made, OpenMode::kCreateOrOpen);
  TARVEL_ASSERT_OK(fresh);
  TARVEL_ASSERT_OK(write_all(**fresh, "new"));
  EXPECT_EQ(testing::read_file(made), "new");
}

// A file without a name gets exactly one, never over another entry, and
// keeps the lock it held before.
TEST(FileLayer, UnnamedFileIsLinkedOnceAndKeepsItsLock) {
  ScratchDir dir;
  const std::string taken = dir.file("taken"), link = dir.file("link"), p = dir.file("p");
  testing::write_file(taken, "taken");
  std::filesystem::create_symlink(dir.file("nowhere"), link);
  auto f = Env::posix().open_unnamed(dir.path());
  // Platforms that cannot make such files skip the test rather than fail it.
  if (!f && is_unsupported(f.error())) GTEST_SKIP() << "no files without a name here";
  TARVEL_ASSERT_OK(f);
  ASSERT_EQ(value_or_die_lock((*f)->try_lock(LockMode::kExclusive)), LockResult::kLocked);
  TARVEL_ASSERT_OK(write_all(**f, "whole"));
  // Only "taken" and "link" are listed: the unnamed file adds no directory entry while written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
  // Linking onto an existing file or onto a dangling link fails as already existing, and neither
  // entry changes.
  for (const std::string& at : {taken, link}) {
    Status refused = (*f)->link_to(at);
    TARVEL_ASSERT_ERROR(refused);
    EXPECT_TRUE(is_exists(refused.error())) << refused.error().to_string();
  }
  EXPECT_EQ(testing::read_file(taken), "taken");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  TARVEL_ASSERT_OK((*f)->link_to(p));
  EXPECT_EQ(testing::read_file(p), "whole");
  // Exactly one name after linking.
  EXPECT_EQ(std::filesystem::hard_link_count(p), 1u);
  auto other = Env::posix().open(p, OpenMode::kRead);
  TARVEL_ASSERT_OK(other);
  // f is still open and holds its exclusive lock, so a second handle opened through the new name
  // finds the lock held.
  EXPECT_EQ(value_or_die_lock((*other)->try_lock(LockMode::kExclusive)), LockResult::kHeld);
}

TEST(FileLayer, ListDirNamesEveryEntry) {
  ScratchDir dir;
  testing::write_file(dir.file("a"), "");
  std::filesystem::create_directory(dir.file("b"));
  std::filesystem::create_symlink("nowhere", dir.file("c"));
  Result<std::vector<std::string>> names = Env::posix().list_dir(dir.path());
  TARVEL_ASSERT_OK(names);
  // list_dir gives no order, so the names are sorted before comparing; the dangling link "c" is
  // still listed.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
  Result<std::vector<std::string>> missing = Env::posix().list_dir(dir.file("none"));
  TARVEL_ASSERT_ERROR(missing);
  EXPECT_TRUE(is_missing(missing.error()));
}

// The file's own path: absolute, its final links resolved, nothing else
// touched; and the number of names a file has.
TEST(FileLayer, FilePathOfAndLinkCount) {
  ScratchDir dir;
  const std::string d = dir.path();
  testing::write_file(dir.file("f"), "x");
  std::filesystem::create_symlink("f", dir.file("link"));
  const std::filesystem::path cwd = std::filesystem::current_path();
  // Relative cases resolve against the scratch directory; the old working directory is restored
  // afterwards, and only non-fatal checks come in between.
  std::filesystem::current_path(d);
  // Taken from the process rather than from d, because the two spellings may differ; relative
  // results are expected under this one.
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {d + "/f", d + "/f"},   {d + "//./f", d + "//./f"}, {"f", here + "/f"},
      {"./f", here + "/./f"}, {"link", here + "/f"},      {d + "/link", d + "/f"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = file_path_of(Env::posix(), c.path);
    // A failed lookup is compared by its error text, so the failure message shows why.
    EXPECT_EQ(got ? *got : got.error().to_string(), c.want) << c.path;
  }
  std::filesystem::current_path(cwd);

  // A second hard link gives the file two names, which identity reports as links == 2; both names
  // give equal identities.
  std::filesystem::create_hard_link(dir.file("f"), dir.file("g"));
  Result<FileIdentity> f = Env::posix().identity(dir.file("f"));
  Result<FileIdentity> g = Env::posix().identity(dir.file("g"));
  ASSERT_TRUE(f && g);
  EXPECT_EQ(f->links, 2u);
  EXPECT_EQ(*f, *g);
}

}  // namespace
}  // namespace tarvel
