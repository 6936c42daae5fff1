#include "container/internal/new_file.h"

#include <errno.h>

#include <atomic>
#include <utility>
#include <vector>

#include "container/error.h"
#include "container/internal/leftovers.h"
#include "container/internal/names.h"
#include "container/internal/text.h"
#include "container/internal/writer_lock.h"

namespace tarvel {

namespace {

// The numbers of this process's temporary names, one for each try.
std::atomic<uint64_t> next_creating{0};

// Removes what creates by name left where none holds it: at creating_path
// of "path", the name they used to share, and at names of their own.
// Errors are ignored: tidying up never fails a create.
void remove_named_leftovers(Env& env, const std::string& path) {
  const std::string creating = creating_path(path);
  (void)remove_creating_leftover_at(env, creating);
  Result<std::vector<std::string>> found = find_unique_creating_paths(env, creating);
  if (!found) return;
  for (const std::string& name : *found) (void)remove_creating_leftover_at(env, name);
}

// A new file at a name of its own, where the file system has no files
// without a name (see open_new_file).
Result<NewFile> open_named(Env& env, const std::string& path) {
  remove_named_leftovers(env, path);
  const uint64_t pid = env.process_id();
  for (int tries = 0; tries < MAX_CREATING_TRIES; ++tries) {
    NewFile made;
    made.temp = unique_creating_path(path, pid, next_creating.fetch_add(1));
    // An exclusive create never follows a link: whatever stands at the
    // name, even a leftover of an earlier process of this id, is another
    // try's concern.
    Result<std::unique_ptr<File>> opened = env.open(made.temp, OpenMode::kCreateNew);
    if (!opened && is_name_too_long(opened.error())) {
      // A file name that leaves no room for the numbers: the name that
      // creates used to share, which one create at a time holds. One that
      // holds it now is at work on this path, as an existing file is.
      made.temp = creating_path(path);
      opened = env.open(made.temp, OpenMode::kCreateNew);
      if (!opened && is_exists(opened.error())) {
        TARVEL_TRY_ASSIGN(const Leftover left, remove_creating_leftover_at(env, made.temp));
        if (left == Leftover::kLive) return Error::io_at(path, IoFailure::os(EEXIST));
        if (left == Leftover::kForeign) return not_ours(made.temp, "temporary file of a create");
        continue;
      }
    }
    if (!opened) {
      const Error& e = opened.error();
      if (is_exists(e)) continue;
      if (is_name_too_long(e)) return name_too_long(made.temp, "temporary file of the create");
      return std::move(opened).error().with_path(path);
    }
    made.file = std::move(*opened);
    Result<LockResult> got = take_writer_lock(env, *made.file);
    if (!got) {
      discard_new_file(env, made);
      return std::move(got).error().with_path(path);
    }
    // Held: another create takes this empty file for a leftover and
    // removes it.
    if (*got == LockResult::kHeld) continue;
    // Under the lock no create takes it for a leftover any more; one that
    // did before may have removed the name, and the file is then no one's.
    Result<FileIdentity> held = made.file->identity();
    if (!held) {
      discard_new_file(env, made);
      return std::move(held).error().with_path(path);
    }
    Result<FileIdentity> named = env.identity(made.temp);
    if (named && *named == *held) return made;
  }
  return Error::usage("the temporary files of a create of " + quoted(path) +
                      " were taken away again and again before they could be locked; try again");
}

}  // namespace

Result<NewFile> open_new_file(Env& env, const std::string& path) {
  Result<std::unique_ptr<File>> unnamed = env.open_unnamed(parent_dir(path));
  if (!unnamed) {
    if (is_unsupported(unnamed.error())) return open_named(env, path);
    return std::move(unnamed).error().with_path(path);
  }
  NewFile made;
  made.file = std::move(*unnamed);
  // Nothing else can reach the file before it has a name, so the lock is
  // free; it is taken before the name, so that the file is never at the
  // path unlocked.
  TARVEL_TRY(lock_writer(env, *made.file, path));
  return made;
}

Status place_new_file(Env& env, NewFile& made, const std::string& path) {
  if (made.temp.empty()) return made.file->link_to(path).map_error(io_at(path));
  Status moved = env.rename_noreplace(made.temp, path);
  if (moved) return {};
  Result<FileIdentity> held = made.file->identity();
  Result<FileIdentity> named = env.identity(path);
  if (held && named && *held == *named) {
    remove_if_still(env, made.temp, *made.file);
    return {};
  }
  return std::move(moved).error().with_path(path);
}

void discard_new_file(Env& env, NewFile& made) {
  if (!made.temp.empty() && made.file != nullptr) remove_if_still(env, made.temp, *made.file);
}

}  // namespace tarvel
