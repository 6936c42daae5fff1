// Seal journals and header zones built by hand, for the tests of the
// journal and of recovery: every field can be made right or wrong.
#ifndef TARVEL_TESTS_JOURNAL_FILES_H_
#define TARVEL_TESTS_JOURNAL_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/frames.h"
#include "container/hash.h"
#include "container/headers.h"
#include "tests/result_assertions.h"

namespace tarvel::testing {

inline std::string u64le(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A journal image from its raw fields, so that tests can make every kind of
// damaged journal; the hash is always right for the body given.
inline std::string journal_image(uint64_t body_len, std::string_view body) {
  return "TJRNL2" + u64le(body_len) + u64le(fnv1a64(body)) + std::string(body);
}
inline std::string journal_body(uint64_t tail_start, uint64_t zone_len, std::string_view rest) {
  return u64le(tail_start) + u64le(zone_len) + std::string(rest);
}
inline std::string journal_of(uint64_t tail_start, std::string_view zone, std::string_view frame) {
  std::string body = journal_body(tail_start, zone.size(), std::string(zone) + std::string(frame));
  return journal_image(body.size(), body);
}

inline constexpr char kCreatedAt[] = "1970-01-01T00:00:00Z";

// A zone of "area" bytes as create and the closes write it: the fixed
// headers of a file of 4-byte records first, then the frames list and
// "extra", if it has a key.
inline std::string zone_of(uint32_t area, const std::vector<Frame>& frames,
                           const Headers::Entry& extra = {}, const char* created_at = kCreatedAt) {
  Headers h;
  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{"_schema", "rec"}, {"_schema_fields", ""},
        {"_schema_hash", "cbf29ce484222325"}, {"_record", "fixed:4"}, {"_source", "src"},
        {"_created_at", created_at}, {"_writer", "wr"}}) {
    TARVEL_EXPECT_OK(h.set(key, value));
  }
  TARVEL_EXPECT_OK(h.set("_frames", render_frames(frames)));
  if (!extra.key.empty()) {
    TARVEL_EXPECT_OK(h.set(extra.key, extra.value));
  }
  Result<std::string> zone = h.render(area);
  TARVEL_EXPECT_OK(zone);
  return zone ? *zone : std::string();
}

inline Frame frame_of(uint64_t id, uint64_t offset, std::string_view bytes) {
  return Frame{id, offset, bytes.size(), xxh64(bytes)};
}

}  // namespace tarvel::testing

#endif  // TARVEL_TESTS_JOURNAL_FILES_H_
