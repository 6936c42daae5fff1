#include "container/internal/journal.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "container/frames.h"
#include "container/hash.h"
#include "container/headers.h"
#include "container/internal/coding.h"
#include "container/internal/leftovers.h"
#include "container/internal/splice_evidence.h"
#include "container/internal/text.h"

namespace tarvel {

namespace {

// tail_start and zone_len open the body.
constexpr uint64_t kBodyFieldsLen = JOURNAL_ZONE_AT - JOURNAL_HEADER_LEN;

}  // namespace

std::optional<JournalContent> parse_journal(std::string_view image) {
  if (image.size() < JOURNAL_HEADER_LEN) return std::nullopt;
  if (std::memcmp(image.data(), JOURNAL_MAGIC, JOURNAL_MAGIC_LEN) != 0) return std::nullopt;
  const uint64_t body_len = load_le64(image.data() + JOURNAL_BODY_LEN_AT);
  // Compared as "length - 22" so that a body_len near the u64 maximum cannot
  // wrap around into a match.
  if (body_len != image.size() - JOURNAL_HEADER_LEN) return std::nullopt;
  if (load_le64(image.data() + JOURNAL_BODY_HASH_AT) != fnv1a64(image.substr(JOURNAL_HEADER_LEN))) {
    return std::nullopt;
  }
  if (body_len < kBodyFieldsLen) return std::nullopt;
  const uint64_t zone_len = load_le64(image.data() + JOURNAL_ZONE_LEN_AT);
  // At least one frame byte must follow the zone image.
  if (zone_len > UINT64_MAX - kBodyFieldsLen) return std::nullopt;
  if (kBodyFieldsLen + zone_len >= body_len) return std::nullopt;
  JournalContent content;
  content.tail_start = load_le64(image.data() + JOURNAL_TAIL_START_AT);
  content.zone = image.substr(JOURNAL_ZONE_AT, static_cast<size_t>(zone_len));
  content.frame = image.substr(JOURNAL_ZONE_AT + static_cast<size_t>(zone_len));
  return content;
}

namespace {

// The journal file at "journal", read whole, with its identity. A file
// there that the library cannot have written ("foreign", by its head) is not
// read on: "image" then holds only its head.
struct ReadJournal {
  std::string image;
  FileIdentity identity;
  bool foreign = false;
};

Result<ReadJournal> read_journal(Env& env, const std::string& journal) {
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> file,
                    env.open_own(journal, OpenMode::kRead).map_error(io_at(journal)));
  ReadJournal read;
  TARVEL_TRY_ASSIGN(read.identity, file->identity().map_error(io_at(journal)));
  TARVEL_TRY_ASSIGN(uint64_t len, file->length().map_error(io_at(journal)));
  if (len > SIZE_MAX) return Error::io_at(journal, IoFailure::os(EFBIG));
  const size_t head = static_cast<size_t>(std::min<uint64_t>(len, JOURNAL_HEAD_LOOK));
  read.image.resize(head);
  TARVEL_TRY(read_exact(*file, read.image.data(), head));
  if (!may_be_journal(read.image, len)) {
    read.foreign = true;
    return read;
  }
  read.image.resize(static_cast<size_t>(len));
  TARVEL_TRY(read_exact(*file, read.image.data() + head, read.image.size() - head));
  return read;
}

Error foreign_journal(const std::string& journal) {
  return Error::usage("the seal journal " + quoted(journal) +
                      " belongs to another file or is out of date; it was neither replayed nor "
                      "removed");
}

// The journal's name "path", opened for a new journal: never through a
// symbolic link, and never cutting a file that the library did not write.
// What the library may have left there (an old journal, or the zeros of
// one whose first write a power loss dropped) is emptied.
Result<std::unique_ptr<File>> open_for_journal(Env& env, const std::string& path) {
  Result<std::unique_ptr<File>> opened = env.open_own(path, OpenMode::kCreateOrOpen);
  if (!opened) {
    if (is_link(opened.error())) return not_ours(path, "seal journal");
    return std::move(opened).error().with_path(path);
  }
  File& file = **opened;
  TARVEL_TRY_ASSIGN(const uint64_t length, file.length().map_error(io_at(path)));
  if (length == 0) return opened;
  const size_t look = static_cast<size_t>(std::min<uint64_t>(length, JOURNAL_HEAD_LOOK));
  TARVEL_TRY_ASSIGN(const std::string head, read_at(file, 0, look).map_error(io_at(path)));
  if (!may_be_journal(head, length)) return not_ours(path, "seal journal");
  TARVEL_TRY(file.truncate(0).map_error(io_at(path)));
  TARVEL_TRY(file.seek(0).map_error(io_at(path)));
  return opened;
}

// Whether the file at "path" is still the file "own".
bool still(Env& env, const std::string& path, const FileIdentity& own) {
  Result<FileIdentity> now = env.identity(path);
  return now && *now == own;
}

}  // namespace

