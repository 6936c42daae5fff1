#include "container/internal/leftovers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "container/format.h"
#include "container/headers.h"
#include "container/internal/coding.h"
#include "container/internal/text.h"

namespace tarvel {

namespace {

// Whether "head" begins as "magic" does, as far as "head" goes.
bool begins_as(std::string_view head, std::string_view magic) {
  const size_t n = std::min(head.size(), magic.size());
  return head.substr(0, n) == magic.substr(0, n);
}

// Whether all "length" bytes of "file" are zero, read a window at a time
// and only until the first byte that is not.
Result<bool> all_zeros(File& file, uint64_t length) {
  constexpr size_t kWindow = 64 * 1024;
  std::string window(static_cast<size_t>(std::min<uint64_t>(length, kWindow)), '\0');
  TARVEL_TRY(file.seek(0));
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window.size(), length - at));
    TARVEL_TRY(read_exact(file, window.data(), n));
    if (std::string_view(window.data(), n).find_first_not_of('\0') != std::string_view::npos) {
      return false;
    }
    at += n;
  }
  return true;
}

// The lines that open the zone of the container "file" and that no write
// after create changes (FIXED_HEADERS), read a piece at a time up to the
// last of them. Malformed when the zone does not begin with that many.
Result<std::string> fixed_lines_of(File& file) {
  constexpr size_t kPiece = 4096;
  TARVEL_TRY_ASSIGN(const Preamble preamble, read_preamble(file));
  const uint64_t end = preamble.data_start();
  std::string text;
  size_t lines = 0;
  for (uint64_t at = PREAMBLE_LEN; at < end;) {
    TARVEL_TRY_ASSIGN(const std::string piece,
                      read_at(file, at, static_cast<size_t>(std::min<uint64_t>(kPiece, end - at))));
    if (piece.empty()) break;
    for (size_t from = 0;;) {
      const size_t nl = piece.find('\n', from);
      if (nl == std::string::npos) break;
      if (++lines == FIXED_HEADERS.size()) return text.append(piece, 0, nl + 1);
      from = nl + 1;
    }
    text += piece;
    at += piece.size();
  }
  return Error::malformed("the header zone does not begin with the lines that create wrote");
}

// The removal that remove_creating_leftover_at and remove_repack_leftover
// share; "ours" recognises the leftover in the open file.
template <class Recognise>
Result<Leftover> remove_locked_leftover(Env& env, const std::string& name, Recognise&& ours) {
  Result<std::unique_ptr<File>> opened = env.open_own(name, OpenMode::kRead);
  if (!opened) {
    const Error& e = opened.error();
    if (is_missing(e) || is_name_too_long(e) || is_not_dir(e)) return Leftover::kNone;
    // A symbolic link, a FIFO, a socket or a device: never the library's.
    if (is_link(e) || is_not_regular(e)) return Leftover::kForeign;
    return std::move(opened).error().with_path(name);
  }
  File& file = **opened;
  // Without waiting: a create or a repack holds this lock from the moment
  // it made the file to its end. Where the file system has no locks, one
  // writer per file is the caller's rule, and no other is at work.
  TARVEL_TRY_ASSIGN(const LockResult got,
                    file.try_lock(LockMode::kExclusive).map_error(io_at(name)));
  if (got == LockResult::kHeld) return Leftover::kLive;
  // Under the lock, the name must still lead to the file looked at: a
  // create that made it afresh meanwhile holds another file.
  TARVEL_TRY_ASSIGN(const FileIdentity held, file.identity().map_error(io_at(name)));
  Result<FileIdentity> named = env.identity(name);
  if (!named) {
    if (is_missing(named.error())) return Leftover::kNone;
    return std::move(named).error().with_path(name);
  }
  if (held != *named) return Leftover::kForeign;
  // What cannot be read cannot be told from someone's file (a directory,
  // say), and stays.
  Result<bool> leftover = ours(file);
  if (!leftover || !*leftover) return Leftover::kForeign;
  Status removed = env.remove(name);
  if (!removed) {
    if (is_missing(removed.error())) return Leftover::kNone;
    return std::move(removed).error().with_path(name);
  }
  return Leftover::kRemoved;
}

}  // namespace

bool may_be_journal(std::string_view head, uint64_t length) {
  if (length == 0) return true;
  if (begins_as(head, std::string_view(JOURNAL_MAGIC, JOURNAL_MAGIC_LEN))) return true;
  return head.find_first_not_of('\0') == std::string_view::npos;
}

Result<bool> may_be_creating(File& file) {
  TARVEL_TRY_ASSIGN(const uint64_t length, file.length());
  if (length == 0) return true;
  if (length > PREAMBLE_LEN + MAX_HEADER_AREA) return false;
  TARVEL_TRY_ASSIGN(const std::string head,
                    read_at(file, 0, static_cast<size_t>(std::min(length, PREAMBLE_LEN))));
  if (begins_as(head, std::string_view(MAGIC, MAGIC_LEN))) {
    // Create writes the preamble and the zone, and nothing behind them.
    if (head.size() < PREAMBLE_LEN) return true;
    return length <= PREAMBLE_LEN + load_le32(head.data() + HEADER_AREA_AT);
  }
  return all_zeros(file, length);
}

Result<bool> may_be_repack(File& file, File& container) {
  TARVEL_TRY_ASSIGN(const uint64_t length, file.length());
  if (length == 0) return true;
  TARVEL_TRY_ASSIGN(const std::string head,
                    read_at(file, 0, static_cast<size_t>(std::min<uint64_t>(length, MAGIC_LEN))));
  if (!begins_as(head, std::string_view(MAGIC, MAGIC_LEN))) return all_zeros(file, length);
  if (length <= PREAMBLE_LEN) return true;
  TARVEL_TRY_ASSIGN(const std::string fixed, fixed_lines_of(container));
  TARVEL_TRY_ASSIGN(std::string zone, read_at(file, PREAMBLE_LEN, fixed.size()));
  // A repack writes its zone last, over zeros: before that, or where a
  // crash cut it short, the lines are there only in part or not at all.
  zone.resize(std::min(zone.find('\0'), zone.size()));
  return std::string_view(fixed).substr(0, zone.size()) == zone;
}

Result<Leftover> remove_creating_leftover_at(Env& env, const std::string& name) {
  return remove_locked_leftover(env, name, [](File& file) { return may_be_creating(file); });
}

Result<Leftover> remove_repack_leftover(Env& env, const std::string& name, File& container) {
  return remove_locked_leftover(
      env, name, [&container](File& file) { return may_be_repack(file, container); });
}

Error not_ours(const std::string& name, std::string_view what) {
  return Error::usage(quoted(name) + " is in the way: it is no " + std::string(what) +
                      " that this library left there, so it was left alone; move it away");
}

Error name_too_long(const std::string& name, std::string_view what) {
  return Error::usage("the " + std::string(what) + " " + quoted(name) +
                      " would have a name too long for the file system; give the file a shorter "
                      "name");
}

void remove_if_still(Env& env, const std::string& name, File& file) {
  Result<FileIdentity> held = file.identity();
  Result<FileIdentity> named = env.identity(name);
  if (held && named && *held == *named) (void)env.remove(name);
}

}  // namespace tarvel
