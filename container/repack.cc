#include "container/repack.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "container/container.h"
#include "container/error.h"
#include "container/frames.h"
#include "container/hash.h"
#include "container/headers.h"
#include "container/internal/codec.h"
#include "container/internal/journal.h"
#include "container/internal/leftovers.h"
#include "container/internal/names.h"
#include "container/internal/text.h"
#include "container/internal/tool_access.h"
#include "container/internal/writer_lock.h"

namespace tarvel {

namespace {

// One encoder per thread, kept from repack to repack: a program that
// repacks a folder of files at level 19 makes its 90 MiB context once, not
// once per file. Freed when the thread ends.
FrameEncoder& thread_encoder() {
  thread_local FrameEncoder encoder;
  return encoder;
}

// Everything the repack writes into the temporary file: the preamble, every
// frame decoded and encoded again, the whole records of the raw tail and,
// last, the header zone with the new frames list. Returns the new file's
// length after its full flush.
Result<uint64_t> write_new_file(Container& old, File& out, int32_t level,
                                uint32_t header_area, uint32_t bits) {
  // Created with the container's permission bits, the copy may have had
  // them narrowed by the file-creation mask; it gets them whole before
  // anything is in it.
  TARVEL_TRY_ASSIGN(uint32_t made, out.permissions());
  if (made != bits) TARVEL_TRY(out.set_permissions(bits));
  Preamble preamble;
  preamble.flags = level != 0 ? FLAG_COMPRESSED : 0;
  preamble.header_area = header_area;
  TARVEL_TRY(write_all(out, preamble.encode()));
  // The zone is written last, over this placeholder, once the new frames
  // list is known.
  TARVEL_TRY(write_all(out, std::string(header_area, '\0')));

  // One frame at a time: decoded, encoded again, written.
  int32_t used_level = level;
  std::vector<Frame> frames;
  frames.reserve(old.frames().size());
  uint64_t offset = 0;
  // The calling thread's encoder serves every frame, of this repack and of
  // the next; the body is read into the old Container's own kept buffers.
  FrameEncoder& encoder = thread_encoder();
  for (const Frame& frame : old.frames()) {
    TARVEL_TRY_ASSIGN(std::string_view body, old.read_frame_body_view(frame));
    TARVEL_TRY_ASSIGN(const int32_t encoded_level, encoder.encode(body, level));
    const std::string_view stored = encoder.stored();
    // A frame that level 0 cannot store raw is a zstd frame: the preamble's
    // flag and the headers then say that the data is compressed.
    if (encoded_level != level) used_level = encoded_level;
    TARVEL_TRY(write_all(out, stored));
    frames.push_back(Frame{frame.id, offset, stored.size(), xxh64(stored)});
    offset = sat_add(offset, stored.size());
  }
  // Only whole records: a torn record at the end of the tail stays behind.
  TARVEL_TRY_ASSIGN(std::string tail, old.read_tail());
  TARVEL_TRY(write_all(out, tail));

  Headers headers = old.headers();
  TARVEL_TRY(headers.set("_frames", render_frames(frames)));
  TARVEL_TRY(headers.set("_compression_level", std::to_string(used_level)));
  TARVEL_TRY(headers.set("_compression", used_level != 0 ? "zstd" : "none"));
  TARVEL_TRY_ASSIGN(std::string zone, headers.render(header_area));
  preamble.flags = used_level != 0 ? FLAG_COMPRESSED : 0;
  TARVEL_TRY(write_all_at(out, 0, preamble.encode() + zone));
  // The whole new file reaches stable storage before it may take the
  // container's name.
  TARVEL_TRY(out.sync());
  return out.length();
}

// How many times a repack makes its copy afresh when another process took
// the name from it before it held the copy's lock.
constexpr int kCopyTries = 16;

// The repack's copy at "temp", created exclusively (never through a link)
// with the permission bits "bits", so that it is never open to more users
// than the container was, not even for a moment, and locked, so that a
// writer tidying up beside it knows that a repack is at work. What an
// earlier repack of the container open as "container" left there goes
// first; anything else there fails the repack, and stays.
Result<std::unique_ptr<File>> open_copy(Env& env, const std::string& temp, uint32_t bits,
                                        File& container) {
  for (int tries = 0; tries < kCopyTries; ++tries) {
    TARVEL_TRY_ASSIGN(const Leftover left, remove_repack_leftover(env, temp, container));
    if (left == Leftover::kLive) {
      return Error::usage(quoted(temp) +
                          " is the copy of a repack still at work; try again once it has finished");
    }
    if (left == Leftover::kForeign) return not_ours(temp, "temporary file of a repack");
    Result<std::unique_ptr<File>> made = env.open_new(temp, bits & 0777);
    if (!made) {
      const Error& e = made.error();
      if (is_exists(e)) continue;
      if (is_name_too_long(e)) return name_too_long(temp, "temporary file of the repack");
      return std::move(made).error().with_path(temp);
    }
    File& copy = **made;
    Result<LockResult> got = take_writer_lock(env, copy);
    if (!got) {
      remove_if_still(env, temp, copy);
      return std::move(got).error().with_path(temp);
    }
    // Held: a writer tidying up takes the empty copy for a leftover and
    // removes it. Once the lock is ours, none does any more; one that did
    // before has removed the name.
    if (*got == LockResult::kHeld) continue;
    Result<FileIdentity> held = copy.identity();
    Result<FileIdentity> named = env.identity(temp);
    if (held && named && *held == *named) return made;
  }
  return Error::usage("the copy " + quoted(temp) +
                      " of the repack was taken away again and again before it could be locked; "
                      "try again");
}

// Usage: the container's name no longer leads to the file that was
// repacked.
Error replaced_during_repack(const std::string& path) {
  return Error::usage(quoted(path) +
                      " was moved or replaced during the repack; what is at that name now was "
                      "left alone, and the repacked copy was not put in its place");
}

// The check that a writer makes before each journal write, made before the
// rename: "file", the container's own path, must still lead to the file
// "held" that was repacked, and that file must have no other name.
Status check_still_repacked(Env& env, const std::string& path, const std::string& file,
                            const FileIdentity& held) {
  Result<FileIdentity> named = env.identity(file);
  if (!named) {
    if (is_missing(named.error()) || is_not_dir(named.error())) {
      return replaced_during_repack(path);
    }
    return std::move(named).error().with_path(file);
  }
  if (*named != held) return replaced_during_repack(path);
  if (named->links > 1) return several_names(path);
  return {};
}

}  // namespace

Result<RepackReport> repack(const std::string& path, int32_t level, Env& env) {
  TARVEL_TRY_ASSIGN(auto head, peek_headers(path, env));
  return repack_with_header_area(path, level, head.first.header_area, env);
}

Result<RepackReport> repack_with_header_area(const std::string& path, int32_t level,
                                             uint32_t header_area, Env& env) try {
  // Held to the end: records a writer appended after the copy began would
  // be gone once the copy takes the container's name. The copy, its rename
  // and the directory flush belong to the file itself: repacked through a
  // symbolic link, the link stays and its target is replaced; a file with
  // several names is refused, as the rename would renew only one of them.
  std::string file;
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> held, open_writer(env, path, OpenMode::kRead, &file));
  TARVEL_TRY_ASSIGN(const FileIdentity held_id, held->identity());
  TARVEL_TRY(check_header_area(header_area));
  TARVEL_TRY_ASSIGN(Container old, ToolAccess::open_inner(path, false, env));