bool journal_is_complete(std::string_view image) { return parse_journal(image).has_value(); }

bool no_journal_at(const Error& e) {
  return is_missing(e) || is_link(e) || is_name_too_long(e);
}

Error journal_name_too_long(const std::string& journal) {
  return Error::usage("the seal journal " + quoted(journal) +
                      " would have a name too long for the file system, so a writer could never "
                      "close a frame; give the file a shorter name");
}

// --- The journal's one name ---

Error moved_since_open(const std::string& path) {
  return Error::usage(quoted(path) +
                      " was moved or removed since it was opened; open it again by its current "
                      "name to close frames or rewrite its headers");
}

Error several_names(const std::string& path) {
  return Error::usage(quoted(path) +
                      " has several names (hard links), so its seal journal would have several "
                      "names too; a writer needs a file with exactly one name");
}

Status check_one_name(Env& env, const std::string& file_path, const FileIdentity& file,
                      const std::string& path) {
  Result<FileIdentity> named = env.identity(file_path);
  if (!named) {
    const Error& e = named.error();
    if (is_missing(e) || is_not_dir(e)) {
      return moved_since_open(path);
    }
    return std::move(named).error().with_path(file_path);
  }
  if (*named != file) return moved_since_open(path);
  if (named->links > 1) return several_names(path);
  return {};
}

Status write_journal(Env& env, const std::string& file_path, uint64_t tail_start,
                     std::string_view zone, std::string_view frame, bool* made,
                     std::string* image_buffer, FileIdentity* written) {
  // The head, the body's fields and the zone are built in one buffer; the
  // frame, which may be large, is written from where it is, so it is never
  // copied. The body's checksum is taken over the two parts in turn.
  std::string local;
  std::string& image = image_buffer != nullptr ? *image_buffer : local;
  image.clear();
  image.reserve(JOURNAL_ZONE_AT + zone.size());
  image.append(JOURNAL_ZONE_AT, '\0');
  image.append(zone);
  std::memcpy(image.data(), JOURNAL_MAGIC, JOURNAL_MAGIC_LEN);
  store_le64(image.data() + JOURNAL_TAIL_START_AT, tail_start);
  store_le64(image.data() + JOURNAL_ZONE_LEN_AT, zone.size());
  const std::string_view fields_and_zone = std::string_view(image).substr(JOURNAL_HEADER_LEN);
  store_le64(image.data() + JOURNAL_BODY_LEN_AT, fields_and_zone.size() + frame.size());
  store_le64(image.data() + JOURNAL_BODY_HASH_AT, fnv1a64(frame, fnv1a64(fields_and_zone)));

  const std::string path = journal_path(file_path);
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> file, open_for_journal(env, path));
  // Nothing is in the file before its identity is known, so a caller told
  // that the file was made always knows which file to clean up.
  if (written != nullptr) {
    TARVEL_TRY_ASSIGN(*written, file->identity());
  }
  if (made != nullptr) *made = true;
  // A journal torn anywhere, between the two writes too, fails the length
  // or hash check and is discarded by the next replay.
  TARVEL_TRY(write_all(*file, image));
  TARVEL_TRY(write_all(*file, frame));
  TARVEL_TRY(file->sync());
  // The journal's directory entry must be durable too, or a crash after the
  // splice could leave the container half-written with no journal to redo it;
  // so a failed directory flush fails the close before the container is
  // touched.
  return sync_parent_dir_checked(env, path);
}

