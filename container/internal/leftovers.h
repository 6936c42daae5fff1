// What the library may have left at the names it derives (names.h), told
// apart from anything else that may stand there, and its removal.
//
// A crash of the process or of the power can leave, at each name, only what
// the library's own writes to it can have made; each recogniser below
// accepts exactly that. Anything else at the name (a user's notes, a
// container someone named so, a symbolic link, a FIFO, a file that cannot be
// read) is someone's file: it is never removed or overwritten. Tidying up
// leaves it in place and goes on; only an operation that needs the name
// fails, with not_ours naming it. A symbolic link at one of these names is
// never followed.
//
// The temporary files of create and repack are locked (the writer's lock,
// writer_lock.h) from their first moment to their end, so a remover tells a
// live one from a leftover by that lock, taken without waiting.
#ifndef TARVEL_CONTAINER_INTERNAL_LEFTOVERS_H_
#define TARVEL_CONTAINER_INTERNAL_LEFTOVERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "container/error.h"
#include "container/file.h"
#include "container/result.h"

namespace tarvel {

// How much of a file at the journal's name may_be_journal looks at.
inline constexpr size_t JOURNAL_HEAD_LOOK = 512;

// Whether a file of "length" bytes whose first min(length,
// JOURNAL_HEAD_LOOK) bytes are "head" may be a journal that the library
// wrote: it is empty, or its first min(length, 6) bytes are those of
// JOURNAL_MAGIC, or "head" is all zeros (a first write that a power loss
// dropped).
bool may_be_journal(std::string_view head, uint64_t length);

// Whether "file" may be what a create left: no longer than 16 + the
// header_area of its own preamble (16 + MAX_HEADER_AREA when it has none;
// create writes no data), and empty, all zeros, or its first min(length, 6)
// bytes those of MAGIC.
Result<bool> may_be_creating(File& file);

// Whether "file" may be what a repack of the container open as "container"
// left: all zeros (empty included), or its first min(length, 6) bytes are
// those of MAGIC and the lines of its zone that no write after create
// changes (FIXED_HEADERS), as far as they are there, are the container's.
Result<bool> may_be_repack(File& file, File& container);

// What a look at a derived name found.
enum class Leftover {
  kNone,     // nothing there, or a name too long for any file to be there
  kRemoved,  // a leftover of the library, removed
  kLive,     // the temporary file of a create or repack at work: left alone
  kForeign,  // not the library's, or not to be told: left alone
};

// Removes what a create may have left at "name" (creating_path or
// unique_creating_path): a regular file, not a link, that no create holds
// locked and that may_be_creating accepts, looked at under its lock and
// while "name" still leads to it. A symbolic link, a special file, or a
// file that cannot be read (a directory) is kForeign. A failure to open,
// lock, look up or remove what is there is an Io error carrying "name";
// tidying up ignores it, and the file stays.
Result<Leftover> remove_creating_leftover_at(Env& env, const std::string& name);

// As remove_creating_leftover_at, for what a repack of the container open
// as "container" may have left at "name" (repack_path), by may_be_repack.
Result<Leftover> remove_repack_leftover(Env& env, const std::string& name, File& container);

// Usage ""<name>" is in the way: it is no <what> that this library left
// there, so it was left alone; move it away", for an operation that needs
// the name.
Error not_ours(const std::string& name, std::string_view what);

// Usage "the <what> "<name>" would have a name too long for the file
// system; give the file a shorter name".
Error name_too_long(const std::string& name, std::string_view what);

// Removes "name" if it still leads to "file" (one that this operation made
// and holds): a failure is ignored, and someone else's file that came to
// stand at the name meanwhile stays.
void remove_if_still(Env& env, const std::string& name, File& file);

}  // namespace tarvel

#endif  // TARVEL_CONTAINER_INTERNAL_LEFTOVERS_H_
