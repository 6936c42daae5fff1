// A frames list entry in the one form that writers write it, read sixteen
// bytes at a time: the open of a file reads a list of hundreds of thousands
// of entries through this. Any other form of entry is left to the general
// reader in frames.cc, which gives every error; this one only ever reads an
// entry as that one would.
//
// SSE2, which every x86-64 has, compares sixteen bytes at a time; where it is
// missing, read_written_entry reads nothing and every entry takes the general
// way. Decimal digits are turned into numbers eight at a time in a 64-bit
// word loaded little-endian (the first byte in the lowest one).
#ifndef TARVEL_CONTAINER_INTERNAL_ENTRY_READER_H_
#define TARVEL_CONTAINER_INTERNAL_ENTRY_READER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "container/frames.h"
#include "container/internal/coding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvel {

// The number that eight digit values write in decimal: each byte of "v"
// holds one (0 to 9), the most significant in the lowest byte.
inline uint64_t eight_digit_values(uint64_t v) {
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

// The number that the first "n" bytes of "x", ASCII digits, write in
// decimal, 1 <= n <= 8: they move to the top bytes, and the bytes below
// them read as leading zeros.
inline uint64_t decimal_value(uint64_t x, unsigned n) {
  return eight_digit_values((x & 0x0F0F0F0F0F0F0F0FULL) << (64 - 8 * n));
}

inline constexpr uint64_t DECIMAL_POW10[] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};

// The number that the "n" bytes at "p", ASCII digits, write in decimal,
// 1 <= n <= 19 (19 digits cannot pass 2^64 - 1).
// REQUIRES: 24 bytes are readable at "p".
[[gnu::always_inline]] inline uint64_t decimal_at(const char* p, unsigned n) {
  const uint64_t first = load_le64(p);
  if (n <= 8) [[likely]] return decimal_value(first, n);
  const uint64_t high = decimal_value(first, 8);
  if (n <= 16) return high * DECIMAL_POW10[n - 8] + decimal_value(load_le64(p + 8), n - 8);
  const uint64_t sixteen = high * DECIMAL_POW10[8] + decimal_value(load_le64(p + 8), 8);
  return sixteen * DECIMAL_POW10[n - 16] + decimal_value(load_le64(p + 16), n - 16);
}

// How many bytes of "text" are "c": with SSE2 sixteen at a time, each of
// the sixteen places counting in its own byte, added up before any of them
// could pass 255.
inline size_t count_byte(std::string_view text, char c) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  while (n - i >= 16) {
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    __m128i sums = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A match is -1.
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(x, want));
    }
    const __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(total)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  }
#endif
  for (; i < n; ++i) count += p[i] == c ? 1 : 0;
  return count;
}

// The bytes that read_written_entry needs readable from an entry's start.
inline constexpr ptrdiff_t WRITTEN_ENTRY_ROOM = 96;

#if defined(__SSE2__)

namespace entry_reader_internal {

inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bit i set for each byte p[i] of "x" that is not an ASCII digit. The
// comparisons are signed: a byte from 0x80 is below '0'.
inline uint64_t non_digits(__m128i x) {
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                       _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
  return static_cast<uint16_t>(~_mm_movemask_epi8(digits));
}

// Whether the sixteen bytes of "x" are all hex digits of either case.
// Setting the case bit takes A-F to a-f and leaves the digits as they are.
inline bool all_hex(__m128i x) {
  const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                       _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  return _mm_movemask_epi8(_mm_or_si128(digits, letters)) == 0xFFFF;
}

// The number that sixteen hex digits write.
// REQUIRES: all_hex(x)
inline uint64_t hex_value(__m128i x) {
  // Each digit's value: its low four bits, and 9 more for a letter.
  const __m128i letters = _mm_cmpgt_epi8(x, _mm_set1_epi8('9'));
  const __m128i values = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)),
                                      _mm_and_si128(letters, _mm_set1_epi8(9)));
  // Each pair of digits into the low byte of its 16 bits, the first digit
  // high; then the eight bytes, the first the most significant.
  __m128i pairs = _mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8));
  pairs = _mm_packus_epi16(_mm_and_si128(pairs, _mm_set1_epi16(0x00FF)), pairs);
  return __builtin_bswap64(static_cast<uint64_t>(_mm_cvtsi128_si64(pairs)));
}

}  // namespace entry_reader_internal

// Reads the entry at "p" (which is not ';') when it has the form that
// writers write: decimal id, offset and length of 1 to 19 digits each, all
// three within the first 48 bytes, joined by commas, then the entry's ';' or
// a comma and the ';' or 16 hex digits and the ';'. Sets "*frame" and
// returns the bytes taken, the ';' included, or 0 (leaving "*frame" as it
// was) for an entry of any other form.
// REQUIRES: WRITTEN_ENTRY_ROOM bytes are readable at "p".
[[gnu::always_inline]] inline size_t read_written_entry(const char* p, Frame* frame) {
  using namespace entry_reader_internal;
  // The first three bytes that are not digits end the three numbers; the
  // three bits past the 48 stand for "not found" (and keep each count of
  // trailing zeros off a zero).
  const uint64_t others = non_digits(load16(p)) | non_digits(load16(p + 16)) << 16 |
                          non_digits(load16(p + 32)) << 32 | uint64_t{7} << 48;
  const auto c1 = static_cast<unsigned>(__builtin_ctzll(others));
  const uint64_t others2 = others & (others - 1);
  const auto c2 = static_cast<unsigned>(__builtin_ctzll(others2));
  const auto c3 = static_cast<unsigned>(__builtin_ctzll(others2 & (others2 - 1)));
  const unsigned n1 = c1;
  const unsigned n2 = c2 - c1 - 1;
  const unsigned n3 = c3 - c2 - 1;
  if (c3 >= 48 || p[c1] != ',' || p[c2] != ',' || n1 - 1 >= 19 || n2 - 1 >= 19 ||
      n3 - 1 >= 19) {
    return 0;
  }
  uint64_t hash = 0;
  size_t taken = c3 + 1;
  if (p[c3] != ';') {
    if (p[c3] != ',') return 0;
    // An empty hash field is no hash.
    if (p[c3 + 1] == ';') {
      taken = c3 + 2;
    } else {
      const __m128i digits = load16(p + c3 + 1);
      if (p[c3 + 17] != ';' || !all_hex(digits)) return 0;
      hash = hex_value(digits);
      taken = c3 + 18;
    }
  }
  // Field by field: a Frame put together here and copied whole would be
  // read back while its parts are still being stored.
  frame->id = decimal_at(p, n1);
  frame->offset = decimal_at(p + c1 + 1, n2);
  frame->len = decimal_at(p + c2 + 1, n3);
  frame->hash = hash;
  return taken;
}

#else

[[gnu::always_inline]] inline size_t read_written_entry(const char*, Frame*) { return 0; }

#endif  // defined(__SSE2__)

}  // namespace tarvel

#endif  // TARVEL_CONTAINER_INTERNAL_ENTRY_READER_H_
