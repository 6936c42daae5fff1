#include "container/internal/splice_evidence.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "container/format.h"
#include "container/frames.h"
#include "container/hash.h"
#include "container/headers.h"
#include "container/internal/codec.h"
#include "container/internal/coding.h"
#include "container/internal/text.h"

namespace tarvel {

namespace {

// A power loss keeps or loses each sector of a write as a whole.
constexpr uint64_t kSector = 512;
// The file is compared this many bytes at a time; a multiple of kSector, and
// chunks end at its multiples, so that no sector straddles two chunks.
constexpr uint64_t kChunk = uint64_t{1} << 20;
// A frame's stored bytes are read from the file this many at a time.
constexpr size_t kSourcePiece = size_t{1} << 16;
// The smallest zstd frame with a content checksum: magic, descriptor,
// window descriptor, one empty block's header and the checksum.
constexpr uint64_t kSmallestFrame = 13;

// Reads exactly "n" bytes at "offset" into "buf", which is kept from one
// read to the next.
Status read_into(File& file, uint64_t offset, size_t n, std::string* buf) {
  buf->resize(n);
  TARVEL_TRY(file.seek(offset));
  return read_exact(file, buf->data(), n);
}

// The bytes of a zone's FIXED_HEADERS lines, which open every zone that
// create wrote; npos when the zone does not begin with them.
size_t fixed_lines_len(std::string_view zone) {
  size_t at = 0;
  for (std::string_view key : FIXED_HEADERS) {
    if (zone.substr(at, key.size()) != key || zone.substr(at + key.size(), 1) != ":") {
      return std::string_view::npos;
    }
    const size_t end = zone.find('\n', at);
    if (end == std::string_view::npos) return std::string_view::npos;
    at = end + 1;
  }
  return at;
}

// Whether two frames lists name the same stored bytes. Ids are the
// writer's labels: they may repeat and say nothing of where a frame is.
bool same_frames(std::span<const Frame> a, std::span<const Frame> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Frame& x, const Frame& y) {
    return x.offset == y.offset && x.len == y.len && x.hash == y.hash;
  });
}

bool starts_at(const Frame& frame, uint64_t data_start, uint64_t at) {
  return sat_add(data_start, frame.offset) == at;
}

// Whether "frames" describe the data section of "file" as a writer leaves
// it: back to back from offset 0, inside the file, each stored byte for
// byte as its checksum says (a frame without a checksum cannot be checked
// and passes).
Result<bool> describes_file(File& file, const std::vector<Frame>& frames, uint64_t data_start,
                            uint64_t length) {
  uint64_t expect = 0;
  std::string buf;
  for (const Frame& f : frames) {
    if (f.offset != expect || !frame_fits(f, data_start, length)) return false;
    if (f.hash != 0) {
      Xxh64Stream hash;
      for (uint64_t done = 0; done < f.len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(f.len - done, kChunk));
        TARVEL_TRY(read_into(file, data_start + f.offset + done, n, &buf));
        hash.update(buf);
        done += n;
      }
      if (hash.digest() != f.hash) return false;
    }
    expect += f.len;
  }
  return true;
}

// The zone tests of journal_belongs for a file whose zone "zone" is not the
// journal's byte for byte.
Result<bool> zone_fits_journal(File& file, const JournalContent& journal, std::string_view zone,
                               uint64_t data_start, uint64_t length) {
  // The lines that no write changes are the same in the old zone and the
  // new one, so a zone torn by its rewrite still begins with them.
  const size_t fixed = fixed_lines_len(journal.zone);
  if (fixed == std::string_view::npos || zone.substr(0, fixed) != journal.zone.substr(0, fixed)) {
    return false;
  }
  const std::optional<std::vector<Frame>> listed = zone_frames(journal.zone);
  if (!listed) return false;
  const std::optional<std::vector<Frame>> frames = zone_frames(zone);
  // Only a zone write torn by a crash leaves a zone that does not parse.
  if (!frames) return true;
  if (same_frames(*frames, *listed)) return true;
  const uint64_t start = journal.tail_start;
  const std::string_view frame = journal.frame;
  // A close whose zone was not written yet: the journal adds its own frame
  // at the start of the raw tail.
  if (!listed->empty() && starts_at(listed->back(), data_start, start) &&
      listed->back().len == frame.size() &&
      (listed->back().hash == 0 || listed->back().hash == xxh64(frame)) &&
      same_frames(*frames, std::span<const Frame>(*listed).first(listed->size() - 1))) {
    return true;
  }
  // A header rewrite, a fix's included, may list anything; it never changes
  // the file's length, and its frame is the file's last byte.
  const bool rewrite =
      frame.size() == 1 && std::none_of(listed->begin(), listed->end(), [&](const Frame& f) {
        return starts_at(f, data_start, start);
      });
  if (rewrite && length == sat_add(start, 1) &&
      std::all_of(frames->begin(), frames->end(), [&](const Frame& f) {
        const std::optional<uint64_t> end = frame_end(f, data_start);
        return end && *end <= length;
      })) {
    // The last byte of a file without data is the zone's.
    std::string last;
    if (start >= data_start) {
      TARVEL_TRY(read_into(file, start, 1, &last));
    } else {
      last = zone.substr(zone.size() - 1);
    }
    if (last == frame) return true;
  }
  // A list that none of the steps writes is a torn zone's, unless the file
  // holds exactly those frames: then it is a zone of its own, another
  // file's or a later one of this file.
  TARVEL_TRY_ASSIGN(const bool describes, describes_file(file, *frames, data_start, length));
  return !describes;
}

