// A create stopped at any point: killed at each of its file-layer calls, a
// call failing, a power loss after it returned, and the temporary name that
// a stopped create leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/internal/names.h"
#include "container/rebuild.h"
#include "container/repack.h"
#include "tests/container_test_util.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace tarvel::testing {
namespace {

// Kills its own process with SIGKILL at its "n"th call of the file layer, of
// the Env or of a File it opened, before that call is made.
class KillAtEnv final : public EnvWrapper {
 public:
  KillAtEnv(Env& target, uint64_t n) : EnvWrapper(target), left_(n) {}

  void tick() {
    if (--left_ == 0) kill(getpid(), SIGKILL);
  }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    tick();
    TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, target().open(path, mode));
    return std::unique_ptr<File>(new KillAtFile(this, std::move(file)));
  }
  Result<std::unique_ptr<File>> open_own(const std::string& path, OpenMode mode) override {
    tick();
    TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, target().open_own(path, mode));
    return std::unique_ptr<File>(new KillAtFile(this, std::move(file)));
  }
  Result<std::unique_ptr<File>> open_unnamed(const std::string& dir) override {
    tick();
    TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, target().open_unnamed(dir));
    return std::unique_ptr<File>(new KillAtFile(this, std::move(file)));
  }
  Result<std::vector<std::string>> list_dir(const std::string& dir) override {
    tick();
    return target().list_dir(dir);
  }
  Result<std::unique_ptr<File>> open_new(const std::string& path, uint32_t bits) override {
    tick();
    TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, target().open_new(path, bits));
    return std::unique_ptr<File>(new KillAtFile(this, std::move(file)));
  }
  Status rename(const std::string& from, const std::string& to) override {
    tick();
    return target().rename(from, to);
  }
  Status rename_noreplace(const std::string& from, const std::string& to) override {
    tick();
    return target().rename_noreplace(from, to);
  }
  Status remove(const std::string& path) override {
    tick();
    return target().remove(path);
  }
  Result<FileIdentity> identity(const std::string& path) override {
    tick();
    return target().identity(path);
  }
  Result<std::string> read_link(const std::string& path) override {
    tick();
    return target().read_link(path);
  }

 private:
  class KillAtFile final : public FileWrapper {
   public:
    KillAtFile(KillAtEnv* env, std::unique_ptr<File> file)
        : FileWrapper(std::move(file)), env_(env) {}
    Status seek(uint64_t offset) override { return env_->tick(), FileWrapper::seek(offset); }
    Result<size_t> read(char* buf, size_t n) override {
      return env_->tick(), FileWrapper::read(buf, n);
    }
    Result<size_t> write(const char* buf, size_t n) override {
      return env_->tick(), FileWrapper::write(buf, n);
    }
    Result<uint64_t> length() override { return env_->tick(), FileWrapper::length(); }
    Status truncate(uint64_t length) override {
      return env_->tick(), FileWrapper::truncate(length);
    }
    Status sync() override { return env_->tick(), FileWrapper::sync(); }
    Result<LockResult> try_lock(LockMode mode) override {
      return env_->tick(), FileWrapper::try_lock(mode);
    }
    Status unlock() override { return env_->tick(), FileWrapper::unlock(); }
    Result<FileIdentity> identity() override { return env_->tick(), FileWrapper::identity(); }
    Result<uint32_t> permissions() override { return env_->tick(), FileWrapper::permissions(); }
    Status set_permissions(uint32_t bits) override {
      return env_->tick(), FileWrapper::set_permissions(bits);
    }
    Status link_to(const std::string& path) override {
      return env_->tick(), FileWrapper::link_to(path);
    }

   private:
    KillAtEnv* env_;
  };

  uint64_t left_;
};

constexpr uint32_t kArea = 4096;

// Each test runs with both ways create makes its file (CreateWay).
class CreateCrashTest : public ::testing::TestWithParam<CreateWay> {
 protected:
  Env& env() const { return env_for(GetParam()); }
  Result<Container> create(Env& env) const {
    return Container::create(path_, fixed_schema(3), "s", "w", 0, kArea, {}, env);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // The file at the path is a whole empty container that takes appends,
  // and it is the only name in the directory.
  void expect_whole_empty_container() {
    {
      Container c = value_or_die(Container::open_append(path_));
      EXPECT_EQ(c.records(), 0u);
      EXPECT_TRUE(c.frames().empty());
      EXPECT_EQ(c.file_len(), 16u + kArea);
      TARVEL_ASSERT_OK(c.append_record("abc"));
      TARVEL_ASSERT_OK(c.close_frame(1, 3));
    }
    EXPECT_EQ(value_or_die(value_or_die(Container::open_read(path_)).read_frame(1)), "abc");
    EXPECT_EQ(names(), std::set<std::string>{"c.tarvel"});
  }

  ScratchDir dir_;
  std::string path_ = dir_.file("c.tarvel");
  std::string temp_ = creating_path(path_);
};

INSTANTIATE_TEST_SUITE_P(Ways, CreateCrashTest,
                         ::testing::Values(CreateWay::kUnnamed, CreateWay::kNamed), way_name);

// After a kill at any call, either nothing is at the path and create works
// again, or a whole empty container is there; never a stub that no open
// accepts, and a temporary file left behind goes at the next create.
TEST_P(CreateCrashTest, KilledAtEachCallLeavesNothingOrAWholeContainer) {
  int killed_with_file = 0, killed_without = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    ASSERT_LT(n, 100u) << "create never completed";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAtEnv env(this->env(), n);
      _exit(create(env) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "create failed";
      expect_whole_empty_container();
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (file_exists(path_)) {
      ++killed_with_file;
      expect_whole_empty_container();
    } else {
      ++killed_without;
      { Container c = value_or_die(create(env())); }
      expect_whole_empty_container();
    }
    std::filesystem::remove(path_);
    ASSERT_TRUE(names().empty());
  }
  EXPECT_GT(killed_without, 2);
  EXPECT_GT(killed_with_file, 0);
}

// A create that returned has made its file durable, directory entry and all.
TEST_P(CreateCrashTest, PowerLossAfterCreateKeepsTheFile) {
  FaultEnv env(this->env());
  { Container c = value_or_die(create(env)); }
  env.crash();
  expect_whole_empty_container();
}

// A power loss at any call of a create: what the disk keeps is nothing at
// the path, or a whole empty container there, and a later create of the
// path works and leaves nothing beside it. (The last call, the directory's
// flush, is what makes the file durable.)
TEST_P(CreateCrashTest, PowerLossAtEachCallLeavesNothingOrAWholeContainer) {
  int lost = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("power lost at call " + std::to_string(n));
    ASSERT_LT(n, 100u) << "create never completed";
    FaultEnv power(this->env());
    power.die_at(FaultEnv::kAll, n);
    const bool made = create(power).ok();
    const bool died = power.failed();
    power.crash();
    if (!died) {
      ASSERT_TRUE(made);
      expect_whole_empty_container();
      break;
    }
    if (file_exists(path_)) {
      expect_whole_empty_container();
    } else {
      ++lost;
      { Container c = value_or_die(create(env())); }
      expect_whole_empty_container();
    }
    std::filesystem::remove(path_);
    ASSERT_TRUE(names().empty());
  }
  EXPECT_GT(lost, 2);
}

