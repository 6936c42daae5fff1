// What an interrupted splice leaves in a container file, and what may be
// concluded from it.
//
// A splice (journal.h) writes a frame at tail_start, cuts the file behind
// it, writes the header zone at offset 16 and flushes once. A crash, a
// power loss that reorders the writes included, can leave any mix of these:
// the frame written, torn at a sector boundary, or not at all; the cut done
// or not; the zone whole, torn or old; and zeros where the close's raw tail
// had not yet been flushed. A header rewrite is a splice whose frame is the
// file's own last byte.
//
// Recovery must tell such a state from another file, or from a file that
// has moved on since the journal was written, without relying on what a
// crash changes: the file's length, and which of the splice's writes
// reached the disk.
#ifndef TARVEL_CONTAINER_INTERNAL_SPLICE_EVIDENCE_H_
#define TARVEL_CONTAINER_INTERNAL_SPLICE_EVIDENCE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "container/error.h"
#include "container/file.h"
#include "container/internal/journal.h"
#include "container/result.h"
#include "container/schema.h"

namespace tarvel {

// Whether the complete journal "journal" is one that a frame close or a
// header rewrite of the file open as "file" can have left, wherever a crash
// stopped it, so that replaying it completes that step. Reads the file's
// preamble, zone and, from the journal's tail_start on, its bytes.
//
// The journal's zone must be the file's zone size, and its tail_start at
// least the zone's last byte (a smaller one would write into the zone).
// Then the file's zone must be, byte for byte, the journal's, or begin with
// the same FIXED_HEADERS lines and be one of these:
//   - torn: it does not parse, or lists frames that are none of the lists
//     below and do not describe the file (back to back from offset 0,
//     inside the file, each matching its listed checksum);
//   - the journal's frames list;
//   - the journal's list without its last entry, when that entry is the
//     journal's frame at tail_start (a close whose zone was not written);
//   - for a header rewrite's journal (a one-byte frame, at no listed
//     frame's start), any list of frames that end by tail_start + 1, in a
//     file exactly tail_start + 1 bytes long that ends in that byte.
// Lists compare by offset, length and checksum; ids may repeat and are not
// compared. Then the bytes from tail_start on must be what the splice can
// have left over the old raw tail, which the frame holds: the file ends
// between tail_start and tail_start + max(frame length, tail length), and
// each 512-byte sector is either old bytes (the tail's byte at that offset,
// or zero), or the frame's bytes as far as the frame reaches and then old
// bytes. Bytes beyond that reach mean that the file moved on after the
// journal's step, and a replay would cut them off. With an empty data
// section a header rewrite's frame is the zone's last byte, and the file
// must end at the zone's end.
//
// A file that looks like another file's crash state cannot be told from it:
// the same fixed lines and frames, and a raw tail that is empty, zero or
// that file's own tail or frame. Neither can a header rewrite's journal
// from a file that came back to the same length and last byte.
Result<bool> journal_belongs(const JournalContent& journal, File& file);

// The stored length of the frame that a close wrote at the start of the raw
// tail [tail_start, length) of "file" when nothing lists it yet: a splice
// that stopped before its zone was written, found through a name that its
// seal journal is not beside. nullopt when the tail is anything else. The
// evidence: a complete zstd frame with its content checksum and without a
// content size (no close writes one), decoding to whole records of
// "layout", and behind it only the decoded records at the same offsets, or
// zeros, as far as the longer of the frame and its content reach. For a
// fixed layout the frame must also run past the tail's first record, so
// that records which are themselves such frames read as records. A tail
// that does not begin with such a frame header costs one read of a few
// bytes.
Result<std::optional<uint64_t>> unlisted_close_frame(File& file, uint64_t tail_start,
                                                     uint64_t length,
                                                     const RecordLayout& layout);

// Usage ""<path>" holds a frame close that was interrupted, and its seal
// journal is not beside this name; ...": the refusal of a file whose raw
// tail begins with an unlisted frame. "journal" is where the journal of the
// file's present name would be.
Error close_interrupted_elsewhere(const std::string& path, const std::string& journal);

}  // namespace tarvel

#endif  // TARVEL_CONTAINER_INTERNAL_SPLICE_EVIDENCE_H_