// Whether each byte of "bytes" is an old one: the byte of "old" at its
// offset, where "old" reaches, or zero.
bool old_bytes(std::string_view bytes, std::string_view old) {
  if (old.size() >= bytes.size() && old.substr(0, bytes.size()) == bytes) return true;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0 && (i >= old.size() || bytes[i] != old[i])) return false;
  }
  return true;
}

// "s" from "from" on, or empty where it ends first.
std::string_view from(std::string_view s, size_t at) {
  return at < s.size() ? s.substr(at) : std::string_view();
}

// Whether a content stream's failure says that the frame is damaged (no
// frame of a close) rather than that the file could not be read.
bool damaged_frame(const Error& e) { return !e.is_io(); }

// The tail test of journal_belongs: the bytes of "file" from "start" to
// its end "length" are what the splice of "frame" can have left over the
// old raw tail, which the frame's content is.
Result<bool> tail_fits(File& file, uint64_t start, uint64_t length, std::string_view frame) {
  if (length < start) return false;
  const uint64_t reach = length - start;
  ContentStream tail(frame);
  uint64_t tail_seen = 0;
  std::string bytes;
  std::string old;
  for (uint64_t at = start; at < length;) {
    const uint64_t end = std::min(length, (at / kChunk + 1) * kChunk);
    const size_t n = static_cast<size_t>(end - at);
    TARVEL_TRY(read_into(file, at, n, &bytes));
    // The old tail's bytes at the same offsets, as far as it reaches: the
    // frame is decoded no further than the file goes.
    old.clear();
    while (old.size() < n) {
      Result<std::string_view> piece = tail.next(n - old.size());
      if (!piece) {
        if (damaged_frame(piece.error())) return false;
        return std::move(piece).error();
      }
      if (piece->empty()) break;
      old.append(*piece);
    }
    tail_seen += old.size();
    const std::string_view written = from(frame, static_cast<size_t>(at - start)).substr(0, n);
    for (size_t s = 0; s < n;) {
      const size_t e = static_cast<size_t>(std::min<uint64_t>(n, ((at + s) / kSector + 1) * kSector - at));
      const std::string_view sector = std::string_view(bytes).substr(s, e - s);
      const std::string_view was = from(old, s).substr(0, e - s);
      bool fits = old_bytes(sector, was);
      if (!fits && s < written.size()) {
        // The frame's write reached this sector: its bytes as far as the
        // frame goes, then the sector's old bytes.
        const size_t k = std::min(e, written.size()) - s;
        fits = sector.substr(0, k) == written.substr(s, k) &&
               old_bytes(sector.substr(k), from(was, k));
      }
      if (!fits) return false;
      s = e;
    }
    at = end;
  }
  // Beyond the frame the file reaches only as far as the old tail did;
  // further bytes were written after the journal's step.
  return reach <= frame.size() || tail_seen >= reach;
}

// Whether "head" begins a zstd frame as a close writes it: the magic, then
// a descriptor with the content checksum flag, no content size (nor the
// single-segment flag, which implies one), no dictionary and the reserved
// bit clear.
bool close_frame_header(std::string_view head) {
  if (head.size() < ZSTD_MAGIC.size() + 1 || !has_zstd_magic(head)) return false;
  const auto descriptor = static_cast<uint8_t>(head[ZSTD_MAGIC.size()]);
  return (descriptor & 0xEB) == 0 && (descriptor & 0x04) != 0;
}

// Walks records of "layout" over bytes that arrive in pieces, to tell
// whether they end at a record's end.
class RecordWalk {
 public:
  explicit RecordWalk(const RecordLayout& layout) : layout_(layout) {}

  void feed(std::string_view piece) {
    if (layout_.is_fixed()) {
      total_ += piece.size();
      return;
    }
    while (!piece.empty()) {
      if (body_left_ > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(body_left_, piece.size()));
        body_left_ -= k;
        piece.remove_prefix(k);
        continue;
      }
      prefix_[prefix_have_++] = piece[0];
      piece.remove_prefix(1);
      if (prefix_have_ == RECORD_PREFIX_LEN) {
        body_left_ = load_le16(prefix_);
        prefix_have_ = 0;
      }
    }
  }

  bool at_record_end() const {
    if (layout_.is_fixed()) return layout_.size != 0 && total_ % layout_.size == 0;
    return body_left_ == 0 && prefix_have_ == 0;
  }

 private:
  const RecordLayout& layout_;
  uint64_t total_ = 0;
  char prefix_[RECORD_PREFIX_LEN] = {};
  size_t prefix_have_ = 0;
  uint64_t body_left_ = 0;
};