// A create whose call fails anywhere leaves nothing behind, and the next
// create of the path works.
TEST_P(CreateCrashTest, FailureAtEachCallLeavesNoFile) {
  uint64_t calls;
  {
    FaultEnv env(this->env());
    { Container c = value_or_die(create(env)); }
    calls = env.count(FaultEnv::kAll);
    std::filesystem::remove(path_);
  }
  int failed = 0;
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    FaultEnv env(this->env());
    env.fail_nth(FaultEnv::kAll, n, EIO);
    std::string error;
    {
      Result<Container> c = create(env);
      if (!c) error = err(c);
    }
    ASSERT_TRUE(env.failed());
    if (!error.empty()) {
      ++failed;
      EXPECT_TRUE(names().empty()) << error;
      Container again = value_or_die(create(this->env()));
    }
    expect_whole_empty_container();
    std::filesystem::remove(path_);
  }
  EXPECT_GT(failed, 3);
}

// A temporary file that a live create holds is no leftover: it stops no
// other create and stays. Once no create holds it, the next create by name
// removes it, at the name that creates used to share and at one of a
// create's own; a create without a name makes no temporary name and looks
// at none.
TEST_P(CreateCrashTest, LeftoverGoesUnlessACreateHoldsIt) {
  const std::string own = unique_creating_path(path_, 77, 3);
  const std::set<std::string> with_leftovers{"c.tarvel", "c.tarvel.creating",
                                             "c.tarvel.creating.77.3"};
  for (const std::string& leftover : {temp_, own}) write_file(leftover, "TARV");
  {
    std::vector<std::unique_ptr<File>> held;
    for (const std::string& leftover : {temp_, own}) {
      held.push_back(value_or_die(Env::posix().open(leftover, OpenMode::kRead)));
      ASSERT_EQ(value_or_die(held.back()->try_lock(LockMode::kExclusive)), LockResult::kLocked);
    }
    { Container c = value_or_die(create(env())); }
    EXPECT_EQ(names(), with_leftovers);
    std::filesystem::remove(path_);
  }
  { Container c = value_or_die(create(env())); }
  if (GetParam() == CreateWay::kUnnamed) {
    EXPECT_EQ(names(), with_leftovers);
    for (const std::string& leftover : {temp_, own}) std::filesystem::remove(leftover);
  }
  expect_whole_empty_container();
}

// A create stopped between the link of its file to the path and the removal
// of its temporary name (where the file system has no rename that refuses
// to replace) leaves the file with both names: at the name that creates
// used to share, or at a name of the create's own. Each writer removes the
// second name first; one that names another file is left alone.
TEST_P(CreateCrashTest, WritersRemoveTheTemporaryNameOfTheirFile) {
  // Each writer's result as "ok" or its error.
  const std::pair<const char*, std::function<std::string()>> writers[] = {
      {"open_append", [&] { return err(Container::open_append(path_)); }},
      {"repack", [&] { return err(repack(path_, 1)); }},
      {"rebuild fix", [&] { return err(rebuild_headers(path_, true)); }},
  };
  const std::string second =
      GetParam() == CreateWay::kUnnamed ? temp_ : unique_creating_path(path_, 77, 3);
  for (const auto& [name, run] : writers) {
    SCOPED_TRACE(name);
    { Container c = value_or_die(create(env())); }
    std::filesystem::create_hard_link(path_, second);
    EXPECT_EQ(run(), "ok");
    EXPECT_EQ(names(), std::set<std::string>{"c.tarvel"});
    EXPECT_EQ(std::filesystem::hard_link_count(path_), 1u);

    write_file(second, "another file");
    EXPECT_EQ(run(), "ok");
    EXPECT_EQ(read_file(second), "another file");
    std::filesystem::remove(second);
    std::filesystem::remove(path_);
  }
}

}  // namespace
}  // namespace tarvel::testing
