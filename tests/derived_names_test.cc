// The names the library derives from a container's path (the seal journal,
// create's and repack's temporary names) and what stands at them, with real
// processes: a repack stopped before its rename while the file is rotated
// and a new one made at its name, creates of one path racing, a repack that
// died, someone else's files and links at each name, and file names too long
// for the names derived from them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/container.h"
#include "container/rebuild.h"
#include "container/repack.h"
#include "container/validate.h"
#include "tests/child_process.h"
#include "tests/container_test_util.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kArea = 4096;

// The real file system, where a full flush of a file that the repack
// created (its copy) is followed by "then": the repack is then past its
// last write and about to put the copy in the container's place.
class AtCopyFlushEnv final : public EnvWrapper {
 public:
  explicit AtCopyFlushEnv(std::function<void()> then)
      : EnvWrapper(Env::posix()), then_(std::move(then)) {}
  Result<std::unique_ptr<File>> open_new(const std::string& path, uint32_t bits) override {
    TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, target().open_new(path, bits));
    return std::unique_ptr<File>(new Copy(std::move(file), then_));
  }

 private:
  class Copy final : public FileWrapper {
   public:
    Copy(std::unique_ptr<File> file, std::function<void()> then)
        : FileWrapper(std::move(file)), then_(std::move(then)) {}
    Status sync() override {
      TARVEL_TRY(FileWrapper::sync());
      then_();
      return {};
    }

   private:
    std::function<void()> then_;
  };
  std::function<void()> then_;
};

class DerivedNamesTest : public ::testing::Test {
 protected:
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // A container at "path" holding the records "from" to "to" - 1 in one
  // closed frame.
  static void make_container(const std::string& path, uint32_t from, uint32_t to) {
    Container c = create_or_die(path, fixed_schema(4), kArea);
    for (uint32_t i = from; i < to; ++i) TARVEL_ASSERT_OK(c.append_record(u32(i)));
    TARVEL_ASSERT_OK(c.close_frame(1, 3));
  }
  // Every record of the container at "path", frames and tail.
  static std::string records_of(const std::string& path) {
    Container r = value_or_die(Container::open_read(path));
    std::string out;
    for (size_t i = 0; i < r.frames().size(); ++i) out += value_or_die(r.read_frame_at(i));
    return out + value_or_die(r.read_tail());
  }

  ScratchDir dir_;
  std::string path_ = dir_.file("p.tarvel");
};

