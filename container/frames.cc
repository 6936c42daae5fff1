#include "container/frames.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "container/internal/entry_reader.h"
#include "container/internal/text.h"

namespace tarvel {

namespace {

// Cuts the next comma-separated field off the front of "*rest"; an absent
// field reads as empty.
std::string_view next_field(std::string_view* rest) {
  size_t comma = rest->find(',');
  std::string_view field = rest->substr(0, comma);
  *rest = comma == std::string_view::npos ? std::string_view() : rest->substr(comma + 1);
  return field;
}

Result<Frame> parse_entry(std::string_view entry) {
  std::string_view rest = entry;
  std::string_view id_text = next_field(&rest);
  std::string_view offset_text = next_field(&rest);
  bool has_hash = rest.find(',') != std::string_view::npos;
  std::string_view len_text = next_field(&rest);
  // Everything after the third comma, further commas included, is the hash.
  std::string_view hash_text = has_hash ? rest : std::string_view();

  uint64_t values[4] = {0, 0, 0, 0};
  const std::string_view texts[4] = {id_text, offset_text, len_text, hash_text};
  for (int i = 0; i < 4; ++i) {
    if (i == 3 && texts[i].empty()) break;
    ParsedUint v = parse_uint(texts[i], i == 3 ? 16 : 10, UINT64_MAX);
    if (!v.ok) {
      return Error::malformed("bad frame " + quoted(entry) + ": " + int_error_text(v.error));
    }
    values[i] = v.value;
  }
  return Frame{values[0], values[1], values[2], values[3]};
}

}  // namespace

std::string render_frames(const std::vector<Frame>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (i > 0) out.push_back(';');
    out += std::to_string(f.id);
    out.push_back(',');
    out += std::to_string(f.offset);
    out.push_back(',');
    out += std::to_string(f.len);
    if (f.hash != 0) {
      out.push_back(',');
      out += hex16(f.hash);
    }
  }
  return out;
}

Result<std::vector<Frame>> parse_frames(std::string_view text, uint64_t* furthest) {
  std::vector<Frame> frames;
  uint64_t end_max = 0;
  if (furthest != nullptr) *furthest = 0;
  if (text.empty()) return frames;
  // No more entries than separators and one; the list is allocated once.
  frames.reserve(count_byte(text, ';') + 1);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // An empty entry is skipped.
    if (*p == ';') {
      ++p;
      continue;
    }
    Frame& frame = frames.emplace_back();
    size_t taken = end - p >= WRITTEN_ENTRY_ROOM ? read_written_entry(p, &frame) : 0;
    if (taken == 0) {
      const void* semi = std::memchr(p, ';', static_cast<size_t>(end - p));
      taken = static_cast<size_t>((semi != nullptr ? static_cast<const char*>(semi) : end) - p);
      TARVEL_TRY_ASSIGN(frame, parse_entry(std::string_view(p, taken)));
    }
    end_max = std::max(end_max, sat_add(frame.offset, frame.len));
    p += taken;
  }
  if (furthest != nullptr) *furthest = end_max;
  return frames;
}

Result<std::vector<Frame>> listed_frames(const Headers& headers, uint64_t* furthest) {
  const std::string* text = headers.get("_frames");
  return parse_frames(text != nullptr ? std::string_view(*text) : std::string_view(), furthest);
}

std::optional<std::vector<Frame>> zone_frames(std::string_view zone) {
  Result<Headers> headers = Headers::parse(zone);
  if (!headers) return std::nullopt;
  Result<std::vector<Frame>> frames = listed_frames(*headers);
  if (!frames) return std::nullopt;
  return std::move(frames).value();
}

Status check_frames_fit(std::span<const Frame> frames, uint64_t data_start,
                        uint64_t file_len) {
  for (const Frame& f : frames) {
    // frame_fits without branches that depend on the frame, as the open
    // tests every frame of its list.
    uint64_t start;
    uint64_t last;
    const bool overflows = __builtin_add_overflow(data_start, f.offset, &start) |
                           __builtin_add_overflow(start, f.len, &last);
    if (!overflows & (last <= file_len)) [[likely]] continue;
    const std::optional<uint64_t> end = frame_end(f, data_start);
    if (!end) return Error::malformed("frame " + std::to_string(f.id) + " overflows a u64 offset");
    return Error::malformed("frame " + std::to_string(f.id) + " ends at " + std::to_string(*end) +
                            " but the file is " + std::to_string(file_len) + " bytes");
  }
  return {};
}

Status check_frames_fit(std::span<const Frame> frames, uint64_t data_start, uint64_t file_len,
                        uint64_t furthest) {
  // Every frame ends by data_start + furthest; the frame that ends there
  // fails when the sum does not fit, and the list is then looked through
  // for the first that fails.
  if (data_start <= file_len && furthest <= file_len - data_start) return {};
  return check_frames_fit(frames, data_start, file_len);
}

uint64_t tail_start(const std::vector<Frame>& frames, uint64_t data_start) {
  // The furthest end, not the last entry's: with an odd list whose last
  // entry lies lower in the file, the raw tail would otherwise begin inside
  // a frame, whose bytes would be read as records and written over by the
  // next close. For every list the library writes the two agree.
  uint64_t end = 0;
  for (const Frame& f : frames) end = std::max(end, sat_add(f.offset, f.len));
  return sat_add(data_start, end);
}

}  // namespace tarvel
