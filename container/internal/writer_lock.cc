#include "container/internal/writer_lock.h"

#include <utility>
#include <vector>

#include "container/internal/journal.h"
#include "container/internal/leftovers.h"
#include "container/internal/retry.h"
#include "container/internal/text.h"

namespace tarvel {

namespace {

// A reader's probe holds a shared lock for a few system calls; a writer that
// meets one tries 5 times more, 1 ms apart, before it concludes that a
// writer holds the file.
constexpr Backoff kProbeRetry{6, 1000, 1000};

// The exclusive lock on "file": kLocked, kHeld or kUnsupported.
Result<LockResult> take_exclusive(Env& env, File& file) {
  LockResult got = LockResult::kHeld;
  TARVEL_TRY(retry(env, kProbeRetry, [&]() -> Result<Look> {
    TARVEL_TRY_ASSIGN(got, file.try_lock(LockMode::kExclusive));
    return got == LockResult::kHeld ? Look::kAfterAWait : Look::kDone;
  }));
  return got;
}

// open_locked, with nullptr in place of the refusal.
Result<std::unique_ptr<File>> open_locked_or_null(Env& env, const std::string& path,
                                                  OpenMode mode) {
  for (int tries = 0; tries < MAX_OPEN_TRIES; ++tries) {
    TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, env.open(path, mode).map_error(io_at(path)));
    TARVEL_TRY_ASSIGN(LockResult got, take_exclusive(env, *file));
    if (got == LockResult::kHeld) return std::unique_ptr<File>();
    if (got == LockResult::kUnsupported) return file;
    // A repack may have put a new file at the path between the open and the
    // lock; the lock on the old one guards nothing.
    TARVEL_TRY_ASSIGN(FileIdentity held, file->identity());
    Result<FileIdentity> named = env.identity(path);
    if (named && *named == held) return file;
  }
  return Error::usage(quoted(path) +
                      " was replaced again and again while it was being opened for writing; open "
                      "it again");
}

// Whether "path" leads to "file". A name that is gone leads to no file;
// where the identities cannot be had (a file layer without them), the name
// is taken for the file's, as it was when the file was opened by it.
bool leads_to(Env& env, const std::string& path, File& file) {
  Result<FileIdentity> named = env.identity(path);
  if (!named) return !is_missing(named.error());
  Result<FileIdentity> held = file.identity();
  return !held || *held == *named;
}

}  // namespace

Error writer_refused(const std::string& path) {
  return Error::usage("another writer holds " + quoted(path));
}

Error recovery_pending(const std::string& path) {
  return Error::usage(quoted(path) +
                      " has a pending seal journal from an interrupted write; recover it "
                      "with open_append, validate or rebuild_headers before reading");
}

Error changed_while_read(const std::string& path) {
  return Error::usage(quoted(path) + " changed while it was being read; open it again");
}

Result<LockResult> take_writer_lock(Env& env, File& file) { return take_exclusive(env, file); }

Status lock_writer(Env& env, File& file, const std::string& path) {
  TARVEL_TRY_ASSIGN(LockResult got, take_exclusive(env, file));
  if (got == LockResult::kHeld) return writer_refused(path);
  return {};
}

Result<std::unique_ptr<File>> open_locked(Env& env, const std::string& path, OpenMode mode) {
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, open_locked_or_null(env, path, mode));
  if (file == nullptr) return writer_refused(path);
  return file;
}

Status remove_creating_leftover(Env& env, const std::string& path, File& file) {
  TARVEL_TRY_ASSIGN(const FileIdentity held, file.identity());
  // A create's name left over is a second name of the file: a file with one
  // name has none (a count of 0 says that the file system cannot tell).
  if (held.links == 1) return {};
  TARVEL_TRY_ASSIGN(const std::string own, resolve_symlinks(env, path).map_error(io_at(path)));
  const std::string creating = creating_path(own);
  std::vector<std::string> names{creating};
  if (Result<std::vector<std::string>> found = find_unique_creating_paths(env, creating); found) {
    names.insert(names.end(), found->begin(), found->end());
  }
  for (const std::string& temp : names) {
    Result<FileIdentity> left = env.identity(temp);
    if (!left || *left != held) continue;
    // A create holds the writer's lock on its file from its first moment to
    // the end of its Container, and the caller holds that lock now: no
    // create is at work on this file, and the name is left over.
    Status removed = env.remove(temp);
    if (!removed && !is_missing(removed.error())) {
      return std::move(removed).error().with_path(temp);
    }
  }
  return {};
}

