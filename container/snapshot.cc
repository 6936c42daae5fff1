// A read-only Container's raw tail: what the open keeps of it, and read_tail
// of a snapshot beside a live writer (see the top of container.h). Nothing
// here changes the file.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/container.h"
#include "container/format.h"
#include "container/internal/codec.h"
#include "container/internal/retry.h"
#include "container/internal/workspace.h"
#include "container/internal/writer_lock.h"

namespace tarvel {

Status Container::note_snapshot_tail() {
  const uint64_t start = tail_start();
  const uint64_t len = file_len_ > start ? file_len_ - start : 0;
  const RecordLayout& layout = schema_.layout;
  snapshot_ = SnapshotTail{};
  // Fixed-size records are whole up to the last multiple of their size; a
  // layout of size 0, which an old file may declare, holds none.
  if (layout.is_fixed()) {
    snapshot_.whole = layout.size == 0 ? 0 : len - len % layout.size;
    return {};
  }
  if (len == 0) {
    snapshot_.whole = 0;
    return {};
  }
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(len, MAX_TORN_PREFIXED));
  TARVEL_TRY_ASSIGN(snapshot_.end, read_exact_at(*file_, file_len_ - kept, kept));
  // A tail that short is kept whole: its whole records are known now.
  if (kept == len) settle_snapshot_whole(whole_records_len(snapshot_.end, layout));
  return {};
}

uint64_t Container::snapshot_whole_of(std::string_view current, size_t walked) const {
  if (snapshot_.end.empty()) return walked;
  // What is left of "current" is the start of a record that runs on into
  // the kept end: shorter than any record, it is all that is copied.
  std::string straddle(current.substr(walked));
  straddle += snapshot_.end;
  return walked + whole_records_len(straddle, schema_.layout);
}

void Container::settle_snapshot_whole(uint64_t whole) {
  snapshot_.whole = whole;
  std::string().swap(snapshot_.end);
}

Result<size_t> Container::read_snapshot_tail(ByteSink& sink) {
  const uint64_t start = tail_start();
  const uint64_t len = file_len_ > start ? file_len_ - start : 0;
  bool looked_again = false;
  size_t records = 0;
  TARVEL_TRY_ASSIGN(const bool done, retry(*env_, VIEW_RETRY, [&]() -> Result<Look> {
    TARVEL_TRY_ASSIGN(uint64_t now, file_->length());
    if (len == 0 && now >= start) {
      records = 0;
      return Look::kDone;
    }
    // What is read from the file: the snapshot's whole records once their
    // length is known; until then the tail up to its kept end, in room for
    // the tail as the open found it. A file cut below that since holds
    // less, and gives the whole records of what it still holds.
    const uint64_t part = snapshot_.whole ? *snapshot_.whole : len - snapshot_.end.size();
    const uint64_t have = now > start ? std::min(part, now - start) : 0;
    const bool cut_short = have < part;
    char* room = nullptr;
    if (const size_t room_len = snapshot_.whole || cut_short ? have : len; room_len > 0) {
      room = sink.room(room_len);
      if (room == nullptr) return Error::out_of_memory();
    }
    // The records read are walked only while their length is not known:
    // "read" holds the length of those that are whole.
    Result<size_t> read = have;
    if (!snapshot_.whole) {
      read = read_whole_records(start, room, have);
    } else if (Status got = read_exact_at(*file_, start, room, have); !got) {
      read = std::move(got).error();
    }
    // What was read counts only if the file still holds the view it was
    // read under.
    TARVEL_TRY_ASSIGN(ViewCheck seen, check_view());
    if (seen == ViewCheck::kChanged) {
      std::string_view closed;
      TARVEL_TRY_ASSIGN(TailNow found, find_tail(start, &closed));
      if (found == TailNow::kClosed) {
        // The bytes read may be those the close wrote over the tail, so the
        // records come from the frame alone.
        records = closed.size();
        if (records > 0) {
          char* out = sink.room(records);
          if (out == nullptr) return Error::out_of_memory();
          std::memcpy(out, closed.data(), records);
        }
        return Look::kDone;
      }
      if (found == TailNow::kGone) {
        // A zone read just as a new splice began may have been caught
        // mid-write: it is looked at once more before the view counts as
        // gone.
        if (looked_again) return changed_while_read(path_);
        looked_again = true;
        return Look::kAfterAWait;
      }
      // A header rewrite left the tail alone.
    } else if (seen == ViewCheck::kInFlight) {
      return Look::kAfterAWait;
    }
    // A file cut below its listed frames has lost records that a reader of
    // the tail cannot tell from none.
    if (now < start) TARVEL_TRY(check_frames_fit(frames_, data_start_, now));
    if (!read) return std::move(read).error();
    const std::string_view got(room, have);
    if (cut_short) {
      records = snapshot_.whole ? whole_records_len(got, schema_.layout) : *read;
    } else if (snapshot_.whole) {
      records = have;
    } else {
      // From the kept end on, the whole records are the kept bytes, which
      // the file holds unchanged.
      const uint64_t whole = snapshot_whole_of(got, *read);
      if (whole > part) std::memcpy(room + part, snapshot_.end.data(), whole - part);
      settle_snapshot_whole(whole);
      records = whole;
    }
    return Look::kDone;
  }));
  if (!done) return changed_while_read(path_);
  return records;
}

