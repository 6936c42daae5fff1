// How create makes its new file: written whole, flushed and locked before
// it has the container's name, then given that name by a call that never
// replaces anything. So the path never holds an unfinished file, and of
// several creates of one path exactly one wins; the others fail with the
// EEXIST error carrying the path.
#ifndef TARVEL_CONTAINER_INTERNAL_NEW_FILE_H_
#define TARVEL_CONTAINER_INTERNAL_NEW_FILE_H_

#include <memory>
#include <string>

#include "container/file.h"
#include "container/result.h"

namespace tarvel {

// The new file of a create, locked, before it is placed at its path.
struct NewFile {
  std::unique_ptr<File> file;
  // The temporary name the file stands under until it is placed; empty for
  // a file without a name.
  std::string temp;
};

// How many temporary names one create tries where the file system has no
// files without a name.
inline constexpr int MAX_CREATING_TRIES = 16;

// Opens the new file of a create of "path" and takes the writer's lock on
// it (writer_lock.h), which the new Container keeps:
//   - where the file system allows it, a file without a name in the
//     directory of "path" (Env::open_unnamed), which nothing else can reach;
//   - elsewhere, a file at a name of its own, unique_creating_path(path,
//     pid, n) (names.h) with a number of this process's, created exclusively
//     (never through a symbolic link). Once it is locked, the name must
//     still lead to it, as a create that tidies up may have taken it for a
//     leftover before the lock; otherwise another name is tried,
//     MAX_CREATING_TRIES in all, and then Usage "the temporary files of a
//     create of "<path>" were taken away again and again before they could
//     be locked; try again". What earlier creates left at such names, and
//     at creating_path(path), the name that creates used to share, is
//     removed first where no create holds it (remove_creating_leftover_at
//     in leftovers.h); tidying up never fails the create. A file name that
//     leaves no room for the numbers takes creating_path(path) the same
//     way, which one create holds at a time: another create that holds it
//     fails this one with the EEXIST error carrying "path", and a file
//     there that is no create's with not_ours (leftovers.h).
// The first way makes no temporary name, and so looks at none: it costs no
// more than a create by name did. Errors carry "path"; a temporary name too
// long for the file system fails with name_too_long (leftovers.h).
Result<NewFile> open_new_file(Env& env, const std::string& path);

// Gives the new file, written whole and flushed, the name "path", which
// must be free: otherwise EEXIST carrying "path", and nothing is replaced.
// A move that failed after the file reached "path" (linked there, its
// temporary name not removed, on a file system without a rename that
// refuses to replace) has made the file ours all the same, and the
// temporary name goes.
Status place_new_file(Env& env, NewFile& made, const std::string& path);

// After a failure: removes the temporary name of "made" while it still
// leads to the new file. Errors are ignored.
void discard_new_file(Env& env, NewFile& made);

}  // namespace tarvel

#endif  // TARVEL_CONTAINER_INTERNAL_NEW_FILE_H_