  const std::string temp = repack_path(file);
  TARVEL_TRY_ASSIGN(const uint32_t bits, ToolAccess::permissions(old));
  // Open and locked until the copy has taken the container's name.
  TARVEL_TRY_ASSIGN(std::unique_ptr<File> out, open_copy(env, temp, bits, *held));
  Result<uint64_t> written = Error::out_of_memory();
  try {
    written = write_new_file(old, *out, level, header_area, bits);
  } catch (const std::bad_alloc&) {
    // A damaged frame or tail may ask for more memory than there is; the
    // temporary file is removed as after any other failure.
  }
  if (!written) {
    // Nothing of the container was touched; only the partial copy goes.
    remove_if_still(env, temp, *out);
    return std::move(written).error();
  }
  // A repack takes long enough for the file to be rotated away and a new
  // one made at its name: the copy replaces only the file it was made of.
  // What remains is the moment between this look and the rename, as narrow
  // as a writer's between its check and its journal write.
  if (Status same = check_still_repacked(env, path, file, held_id); !same) {
    remove_if_still(env, temp, *out);
    return std::move(same).error();
  }
  // The one step that changes the container. A failed rename leaves the
  // complete, flushed copy beside the unchanged container.
  TARVEL_TRY(env.rename(temp, file));
  out.reset();
  sync_parent_dir(env, file);

  RepackReport report;
  report.bytes_before = old.file_len();
  report.bytes_after = *written;
  report.frames = old.frames().size();
  return report;
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

}  // namespace tarvel