Result<Container::TailNow> Container::find_tail(uint64_t start, std::string_view* records) {
  // Read-only Containers never render a zone: the close's zone buffer is
  // free to hold the zone.
  Workspace& w = work();
  w.zone.resize(preamble_.header_area);
  Status read = file_->seek(PREAMBLE_LEN);
  if (read) read = read_exact(*file_, w.zone.data(), w.zone.size());
  if (!read) {
    if (is_fill_buffer(read.error())) return TailNow::kGone;
    return std::move(read).error();
  }
  const std::optional<std::vector<Frame>> listed = zone_frames(w.zone);
  if (!listed || listed->size() < frames_.size() ||
      !std::equal(frames_.begin(), frames_.end(), listed->begin())) {
    return TailNow::kGone;
  }
  if (listed->size() == frames_.size()) return TailNow::kUntouched;
  // Frames never move, so the one listed next that begins where the tail
  // began is the frame its close made, and its decoded content begins with
  // the tail's whole records.
  const Frame& next = (*listed)[frames_.size()];
  if (next.offset != start - data_start_) return TailNow::kGone;
  TARVEL_TRY_ASSIGN(uint64_t now, file_->length());
  Result<std::string_view> body = read_body(next, now);
  if (!body) {
    // A frame that does not fit, fails its checksum or does not decode is
    // not that frame; only errors of the file itself are passed on.
    const Error& e = body.error();
    if (e.is_io() && !is_fill_buffer(e)) return std::move(body).error();
    return TailNow::kGone;
  }
  // Decoded bytes are vouched for by zstd's checksum, raw ones only by the
  // listed one.
  if (next.hash == 0 && !has_zstd_magic(std::string_view(w.stored.data(), next.len))) {
    return TailNow::kGone;
  }
  uint64_t whole = 0;
  if (snapshot_.whole) {
    whole = *snapshot_.whole;
  } else {
    // The frame's content stands for the bytes before the kept end, and
    // holds the kept bytes behind them as the file did.
    const uint64_t part = (file_len_ > start ? file_len_ - start : 0) - snapshot_.end.size();
    if (body->size() < part) return TailNow::kGone;
    const std::string_view current = body->substr(0, part);
    whole = snapshot_whole_of(current, whole_records_len(current, schema_.layout));
    if (whole > part &&
        body->substr(part, whole - part) != std::string_view(snapshot_.end).substr(0, whole - part)) {
      return TailNow::kGone;
    }
  }
  if (body->size() < whole) return TailNow::kGone;
  if (!snapshot_.whole) settle_snapshot_whole(whole);
  *records = body->substr(0, whole);
  return TailNow::kClosed;
}

}  // namespace tarvel