Status replay_journal(Env& env, const std::string& path, const std::string& file_path,
                      File& locked) {
  const std::string journal = journal_path(file_path);
  Result<ReadJournal> read = read_journal(env, journal);
  if (!read) {
    // A file whose journal cannot have a name can never close a frame.
    if (is_name_too_long(read.error())) return journal_name_too_long(journal);
    // Only a missing journal (or a link, which the library never makes
    // there) means that no close is waiting to be redone. A journal we
    // cannot read may hold one, and the container may be half-spliced:
    // going on would read compressed bytes as records.
    if (no_journal_at(read.error())) return {};
    return std::move(read).error().with_path(journal);
  }
  const std::optional<JournalContent> content = parse_journal(read->image);
  if (!content) {
    // A close that never finished writing its journal never touched the
    // container either. Someone else's file at the name stays.
    if (!read->foreign) remove_journal(env, file_path, read->identity);
    return {};
  }
  // Only into the file this journal was written for: the one file that its
  // name leads to, and only a state that its own writer can have left.
  TARVEL_TRY_ASSIGN(const FileIdentity held, locked.identity());
  TARVEL_TRY(check_one_name(env, file_path, held, path));
  TARVEL_TRY_ASSIGN(const bool belongs, journal_belongs(*content, locked));
  if (!belongs) return foreign_journal(journal);
  // The locked file itself, opened again for writing: the lock may be held
  // through a read-only open.
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> file,
                    env.open(file_path, OpenMode::kReadWrite).map_error(io_at(path)));
  TARVEL_TRY_ASSIGN(const FileIdentity opened, file->identity());
  if (opened != held) return moved_since_open(path);
  // On failure the journal stays, so the next replay starts over.
  TARVEL_TRY(splice(*file, content->tail_start, content->zone, content->frame));
  file.reset();
  // A journal left complete would be replayed again later, over whatever
  // was appended in between.
  return discard_journal(env, file_path, read->identity);
}

void remove_journal(Env& env, const std::string& file_path, const FileIdentity& own) {
  const std::string path = journal_path(file_path);
  if (!still(env, path, own)) return;
  (void)env.remove(path);
  // The removal must be durable: a journal that a crash brings back would be
  // replayed over a container that has moved on, cutting off the records
  // appended since and restoring an old header zone.
  sync_parent_dir(env, path);
}

Status discard_journal(Env& env, const std::string& file_path, const FileIdentity& own) {
  const std::string path = journal_path(file_path);
  // Another file's journal may stand at the name by now; it is not ours to
  // remove. (The name is looked at once, just before the removal.)
  Result<FileIdentity> now = env.identity(path);
  if (!now) {
    if (is_missing(now.error())) return {};
    return std::move(now).error().with_path(path);
  }
  if (*now != own) return {};
  Status removed = env.remove(path);
  if (removed) {
    sync_parent_dir(env, path);
    return {};
  }
  if (is_missing(removed.error())) return {};
  // A journal shorter than its own header is incomplete, and a replay drops
  // it without touching the container.
  Result<std::unique_ptr<File>> file = env.open_own(path, OpenMode::kReadWrite);
  if (!file && is_missing(file.error())) return {};
  if (file) {
    Result<FileIdentity> opened = (*file)->identity();
    if (opened && *opened != own) return {};
    if (opened && (*file)->truncate(0) && (*file)->sync()) return {};
  }
  return std::move(removed).error().with_path(path);
}

Status set_aside_journal(Env& env, const std::string& file_path) {
  const std::string path = journal_path(file_path);
  Result<ReadJournal> read = read_journal(env, path);
  if (!read) {
    if (is_name_too_long(read.error())) return journal_name_too_long(path);
    if (no_journal_at(read.error())) return {};
    return std::move(read).error().with_path(path);
  }
  // Someone else's file at the name is not the library's to move or remove.
  if (read->foreign) return {};
  if (!journal_is_complete(read->image)) return discard_journal(env, file_path, read->identity);
  for (uint64_t n = 0; n < MAX_ORPHANED; ++n) {
    const std::string aside = orphaned_path(path, n);
    Status moved = env.rename_noreplace(path, aside);
    if (moved) return sync_parent_dir_checked(env, path);
    const Error& e = moved.error();
    // Another create of this path set it aside first.
    if (is_missing(e)) return {};
    if (is_name_too_long(e)) return name_too_long(aside, "set-aside seal journal");
    if (!is_exists(e)) return std::move(moved).error().with_path(path);
  }
  return Error::usage("the seal journal " + quoted(path) + " cannot be set aside: " +
                      quoted(orphaned_path(path, 0)) + " and its numbered names up to " +
                      quoted(orphaned_path(path, MAX_ORPHANED - 1)) + " are all taken");
}

Status splice(File& file, uint64_t tail_start, std::string_view zone, std::string_view frame) {
  // Readers through any name of the file see the splice lock, from before the
  // first byte changes until the flush.
  const SpliceLockHold in_flight(file);
  TARVEL_TRY(write_all_at(file, tail_start, frame));
  TARVEL_TRY(file.truncate(sat_add(tail_start, frame.size())));
  // The header zone starts right behind the preamble.
  TARVEL_TRY(write_all_at(file, PREAMBLE_LEN, zone));
  return file.sync();
}

}  // namespace tarvel