Result<PendingClose> pending_close(Env& env, const std::string& path, File& file) {
  const std::string journal = journal_path_of(env, path);
  Result<FileIdentity> seen = env.identity(journal);
  if (!seen) {
    if (no_journal_at(seen.error())) return PendingClose::kNone;
    return std::move(seen).error().with_path(journal);
  }
  // A journal stands beside a name. Once the name leads to another file (a
  // repack's copy, or a new file made there after this one was renamed
  // away), the journal is that file's, and that file's writer holds that
  // file's lock: this file's free lock would take the journal for one that
  // a crash left.
  if (!leads_to(env, path, file)) return PendingClose::kNone;
  // A journal that is there but cannot be read may be the repair of a
  // half-spliced close: reading on would hand out its bytes as records. One
  // that is gone meanwhile was the writer's, done with.
  Result<std::string> image = read_own_file(env, journal);
  if (!image) {
    if (no_journal_at(image.error())) return PendingClose::kNone;
    return std::move(image).error().with_path(journal);
  }
  if (!journal_is_complete(*image)) return PendingClose::kNone;
  TARVEL_TRY_ASSIGN(LockResult got, file.try_lock(LockMode::kShared));
  if (got != LockResult::kLocked) return PendingClose::kInFlight;
  // No writer of this file can start while the shared lock is held, so a
  // journal still there now, beside a name that still leads here, is one
  // that nobody is working on.
  Result<FileIdentity> still = env.identity(journal);
  const bool abandoned = still && *still == *seen && leads_to(env, path, file);
  TARVEL_TRY(file.unlock());
  return abandoned ? PendingClose::kRecovery : PendingClose::kNone;
}

Result<bool> writer_is_live(File& file) {
  TARVEL_TRY_ASSIGN(LockResult got, file.try_lock(LockMode::kShared));
  if (got == LockResult::kLocked) TARVEL_TRY(file.unlock());
  return got == LockResult::kHeld;
}

Status replay_unless_writer(Env& env, const std::string& path) {
  TARVEL_TRY_ASSIGN(const std::string file_path, file_path_of(env, path).map_error(io_at(path)));
  const std::string journal = journal_path(file_path);
  if (Result<FileIdentity> seen = env.identity(journal); !seen) {
    if (no_journal_at(seen.error())) return {};
    return std::move(seen).error().with_path(journal);
  }
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> held, open_locked_or_null(env, path, OpenMode::kRead));
  if (held == nullptr) return {};
  return replay_journal(env, path, file_path, *held);
}

// --- A writer bound to its file ---

Result<FileIdentity> check_writer_open(Env& env, const std::string& path,
                                       const std::string& file_path, File& file) {
  TARVEL_TRY_ASSIGN(FileIdentity held, file.identity());
  TARVEL_TRY(check_one_name(env, file_path, held, path));
  return held;
}

Result<std::unique_ptr<File>> open_writer(Env& env, const std::string& path, OpenMode mode,
                                          std::string* file_path) {
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, open_locked(env, path, mode));
  // A create that stopped between its link and the removal of its temporary
  // name left the file a second name, which the check below would refuse.
  TARVEL_TRY(remove_creating_leftover(env, path, *file));
  TARVEL_TRY_ASSIGN(*file_path, file_path_of(env, path).map_error(io_at(path)));
  TARVEL_TRY(check_writer_open(env, path, *file_path, *file));
  // A close interrupted by a crash is completed before anything is read, and
  // only now, under the lock: a live writer's journal is not ours to replay.
  TARVEL_TRY(replay_journal(env, path, *file_path, *file));
  // A repack of this file that stopped left its copy; tidying it up never
  // fails the open.
  (void)remove_repack_leftover(env, repack_path(*file_path), *file);
  return file;
}

}  // namespace tarvel
