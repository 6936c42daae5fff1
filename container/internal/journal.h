// The seal journal: a redo file next to the container through which a frame
// close makes its in-place writes crash-safe. Its byte layout is in
// format.h.
//
// A writer's journal is named after the file's own path ("file_path" below:
// file_path_of, fixed when the file is opened), and a replay applies a
// journal only to the file it was written for (journal_belongs in
// splice_evidence.h).
#ifndef TARVEL_CONTAINER_INTERNAL_JOURNAL_H_
#define TARVEL_CONTAINER_INTERNAL_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/file.h"
#include "container/format.h"
#include "container/internal/names.h"
#include "container/result.h"

namespace tarvel {

// The journal's name is journal_path (names.h) of the file's own path.

// Whether "e", from a look at a journal's name, says that no journal of the
// library's is there: nothing is (ENOENT), a symbolic link is, which the
// library never follows at a name it makes for itself (ELOOP), or the name
// is too long for any file to be there (ENAMETOOLONG).
bool no_journal_at(const Error& e);

// Usage "the seal journal "<journal>" would have a name too long for the
// file system, so a writer could never close a frame; give the file a
// shorter name": how every writer refuses a file whose journal cannot
// exist, before it writes anything.
Error journal_name_too_long(const std::string& journal);

// --- The journal's one name ---
// A writer's seal journal is named after the file's own path, fixed at the
// open (file_path_of). Every journal write is preceded by check_one_name, so
// that a journal is written only where every later open of the file finds
// it: beside the one name the file has, and only while that name is still
// the writer's file.

// Usage ""<path>" was moved or removed since it was opened; open it again by
// its current name to close frames or rewrite its headers".
Error moved_since_open(const std::string& path);

// Usage ""<path>" has several names (hard links), so its seal journal would
// have several names too; a writer needs a file with exactly one name".
Error several_names(const std::string& path);

// Whether "file_path", the file's own path, still names the open file whose
// identity is "file", and that file has no other name: moved_since_open when
// the name is gone or names another file, several_names when the file has
// more than one name. "path", the caller's path, goes into the messages; any
// other failure to look the name up is an Io error carrying "file_path".
// One stat of the name.
Status check_one_name(Env& env, const std::string& file_path, const FileIdentity& file,
                      const std::string& path);

// What a complete journal asks a replay to write: views into its bytes.
struct JournalContent {
  uint64_t tail_start = 0;
  std::string_view zone;
  std::string_view frame;
};

// The content of a complete journal, one that a replay would apply; nullopt
// for an incomplete one (a torn write, a damaged file, a foreign file of
// that name). Only the journal itself is looked at.
std::optional<JournalContent> parse_journal(std::string_view image);

// Whether "image" is a complete journal.
bool journal_is_complete(std::string_view image);

// Writes the whole journal of the file at "file_path", its head, body fields
// and zone in one write and the frame from "frame" itself in a second, then
// flushes it and its directory. The journal's name is opened never through a
// symbolic link and without cutting what is there: a file there that the
// library did not write (a link, or one that may_be_journal in leftovers.h
// refuses) fails with not_ours naming it, before anything is written, and
// stays as it was; one that the library wrote is emptied first. The open's
// error carries the journal path; a failed write or flush leaves the
// partial journal on disk. "*made", when given, is set to true once the
// journal file is this close's (created, or an old journal emptied), and
// "*written", when given, gets that journal file's identity before "*made"
// is set and anything is written, so that a caller cleaning up after a
// failure, or once the journal is no longer needed, removes only a journal
// that is its own. "image", when given, is the buffer the journal's head and
// zone are built in, kept by the caller from one close to the next.
Status write_journal(Env& env, const std::string& file_path, uint64_t tail_start,
                     std::string_view zone, std::string_view frame, bool* made = nullptr,
                     std::string* image = nullptr, FileIdentity* written = nullptr);

// Applies the complete journal of the file at "file_path", which the caller
// holds the writer's lock on through "locked", and removes it; removes an
// incomplete one that the library may have written (may_be_journal) and
// leaves any other file at the name alone; does nothing when there is no
// journal (no_journal_at). "path" is the path the caller was given, for the
// messages.
//   - A journal name too long for the file system fails with
//     journal_name_too_long.
//   - A journal that exists but cannot be read fails with an Io error
//     carrying the journal's path, and nothing is written.
//   - A complete journal is applied only while "file_path" names the locked
//     file and the file has that one name (check_one_name), and only when it
//     belongs to the file (journal_belongs in splice_evidence.h); otherwise the replay fails with
//     that refusal, or with Usage "the seal journal "<journal>" belongs to
//     another file or is out of date; it was neither replayed nor removed",
//     and the journal stays.
//   - The journal is written into the locked file itself, opened again for
//     writing by "file_path" (its open's error carries "path"); a failed
//     write keeps the journal.
//   - A journal is removed only while its name is still the journal file
//     that was read.
Status replay_journal(Env& env, const std::string& path, const std::string& file_path,
                      File& locked);

// Removes the journal, if it is still the file "own", and flushes its
// directory so that the removal is durable. Every error is ignored: for a
// journal that may be incomplete.
void remove_journal(Env& env, const std::string& file_path, const FileIdentity& own);

// Makes sure that the journal "own" does not stay complete at the journal
// path: removes it (durably), or when the removal fails, cuts it to length 0
// and flushes it, which leaves it incomplete. A missing journal, or one that
// is no longer "own" (another file's journal now stands at that name), is
// success and is left alone. When neither works, fails with an Io error
// carrying the journal's path.
Status discard_journal(Env& env, const std::string& file_path, const FileIdentity& own);

// For create, once the name "file_path" is the new file's: a complete journal
// found at its journal path may be the only redo of a live writer whose file
// was renamed away, so it is moved aside to orphaned_path (names.h) with the
// first free number, at most MAX_ORPHANED of them, never over an earlier
// one, and the directory is flushed. An incomplete one that the library may
// have written is removed, durably; any other file there, a symbolic link
// included, is left alone. A journal name too long for the file system
// fails with journal_name_too_long, and a set-aside name too long with
// name_too_long (leftovers.h). A journal that is there but cannot be read,
// which would fail every later replay too, fails with an Io error carrying
// the journal's path, as does a failed move; one that another create moved
// aside first is no failure.
inline constexpr uint64_t MAX_ORPHANED = 1000;
Status set_aside_journal(Env& env, const std::string& file_path);

// The writes of a frame close: the frame at tail_start, the length cut right
// behind it, the zone at offset 16, one full flush. The first failure stops.
// The splice lock (file.h) is held throughout, where it can be taken.
Status splice(File& file, uint64_t tail_start, std::string_view zone,
              std::string_view frame);

}  // namespace tarvel

#endif  // TARVEL_CONTAINER_INTERNAL_JOURNAL_H_
