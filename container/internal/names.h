// The names that the library derives from a container's path, all in one
// place: the seal journal beside the file, the names a journal is set aside
// to, create's temporary names and repack's. Each is the container's own
// name with a suffix, in the same directory, so that a rename between them
// never leaves the file system.
//
// These names belong to the library. What stands at one of them is taken
// for something the library left there only when it looks like it
// (leftovers.h), and is otherwise never removed or overwritten.
#ifndef TARVEL_CONTAINER_INTERNAL_NAMES_H_
#define TARVEL_CONTAINER_INTERNAL_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container/file.h"
#include "container/result.h"

namespace tarvel {

// "path" with "suffix" appended to its file name. Trailing separators
// belong to the last component; a path without a file name to extend (the
// empty path, the root, a path ending in "..") gets the suffix as a new
// last component instead (".seal" inside that directory).
std::string derived_path(std::string_view path, std::string_view suffix);

// The seal journal: the container's path with ".seal" appended to its file
// name.
std::string journal_path(std::string_view container_path);

// The journal of the file that "container_path" names: journal_path of the
// path with its final symbolic links resolved (resolve_symlinks), so that
// every path to one file finds one journal. A path that is not a symbolic
// link gives journal_path unchanged, and so does one that cannot be
// resolved, whose open then reports why.
std::string journal_path_of(Env& env, const std::string& container_path);

// Where create moves a complete journal that it finds beside a new file:
// "<journal>.orphaned" for "n" = 0, "<journal>.orphaned.<n>" after it.
std::string orphaned_path(std::string_view journal, uint64_t n);

// "<path>.creating": the temporary name of a create before each create had
// a name of its own. No create makes it any more; a later create removes
// what one left there.
std::string creating_path(std::string_view path);

// "<path>.creating.<pid>.<n>": the temporary name of one create of "path"
// by process "pid", where the file system has no files without a name.
std::string unique_creating_path(std::string_view path, uint64_t pid, uint64_t n);

// Whether "candidate" is unique_creating_path of the path whose
// creating_path is "creating", for some pid and number.
bool is_unique_creating_path(std::string_view candidate, std::string_view creating);

// The unique_creating_path names that stand now in the directory of the
// path whose creating_path is "creating", found by listing the directory,
// whose failure this is.
Result<std::vector<std::string>> find_unique_creating_paths(Env& env,
                                                            const std::string& creating);

// "<file>.repack": repack's copy of the file whose own path is "file_path".
std::string repack_path(std::string_view file_path);

}  // namespace tarvel

#endif  // TARVEL_CONTAINER_INTERNAL_NAMES_H_