// The stored bytes of the frame at "start", read from "file" up to
// "length", one piece at a time into "*buf".
ContentStream::Source file_source(File& file, uint64_t start, uint64_t length,
                                  std::string* buf) {
  return [&file, at = start, length, buf]() mutable -> Result<std::string_view> {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, kSourcePiece));
    TARVEL_TRY(read_into(file, at, n, buf));
    at += n;
    return std::string_view(*buf);
  };
}

// unlisted_close_frame's answer.
using Unlisted = std::optional<uint64_t>;

}  // namespace

Result<bool> journal_belongs(const JournalContent& journal, File& file) try {
  TARVEL_TRY_ASSIGN(const Preamble preamble, read_preamble(file));
  TARVEL_TRY_ASSIGN(const uint64_t length, file.length());
  const uint64_t data_start = preamble.data_start();
  if (length < data_start || journal.zone.size() != preamble.header_area) return false;
  // A frame that starts before the zone's last byte would be written into
  // the zone.
  if (journal.tail_start < data_start - 1) return false;
  std::string zone;
  TARVEL_TRY(read_into(file, PREAMBLE_LEN, preamble.header_area, &zone));
  if (zone != journal.zone) {
    TARVEL_TRY_ASSIGN(const bool fits,
                      zone_fits_journal(file, journal, zone, data_start, length));
    if (!fits) return false;
  }
  // A header rewrite of a file without data names the zone's last byte,
  // which the zone tests have judged; the file ends with the zone.
  if (journal.tail_start == data_start - 1) {
    return journal.frame.size() == 1 && length == data_start;
  }
  return tail_fits(file, journal.tail_start, length, journal.frame);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Result<std::optional<uint64_t>> unlisted_close_frame(File& file, uint64_t tail_start,
                                                     uint64_t length,
                                                     const RecordLayout& layout) try {
  if (length <= tail_start || length - tail_start < kSmallestFrame) return Unlisted();
  if (layout.is_fixed() && layout.size == 0) return Unlisted();
  const uint64_t reach = length - tail_start;
  std::string buf;
  TARVEL_TRY(read_into(file, tail_start, ZSTD_MAGIC.size() + 1, &buf));
  if (!close_frame_header(buf)) return Unlisted();

  // The whole frame decodes, its checksum holds, and its content is whole
  // records.
  uint64_t frame_len = 0;
  uint64_t content_len = 0;
  {
    ContentStream content(file_source(file, tail_start, length, &buf));
    RecordWalk walk(layout);
    for (;;) {
      Result<std::string_view> piece = content.next(kChunk);
      if (!piece) {
        if (damaged_frame(piece.error())) return Unlisted();
        return std::move(piece).error();
      }
      if (piece->empty()) break;
      walk.feed(*piece);
    }
    if (content.content_len() == 0 || !walk.at_record_end()) return Unlisted();
    frame_len = content.stored_len();
    content_len = content.content_len();
  }
  // Fixed-size records that are themselves such frames read as records.
  if (layout.is_fixed() && frame_len <= layout.size) return Unlisted();
  if (reach > std::max(frame_len, content_len)) return Unlisted();

  // Behind the frame, the old tail that the close had not cut yet: its
  // records at the same offsets, or zeros where they never reached the disk.
  if (reach > frame_len) {
    std::string source_buf;
    ContentStream content(file_source(file, tail_start, length, &source_buf));
    std::string bytes;
    for (uint64_t at = 0; at < reach;) {
      Result<std::string_view> piece = content.next(kChunk);
      if (!piece) return std::move(piece).error();
      if (piece->empty()) return Unlisted();
      const uint64_t piece_end = at + piece->size();
      if (piece_end > frame_len) {
        const uint64_t first = std::max(at, frame_len);
        const uint64_t last = std::min(piece_end, reach);
        if (first < last) {
          TARVEL_TRY(read_into(file, tail_start + first, static_cast<size_t>(last - first), &bytes));
          if (!old_bytes(bytes, piece->substr(static_cast<size_t>(first - at)))) {
            return Unlisted();
          }
        }
      }
      at = piece_end;
    }
  }
  return Unlisted(frame_len);
} catch (const std::bad_alloc&) {
  return Error::out_of_memory();
}

Error close_interrupted_elsewhere(const std::string& path, const std::string& journal) {
  return Error::usage(quoted(path) +
                      " holds a frame close that was interrupted, and its seal journal is not "
                      "beside this name; move the journal to " +
                      quoted(journal) +
                      " and open the file with open_append, or, if the journal is lost, "
                      "rebuild_headers with fix lists the frame");
}

}  // namespace tarvel