// A repack replaces only the file it repacked. Stopped in a child process
// once its copy is whole, it sees the file rotated away (p to p.1) and a new
// one made at p, which a writer opens and closes a frame of; let go, it
// fails with a clear error instead of putting its copy of the old file over
// the new one, and removes the copy. While it was stopped its copy was a
// live repack's, which the writer's open left alone.
TEST_F(DerivedNamesTest, RepackStoppedAtItsRenameReplacesNoNewFile) {
  make_container(path_, 0, 10);
  const std::string rotated = dir_.file("p.tarvel.1");
  const std::string old_bytes = read_file(path_);
  Pipes pipes;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AtCopyFlushEnv env([] { raise(SIGSTOP); });
    const std::string out = err(repack(path_, 19, env));
    _exit(write(pipes.from[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0
                                                                                             : 1);
  }
  Child child(pid);
  pipes.close_child_ends();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_TRUE(file_exists(path_ + ".repack"));

  fs::rename(path_, rotated);
  {
    Container w = create_or_die(path_, fixed_schema(4), kArea);
    for (uint32_t i = 100; i < 150; ++i) TARVEL_ASSERT_OK(w.append_record(u32(i)));
    TARVEL_ASSERT_OK(w.close_frame(1, 3));
  }
  {
    Container again = value_or_die(Container::open_append(path_));
    TARVEL_ASSERT_OK(again.append_record(u32(150)));
  }
  EXPECT_TRUE(file_exists(path_ + ".repack")) << "a live repack's copy was removed";

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = read(pipes.from[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  child.reap();
  EXPECT_EQ(said, "Usage: \"" + path_ +
                      "\" was moved or replaced during the repack; what is at that name now was "
                      "left alone, and the repacked copy was not put in its place");
  EXPECT_EQ(records_of(path_), u32s(100, 151));
  EXPECT_TRUE(read_file(rotated) == old_bytes);
  EXPECT_EQ(names(), (std::set<std::string>{"p.tarvel", "p.tarvel.1"}));
}

// A repack that died leaves its copy. The next writable open of the file
// removes it; reading the file leaves it.
TEST_F(DerivedNamesTest, RepackCopyLeftByACrashGoesAtTheNextWritableOpen) {
  struct Opener {
    const char* name;
    std::function<std::string(const std::string&)> open;
  };
  const Opener openers[] = {
      {"open_append", [](const std::string& p) { return err(Container::open_append(p)); }},
      {"rebuild_headers fix", [](const std::string& p) { return err(rebuild_headers(p, true)); }},
  };
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.name);
    make_container(path_, 0, 10);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AtCopyFlushEnv env([] { kill(getpid(), SIGKILL); });
      (void)repack(path_, 1, env);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(file_exists(path_ + ".repack"));
    EXPECT_EQ(err(Container::open_read(path_)), "ok");
    EXPECT_EQ(err(validate(path_)), "ok");
    EXPECT_TRUE(file_exists(path_ + ".repack"));
    EXPECT_EQ(opener.open(path_), "ok");
    EXPECT_EQ(names(), std::set<std::string>{"p.tarvel"});
    EXPECT_EQ(records_of(path_), u32s(0, 10));
    fs::remove(path_);
  }
}

// A symbolic link at create's old temporary name: whatever it leads to,
// create neither loops, nor follows it, nor removes it.
TEST_F(DerivedNamesTest, CreateGoesPastALinkAtItsTemporaryName) {
  const std::string temp = path_ + ".creating";
  const std::string victim = dir_.file("victim");
  write_file(victim, "keep me");
  const std::pair<const char*, std::string> links[] = {
      {"dangling", dir_.file("nowhere")},
      {"to itself", temp},
      {"to a file", victim},
  };
  for (CreateWay way : {CreateWay::kUnnamed, CreateWay::kNamed}) {
    for (const auto& [name, target] : links) {
      SCOPED_TRACE(::testing::PrintToString(way) + ", a link " + name);
      fs::create_symlink(target, temp);
      EXPECT_EQ(in_child([&] {
                  return err(Container::create(path_, fixed_schema(4), "s", "w", 0, kArea, {},
                                               env_for(way)));
                }),
                "ok");
      EXPECT_TRUE(fs::is_symlink(temp));
      EXPECT_EQ(fs::read_symlink(temp), target);
      EXPECT_EQ(read_file(victim), "keep me");
      EXPECT_EQ(records_of(path_), "");
      fs::remove(temp);
      fs::remove(path_);
    }
  }
}

// Someone's file at a name the library derives: notes, a container of
// another kind that someone named so, or a symbolic link to notes. Whatever
// runs beside it leaves it byte for byte; only an operation that needs the
// name fails, naming it.
enum class Foreign { kNotes, kContainer, kLink };
enum class Op { kOpenAppend, kValidate, kCreate, kCreateByName, kRepack, kRebuildFix, kClose };

struct ForeignCase {
  const char* name;
  const char* suffix;
  Foreign what;
  Op op;
  const char* in_the_way;  // the refusal's "no <what>" words, or nullptr: "ok"
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignFileTest : public DerivedNamesTest,
                        public ::testing::WithParamInterface<ForeignCase> {
 protected:
  // The result of the case's operation on path_, as err() gives it.
  std::string run(Op op) {
    switch (op) {
      case Op::kOpenAppend:
        return err(Container::open_append(path_));
      case Op::kValidate: {
        Result<ValidateReport> r = validate(path_);
        if (r && !r->problems.empty()) return "problem: " + r->problems[0];
        return err(r);
      }
      case Op::kCreate:
      case Op::kCreateByName:
        fs::remove(path_);
        return err(Container::create(
            path_, fixed_schema(4), "src", "wr", 0, kArea, {},
            env_for(op == Op::kCreate ? CreateWay::kUnnamed : CreateWay::kNamed)));
      case Op::kRepack:
        return err(repack(path_, 1));
      case Op::kRebuildFix:
        return err(rebuild_headers(path_, true));
      case Op::kClose: {
        Container c = value_or_die(Container::open_append(path_));
        TARVEL_EXPECT_OK(c.append_record(u32(77)));
        return err(c.close_frame(2, 3));
      }
    }
    return "no such op";
  }
};

TEST_P(ForeignFileTest, IsNeverDeletedOrOverwritten) {
  const ForeignCase& c = GetParam();
  make_container(path_, 0, 10);
  const std::string name = path_ + c.suffix;
  const std::string notes = dir_.file("notes.txt");
  write_file(notes, "remember the milk\n");
  switch (c.what) {
    case Foreign::kNotes:
      write_file(name, read_file(notes));
      break;
    case Foreign::kContainer: {
      // Another file's: another schema, source, writer and time.
      const std::string other = dir_.file("other.tarvel");
      {
        Container o = value_or_die(
            Container::create(other, fixed_schema(8), "o-src", "o-wr", 86400000, kArea, {}));
        TARVEL_ASSERT_OK(o.append_record("12345678"));
        TARVEL_ASSERT_OK(o.close_frame(1, 3));
      }
      fs::rename(other, name);
      break;
    }
    case Foreign::kLink:
      fs::create_symlink(notes, name);
      break;
  }
  const std::string before = read_file(name);

  const std::string want =
      c.in_the_way == nullptr
          ? "ok"
          : "Usage: \"" + name + "\" is in the way: it is no " + c.in_the_way +
                " that this library left there, so it was left alone; move it away";
  EXPECT_EQ(in_child([&] { return run(c.op); }), want);
  ASSERT_TRUE(fs::exists(fs::symlink_status(name)));
  EXPECT_EQ(fs::is_symlink(name), c.what == Foreign::kLink);
  EXPECT_TRUE(read_file(name) == before);
  EXPECT_EQ(read_file(notes), "remember the milk\n");
  // The container is whole, and a close that was refused wrote nothing.
  const bool created = c.op == Op::kCreate || c.op == Op::kCreateByName;
  EXPECT_EQ(records_of(path_).substr(0, 40), created ? "" : u32s(0, 10));
}

constexpr const char* kJournal = "seal journal";
constexpr const char* kRepackCopy = "temporary file of a repack";

INSTANTIATE_TEST_SUITE_P(
    AtEachName, ForeignFileTest,
    ::testing::Values(
        ForeignCase{"SealNotesOpenAppend", ".seal", Foreign::kNotes, Op::kOpenAppend, nullptr},
        ForeignCase{"SealNotesValidate", ".seal", Foreign::kNotes, Op::kValidate, nullptr},
        ForeignCase{"SealNotesCreate", ".seal", Foreign::kNotes, Op::kCreate, nullptr},
        ForeignCase{"SealNotesRepack", ".seal", Foreign::kNotes, Op::kRepack, nullptr},
        ForeignCase{"SealNotesRebuildFix", ".seal", Foreign::kNotes, Op::kRebuildFix, nullptr},
        ForeignCase{"SealNotesClose", ".seal", Foreign::kNotes, Op::kClose, kJournal},
        ForeignCase{"SealContainerOpenAppend", ".seal", Foreign::kContainer, Op::kOpenAppend,
                    nullptr},
        ForeignCase{"SealContainerValidate", ".seal", Foreign::kContainer, Op::kValidate,
                    nullptr},
        ForeignCase{"SealContainerCreate", ".seal", Foreign::kContainer, Op::kCreate, nullptr},
        ForeignCase{"SealContainerClose", ".seal", Foreign::kContainer, Op::kClose, kJournal},
        ForeignCase{"SealLinkOpenAppend", ".seal", Foreign::kLink, Op::kOpenAppend, nullptr},
        ForeignCase{"SealLinkValidate", ".seal", Foreign::kLink, Op::kValidate, nullptr},
        ForeignCase{"SealLinkCreate", ".seal", Foreign::kLink, Op::kCreate, nullptr},
        ForeignCase{"SealLinkClose", ".seal", Foreign::kLink, Op::kClose, kJournal},
        ForeignCase{"CreatingNotesCreate", ".creating", Foreign::kNotes, Op::kCreate, nullptr},
        ForeignCase{"CreatingContainerCreate", ".creating", Foreign::kContainer, Op::kCreate,
                    nullptr},
        ForeignCase{"CreatingLinkCreate", ".creating", Foreign::kLink, Op::kCreate, nullptr},
        ForeignCase{"CreatingNotesCreateByName", ".creating", Foreign::kNotes,
                    Op::kCreateByName, nullptr},
        ForeignCase{"CreatingContainerCreateByName", ".creating", Foreign::kContainer,
                    Op::kCreateByName, nullptr},
        ForeignCase{"CreatingLinkCreateByName", ".creating", Foreign::kLink, Op::kCreateByName,
                    nullptr},
        ForeignCase{"RepackNotesOpenAppend", ".repack", Foreign::kNotes, Op::kOpenAppend,
                    nullptr},
        ForeignCase{"RepackNotesRepack", ".repack", Foreign::kNotes, Op::kRepack, kRepackCopy},
        ForeignCase{"RepackContainerRebuildFix", ".repack", Foreign::kContainer,
                    Op::kRebuildFix, nullptr},
        ForeignCase{"RepackContainerRepack", ".repack", Foreign::kContainer, Op::kRepack,
                    kRepackCopy},
        ForeignCase{"RepackLinkRepack", ".repack", Foreign::kLink, Op::kRepack, kRepackCopy}),
    [](const ::testing::TestParamInfo<ForeignCase>& param_info) { return param_info.param.name; });

// Three processes create one path at the same moment, round after round:
// exactly one succeeds, the others fail as a create of an existing file does,
// the path never holds an unfinished file, and nothing is left beside it.
// By both ways, and by name with a file name that leaves no room for a
// temporary name of each create's own.
struct RaceCase {
  const char* name;
  CreateWay way;
  size_t name_len;  // of the file name
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class RacingCreatesTest : public DerivedNamesTest,
                          public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RacingCreatesTest, ExactlyOneWinsAndTheOthersFindTheFile) {
  constexpr int kRounds = 150;
  constexpr int kRacers = 3;
  const std::string file_name = std::string(GetParam().name_len - 7, 'p') + ".tarvel";
  path_ = dir_.file(file_name);
  const std::string exists = "Io: " + path_ + ": File exists (os error 17)";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go[2], said[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(said), 0);
    std::vector<std::unique_ptr<Child>> racers;
    for (int i = 0; i < kRacers; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        close(said[0]);
        char x;
        if (read(go[0], &x, 1) != 1) _exit(2);
        Result<Container> c = Container::create(path_, fixed_schema(4), "s", "w", 0, kArea, {},
                                                env_for(GetParam().way));
        // One line per racer; the pipe takes it whole.
        const std::string line = err(c) + "\n";
        _exit(write(said[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                             : 1);
      }
      racers.push_back(std::make_unique<Child>(pid));
    }
    close(go[0]);
    close(said[1]);
    ASSERT_EQ(write(go[1], "xxx", kRacers), kRacers);
    close(go[1]);
    // Until every racer has spoken, whatever stands at the path is whole.
    std::string lines;
    pollfd done{said[0], POLLIN, 0};
    for (;;) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(path_, ec);
      if (!ec) {
        ASSERT_EQ(size, PREAMBLE_LEN + kArea) << "an unfinished file at the path";
      }
      if (poll(&done, 1, 0) > 0) {
        char buf[512];
        const ssize_t n = read(said[0], buf, sizeof buf);
        if (n <= 0) break;
        lines.append(buf, static_cast<size_t>(n));
      }
    }
    close(said[0]);
    for (auto& racer : racers) racer->reap();
    std::multiset<std::string> got;
    for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
      got.insert(lines.substr(at, nl - at));
    }
    ASSERT_EQ(got, (std::multiset<std::string>{"ok", exists, exists}));
    ASSERT_EQ(names(), std::set<std::string>{file_name});
    ASSERT_EQ(records_of(path_), "");
    fs::remove(path_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RacingCreatesTest,
    ::testing::Values(RaceCase{"Unnamed", CreateWay::kUnnamed, 8},
                      RaceCase{"Named", CreateWay::kNamed, 8},
                      RaceCase{"NamedWithoutRoomForNumbers", CreateWay::kNamed, 240}),
    [](const ::testing::TestParamInfo<RaceCase>& param_info) { return param_info.param.name; });

// File names of 251 to 255 bytes, whose journal's name (5 bytes more) the
// file system refuses. Such a file has no pending journal: readers and the
// reporting tools read it. Every writer refuses it up front, as it could
// never close a frame, and leaves it as it was.
TEST_F(DerivedNamesTest, FileWhoseJournalNameIsTooLong) {
  for (size_t len = 251; len <= 255; ++len) {
    SCOPED_TRACE(std::to_string(len) + " bytes");
    const std::string path = dir_.file(std::string(len - 7, 'n') + ".tarvel");
    const std::string refused = "Usage: the seal journal \"" + path +
                                ".seal\" would have a name too long for the file system, so a "
                                "writer could never close a frame; give the file a shorter name";
    EXPECT_EQ(err(Container::create(path, fixed_schema(4), "s", "w", 0, kArea, {})), refused);
    EXPECT_TRUE(names().empty());

    make_container(path_, 0, 10);
    fs::rename(path_, path);
    const std::string bytes = read_file(path);
    EXPECT_EQ(records_of(path), u32s(0, 10));
    EXPECT_EQ(err(validate(path)), "ok");
    EXPECT_EQ(err(rebuild_headers(path, false)), "ok");
    EXPECT_EQ(err(Container::open_append(path)), refused);
    EXPECT_EQ(err(repack(path, 1)), refused);
    EXPECT_EQ(err(rebuild_headers(path, true)), refused);
    EXPECT_TRUE(read_file(path) == bytes);
    EXPECT_EQ(names().size(), 1u);
    fs::remove(path);
  }
}

// Names that fit the journal but not a longer derived name: the step that
// needs that name fails, naming it, and everything else works as before.
TEST_F(DerivedNamesTest, LongerDerivedNamesFailOnlyTheirStep) {
  // ".repack" takes 7 bytes: 250 + 7 is too long, the journal's 255 not.
  const std::string path = dir_.file(std::string(250 - 7, 'r') + ".tarvel");
  make_container(path, 0, 10);
  EXPECT_EQ(err(repack(path, 1)), "Usage: the temporary file of the repack \"" + path +
                                      ".repack\" would have a name too long for the file "
                                      "system; give the file a shorter name");
  {
    Container w = value_or_die(Container::open_append(path));
    TARVEL_ASSERT_OK(w.append_record(u32(10)));
    TARVEL_ASSERT_OK(w.close_frame(2, 3));
  }
  EXPECT_EQ(records_of(path), u32s(0, 11));
  fs::remove(path);

  // ".creating" (9 bytes) and the numbers after it: create makes its file
  // without a name where it can. By name, a file name without room for the
  // numbers takes the shorter name that creates used to share, and one
  // without room for that fails naming it.
  for (const size_t len : {size_t{240}, size_t{246}, size_t{247}}) {
    SCOPED_TRACE(std::to_string(len) + " bytes");
    const std::string longer = dir_.file(std::string(len - 7, 'c') + ".tarvel");
    EXPECT_EQ(err(Container::create(longer, fixed_schema(4), "s", "w", 0, kArea, {})), "ok");
    fs::remove(longer);
    EXPECT_EQ(err(Container::create(longer, fixed_schema(4), "s", "w", 0, kArea, {},
                                    env_for(CreateWay::kNamed))),
              len + 9 <= 255 ? "ok"
                             : "Usage: the temporary file of the create \"" + longer +
                                   ".creating\" would have a name too long for the file "
                                   "system; give the file a shorter name");
    fs::remove(longer);
    EXPECT_TRUE(names().empty());
  }

  // ".seal.orphaned" takes 14 bytes: a create that finds a complete journal
  // beside the path, which it must set aside, fails naming the name it
  // cannot make, and leaves the journal where it is.
  const std::string orphan = dir_.file(std::string(245 - 7, 'o') + ".tarvel");
  {
    FaultEnv env;
    Container w = create_or_die(orphan, fixed_schema(4), kArea, {}, env);
    TARVEL_ASSERT_OK(w.append_record(u32(1)));
    TARVEL_ASSERT_OK(w.flush_data());
    env.die_at(FaultEnv::kWrite, 3);  // the splice's first write
    TARVEL_EXPECT_ERROR(w.close_frame(1, 3));
    env.crash();
  }
  fs::remove(orphan);
  const std::string journal = read_file(orphan + ".seal");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(err(Container::create(orphan, fixed_schema(4), "s", "w", 0, kArea, {})),
            "Usage: the set-aside seal journal \"" + orphan +
                ".seal.orphaned\" would have a name too long for the file system; give the file "
                "a shorter name");
  EXPECT_TRUE(read_file(orphan + ".seal") == journal);
  EXPECT_EQ(names().size(), 1u);
}

}  // namespace
}  // namespace tarvel::testing
