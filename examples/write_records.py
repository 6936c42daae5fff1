"""Write a container from a stream of records: the writing quick-start.

Usage: write_records.py [PATH]

Writes 10,000 readings (sensor u32, time in milliseconds u64, value f64:
20 bytes each) to PATH, closing a frame every 1,000 records, seals the file
and releases the writer; then checks the file with a reader. Without PATH it
writes into a temporary directory.
"""

import os
import struct
import sys
import tempfile
import time

from tarvel_binary import (
    DEFAULT_HEADER_AREA,
    HOT_LEVEL,
    Container,
    FieldSpec,
    RecordLayout,
    Schema,
    max_frames_for,
)

READING = struct.Struct("<IQd")  # sensor (u32), millis (u64), value (f64)
SCHEMA = Schema(
    "reading@1",
    [FieldSpec("sensor", "u32", 0), FieldSpec("millis", "u64", 4), FieldSpec("value", "f64", 12)],
    RecordLayout.fixed(READING.size),
)
RECORDS_PER_FRAME = 1000


def write(path, readings):
    """Appends every (sensor, millis, value) of `readings` to a new file."""
    now = int(time.time() * 1000)
    # The zone lists every frame; 10 frames fit the default zone with room
    # to spare (max_frames_for is a lower bound for frames of any size).
    assert max_frames_for(DEFAULT_HEADER_AREA) >= 10
    writer = Container.create(
        path, SCHEMA, source="quick-start", writer="write_records.py",
        created_at_millis=now,  # without it the file says 1970-01-01T00:00:00Z
        user=[("site", "north-field")],
    )
    frame_id = 0
    for n, (sensor, millis, value) in enumerate(readings, start=1):
        writer.append_record(READING.pack(sensor, millis, value))
        if n % RECORDS_PER_FRAME == 0:
            # Frame ids are the writer's own labels: here the frame's first
            # record number, so that a reader finds a record's frame with
            # read_frame(id). Ids may repeat; read_frame returns the first.
            writer.close_frame(frame_id, HOT_LEVEL)
            frame_id = n
    # Sealing closes the last records into a frame and marks the file
    # finished for readers.
    writer.seal(frame_id, HOT_LEVEL)
    # Releasing the object closes the file and its writer lock; until then
    # another writer of the file is refused.
    del writer


def main(argv):
    readings = [(n % 8, 1700000000000 + n, 20.0 + n / 100) for n in range(10_000)]
    with tempfile.TemporaryDirectory() as tmp:
        path = argv[1] if len(argv) > 1 else os.path.join(tmp, "readings.tarvel")
        write(path, readings)

        reader = Container.open_read(path)
        back = []
        for index in range(len(reader.frames())):
            back.extend(READING.iter_unpack(reader.read_frame_at(index)))
        back.extend(READING.iter_unpack(reader.read_tail()))
        assert back == readings, "records differ"
        assert reader.headers()["_sealed"] == "true"
        first_of_frame_3 = READING.unpack_from(reader.read_frame(3000))
        assert first_of_frame_3 == readings[3000]
        print(f"wrote {len(back)} records in {len(reader.frames())} frames to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
