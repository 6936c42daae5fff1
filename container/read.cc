// Reading closed frames and the whole records of the raw tail (a read-only
// Container's in snapshot.cc). Nothing here changes the file, the headers,
// the buffer or a counter.
#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "container/container.h"
#include "container/hash.h"
#include "container/internal/codec.h"
#include "container/internal/text.h"
#include "container/internal/workspace.h"

namespace tarvel {

namespace {

// How many bytes of a prefixed run are read before they are walked: few
// enough to stay in the cache.
constexpr size_t kWalkPiece = 256 << 10;

}  // namespace

Result<std::string> Container::read_frame(uint64_t frame_id) try {
  TARVEL_TRY_ASSIGN(std::string_view body, read_frame_view(frame_id));
  return std::string(body);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Result<std::string> Container::read_frame_at(uint64_t index) try {
  TARVEL_TRY_ASSIGN(std::string_view body, read_frame_at_view(index));
  return std::string(body);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Result<std::string> Container::read_frame_body(const Frame& frame) try {
  TARVEL_TRY_ASSIGN(std::string_view body, read_frame_body_view(frame));
  return std::string(body);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Result<std::string_view> Container::read_frame_view(uint64_t frame_id) {
  TARVEL_TRY(check_process());
  Workspace& w = work();
  // Ids may repeat; the first entry wins. The index covers a prefix of the
  // list, which only ever grows at its end (or is replaced, which resets
  // the index); an entry that no longer matches means it was replaced
  // behind the index's back, and it is rebuilt.
  auto found = w.first_position.find(frame_id);
  if (found != w.first_position.end() &&
      (found->second >= frames_.size() || frames_[found->second].id != frame_id)) {
    w.first_position.clear();
    w.indexed = 0;
  }
  if (w.indexed > frames_.size()) {
    w.first_position.clear();
    w.indexed = 0;
  }
  for (; w.indexed < frames_.size(); ++w.indexed) {
    w.first_position.try_emplace(frames_[w.indexed].id, w.indexed);
  }
  found = w.first_position.find(frame_id);
  if (found == w.first_position.end()) {
    return Error::usage("no frame " + std::to_string(frame_id));
  }
  return read_frame_body_view(frames_[found->second]);
}

Result<std::string_view> Container::read_frame_at_view(uint64_t index) {
  TARVEL_TRY(check_process());
  if (index >= frames_.size()) {
    return Error::usage("no frame at position " + std::to_string(index));
  }
  return read_frame_body_view(frames_[index]);
}

Result<std::string_view> Container::read_frame_body_view(const Frame& frame) {
  TARVEL_TRY(check_process());
  // The fit is checked against what this Container knows of the file, with
  // the same messages as the check at open.
  return read_body(frame, file_len_);
}

Result<std::string_view> Container::read_body(const Frame& frame, uint64_t file_len) {
  TARVEL_TRY(check_frames_fit({&frame, 1}, data_start_, file_len));
  Workspace& w = work();
  TARVEL_TRY(file_->seek(data_start_ + frame.offset));
  // The kept buffer only grows; it is not cleared, every byte of the
  // frame being read into it before it is used.
  if (w.stored.size() < frame.len) w.stored.resize(frame.len);
  TARVEL_TRY(read_exact(*file_, w.stored.data(), frame.len));
  const std::string_view stored(w.stored.data(), frame.len);
  // A level-0 frame is stored raw; anything that looks like a zstd frame is
  // decoded as one, and zstd checks its own content checksum.
  if (!has_zstd_magic(stored)) {
    // Raw bytes carry no checksum of their own, so the one that _frames
    // lists for them is checked before they are handed out as records.
    if (frame.hash != 0) {
      if (const uint64_t got = xxh64(stored); got != frame.hash) {
        return Error::malformed("frame " + std::to_string(frame.id) + " at offset " +
                                std::to_string(frame.offset) +
                                ": checksum mismatch, _frames says " + hex16(frame.hash) +
                                ", the bytes hash to " + hex16(got));
      }
    }
    return stored;
  }
  return w.decoder.decode(stored, &w.body);
}

Result<std::string> Container::read_tail() try {
  // The library's own callers take a string, which is zero-filled as it
  // grows; the Python module reads into its own object instead.
  class StringSink final : public ByteSink {
   public:
    char* room(size_t n) override {
      bytes.resize(n);
      return bytes.data();
    }
    std::string bytes;
  } sink;
  TARVEL_TRY_ASSIGN(const size_t n, read_tail_into(sink));
  sink.bytes.resize(n);
  return std::move(sink.bytes);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Result<size_t> Container::read_tail_into(ByteSink& sink) try {
  TARVEL_TRY(check_process());
  if (!writable_) return read_snapshot_tail(sink);
  const uint64_t start = tail_start();
  if (file_len_ <= start) return 0;
  // Room for the tail as the file holds it, of which the result is the
  // whole records.
  const size_t len = file_len_ - start;
  char* room = sink.room(len);
  if (room == nullptr) return Error::out_of_memory();
  return read_whole_records(start, room, len);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Result<size_t> Container::read_whole_records(uint64_t start, char* to, size_t n) {
  // Fixed-size records are counted without a walk.
  if (schema_.layout.is_fixed()) {
    TARVEL_TRY(read_exact_at(*file_, start, to, n));
    return whole_records_len(std::string_view(to, n), schema_.layout);
  }
  TARVEL_TRY(file_->seek(start));
  // Each prefix tells where the next one is, so a walk over a long run
  // waits for memory at every record; walked right behind the read, a
  // piece at a time, the bytes are still in the cache.
  size_t whole = 0;
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min(n - done, kWalkPiece);
    TARVEL_TRY(read_exact(*file_, to + done, piece));
    done += piece;
    RecordCursor cursor(std::string_view(to + whole, done - whole), schema_.layout);
    cursor.skip_all();
    whole += cursor.pos();
  }
  return whole;
}

}  // namespace tarvel
