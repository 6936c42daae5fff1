"""The module's Python writer and reader paths beside plain Python references.

  writer: Container.append_record of 32-byte records
          against io.BufferedWriter.write of the same bytes
  reader: Container.read_frame of 1 MiB frames, and read_frame_at of one
          16 MiB frame, against reading the same stored frames and
          decompressing them with the zstandard package
  lists:  Container.frames() and Container.headers() of a file with 262144
          frames, the first call against the calls that follow it
  tail:   Container.read_tail of a 64 MiB raw tail (4 KiB zone), of fixed
          32-byte and of 100-byte prefixed records, for a writer's Container
          (open_append) and a snapshot (open_read), against os.pread of the
          same bytes into a new bytes object, as a Python reader would
  open:   Container.open_read of a file whose 16 MiB zone lists 262103
          frames (with and without their checksums) and of one whose 1 MiB
          zone lists 16384, against one os.pread of the zone into a fresh
          bytes object, with the allocator's memory fresh and reused

Medians of REPEATS runs (TAIL_REPEATS for the tail), pinned to one core, files on tmpfs (/dev/shm).

Usage: /usr/bin/python3 bench/python_bench.py [BUILD_DIR]   (default: build)
Runs with the module of BUILD_DIR/python; needs python3-zstandard.
"""

import io
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
sys.path.insert(0, str(BUILD / "python"))

import zstandard  # noqa: E402

from tarvel_binary._native import (  # noqa: E402
    HOT_LEVEL,
    Container,
    FieldSpec,
    RecordLayout,
    Schema,
)

RECORD = 32
WRITE_RECORDS = 1_000_000
FRAME_BYTES = 1 << 20
FRAMES = 32
REPEATS = 7

SCHEMA = Schema("bench@1", [FieldSpec("a", "u64", 0), FieldSpec("b", "u64", 8),
                            FieldSpec("c", "uuid", 16)], RecordLayout.fixed(RECORD))


def records(count):
    # A counter, a hashed counter, 8 random bytes and 8 zero bytes: about
    # as compressible as typical measurement records.
    noise = os.urandom(8 * count)
    return [i.to_bytes(8, "little") + (i * 0x9E3779B97F4A7C15 % (1 << 64)).to_bytes(8, "little")
            + noise[8 * i:8 * i + 8] + bytes(8)
            for i in range(count)]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median(fn, repeats=REPEATS):
    fn()
    times = sorted(timed(fn) for _ in range(repeats))
    return times[len(times) // 2]


def medians(ours, ref, repeats=REPEATS):
    """Both sides taking turns, so that a busy machine slows both alike."""
    ours(), ref()
    a, b = [], []
    for i in range(repeats):
        if i % 2:
            b.append(timed(ref))
            a.append(timed(ours))
        else:
            a.append(timed(ours))
            b.append(timed(ref))
    a.sort(), b.sort()
    return a[len(a) // 2], b[len(b) // 2]


def bench_writer(tmp, recs):
    n = [0]

    def container():
        n[0] += 1
        c = Container.create(os.path.join(tmp, f"w{n[0]}.tarvel"), SCHEMA, "bench", "bench")
        append = c.append_record
        for r in recs:
            append(r)
        c.flush_data()

    def buffered():
        n[0] += 1
        with open(os.path.join(tmp, f"w{n[0]}.bin"), "wb") as f:
            assert isinstance(f, io.BufferedWriter)
            write = f.write
            for r in recs:
                write(r)

    ours, ref = medians(container, buffered)
    print(f"writer, {len(recs)} records of {RECORD} bytes (median of {REPEATS})")
    print(f"  Container.append_record   {len(recs) / ours:14,.0f} records/s")
    print(f"  io.BufferedWriter.write   {len(recs) / ref:14,.0f} records/s")
    print(f"  ratio append_record / BufferedWriter.write: {ours / ref:.2f} (goal <= 1.3)")


def bench_reader(tmp, recs):
    path = os.path.join(tmp, "r.tarvel")
    per_frame = FRAME_BYTES // RECORD
    c = Container.create(path, SCHEMA, "bench", "bench")
    for frame_id in range(FRAMES):
        for k in range(frame_id * per_frame, (frame_id + 1) * per_frame):
            c.append_record(recs[k % len(recs)])
        c.close_frame(frame_id, HOT_LEVEL)
    del c

    reader = Container.open_read(path)
    frames = reader.frames()
    # The data section starts after the preamble and the header zone.
    with open(path, "rb") as f:
        head = f.read(16)
    data_start = 16 + int.from_bytes(head[8:12], "little")
    fd = os.open(path, os.O_RDONLY)
    dctx = zstandard.ZstdDecompressor()

    def container():
        for fr in frames:
            body = reader.read_frame(fr.id)
            assert len(body) == FRAME_BYTES

    def reference():
        for fr in frames:
            stored = os.pread(fd, fr.len, data_start + fr.offset)
            body = dctx.decompress(stored, max_output_size=FRAME_BYTES)
            assert len(body) == FRAME_BYTES

    try:
        ours, ref = medians(container, reference)
    finally:
        os.close(fd)
    mib = FRAMES * FRAME_BYTES / (1 << 20)
    stored = sum(fr.len for fr in frames) / (1 << 20)
    print(f"reader, {FRAMES} frames of 1 MiB ({stored:.1f} MiB stored, median of {REPEATS})")
    print(f"  Container.read_frame      {mib / ours:10.0f} MiB/s  {FRAMES / ours:8.0f} frames/s")
    print(f"  pread + zstandard         {mib / ref:10.0f} MiB/s  {FRAMES / ref:8.0f} frames/s")
    print(f"  ratio read_frame / zstandard: {ours / ref:.2f}")


def data_start_of(path):
    with open(path, "rb") as f:
        head = f.read(16)
    return 16 + int.from_bytes(head[8:12], "little")


def bench_big_frame(tmp, recs):
    path = os.path.join(tmp, "big.tarvel")
    per_frame = (16 << 20) // RECORD
    c = Container.create(path, SCHEMA, "bench", "bench")
    for k in range(per_frame):
        c.append_record(recs[k % len(recs)])
    c.close_frame(0, HOT_LEVEL)
    del c
    reader = Container.open_read(path)
    (fr,) = reader.frames()
    start = data_start_of(path)
    fd = os.open(path, os.O_RDONLY)
    dctx = zstandard.ZstdDecompressor()
    try:
        ours, ref = medians(lambda: reader.read_frame_at(0),
                            lambda: dctx.decompress(os.pread(fd, fr.len, start + fr.offset),
                                                    max_output_size=16 << 20))
    finally:
        os.close(fd)
    print(f"reader, one 16 MiB frame (median of {REPEATS})")
    print(f"  Container.read_frame_at   {ours * 1e3:10.2f} ms")
    print(f"  pread + zstandard         {ref * 1e3:10.2f} ms")
    print(f"  ratio read_frame_at / zstandard: {ours / ref:.2f}")


def many_frames_file(path, count):
    # One tiny zstd frame repeated, listed in the zone by hand: closing them
    # one at a time would take long.
    c = Container.create(path, SCHEMA, "bench", "bench", header_area=16 << 20)
    del c
    stored = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(bytes(RECORD))
    from tarvel_binary._native import xxh64
    h = f"{xxh64(stored):016x}"
    listed = ";".join(f"{i},{i * len(stored)},{len(stored)},{h}" for i in range(count))
    start = data_start_of(path)
    with open(path, "r+b") as f:
        f.seek(16)
        zone = f.read(start - 16).split(b"\n\n", 1)[0].decode().split("\n")
        lines = []
        for line in zone:
            key = line.split(":", 1)[0]
            if key == "_frames":
                line = "_frames:" + listed
            elif key == "_records":
                line = f"_records:{count}"
            elif key == "_bytes_raw":
                line = f"_bytes_raw:{count * RECORD}"
            lines.append(line)
        text = ("\n".join(lines) + "\n\n").encode()
        f.seek(16)
        f.write(text + bytes(start - 16 - len(text)))
        f.seek(start)
        f.write(stored * count)


def bench_lists(tmp):
    count = 262144
    path = os.path.join(tmp, "many.tarvel")
    many_frames_file(path, count)
    c = Container.open_read(path)
    for name, fn in (("frames", c.frames), ("headers", c.headers)):
        first = time.perf_counter()
        fn()
        first = time.perf_counter() - first
        again = median(fn)
        print(f"Container.{name}() at {count} frames: first call {first * 1e6:9.0f} us,"
              f" later calls {again * 1e6:9.1f} us")


TAIL_BYTES = 64 << 20
# A read takes tens of milliseconds: more rounds than the other rows, so that
# a busy moment of a shared machine moves the median less.
TAIL_REPEATS = 15


def bench_tail(tmp):
    print(f"read_tail of a {TAIL_BYTES >> 20} MiB raw tail, 4 KiB zone"
          f" (warm, median of {TAIL_REPEATS})")
    prefixed = Schema("bench-prefixed@1", [FieldSpec("a", "u64", 0)], RecordLayout.prefixed())
    cases = (("fixed 32-byte records", SCHEMA, os.urandom(RECORD), RECORD),
             ("100-byte prefixed records", prefixed, os.urandom(100), 102))
    for label, schema, body, stored in cases:
        path = os.path.join(tmp, f"tail{stored}.tarvel")
        c = Container.create(path, schema, "bench", "bench", header_area=4096)
        append = c.append_record
        for _ in range(TAIL_BYTES // stored):
            append(body)
        del append, c
        start = data_start_of(path)
        length = os.path.getsize(path) - start
        fd = os.open(path, os.O_RDONLY)
        try:
            for opener in (Container.open_append, Container.open_read):
                c = opener(path)
                assert len(c.read_tail()) == length
                ours, ref = medians(c.read_tail, lambda: os.pread(fd, length, start),
                                    TAIL_REPEATS)
                del c
                print(f"  {opener.__name__ + ',':<13} {label:<26} read_tail {ours * 1e3:7.2f} ms"
                      f"   os.pread {ref * 1e3:7.2f} ms   ratio {ours / ref:.2f} (goal <= 1.2)")
        finally:
            os.close(fd)
        os.remove(path)


# ---- open_read of a large frames list ----

OPEN_REPEATS = 21
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3


def listed_file(path, count, header_area, hashed):
    """A file whose zone lists "count" tiny frames, as many_frames_file."""
    c = Container.create(path, SCHEMA, "bench", "bench", header_area=header_area)
    del c
    stored = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(bytes(RECORD))
    from tarvel_binary._native import xxh64
    h = f",{xxh64(stored):016x}" if hashed else ""
    listed = ";".join(f"{i},{i * len(stored)},{len(stored)}{h}" for i in range(count))
    start = data_start_of(path)
    with open(path, "r+b") as f:
        f.seek(16)
        zone = f.read(start - 16).split(b"\n\n", 1)[0].decode().split("\n")
        lines = [("_frames:" + listed) if line.startswith("_frames:") else line
                 for line in zone]
        text = ("\n".join(lines) + "\n\n").encode()
        f.seek(16)
        f.write(text + bytes(start - 16 - len(text)))
        f.seek(start)
        f.write(stored * count)
    return len(text)


def in_child(fn):
    """Runs fn in a forked child, whose allocator settings end with it."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            fn()
            code = 0
        finally:
            sys.stdout.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise SystemExit("open_read child failed")


def open_row(path, label, fresh, goal):
    """Container.open_read beside one os.pread of the zone into a fresh
    bytes object, both sides taking turns. Fresh memory: before each call
    glibc's allocator gives its free memory back to the system and maps
    every allocation of 128 KiB or more anew, so that both sides fault
    their pages in as a process's first open does. Reused memory: it keeps
    what was freed in its heap for the next call, as a program that opens
    files again and again finds it."""
    import ctypes
    libc = ctypes.CDLL(None)
    if fresh:
        libc.mallopt(M_MMAP_THRESHOLD, 128 * 1024)
    else:
        libc.mallopt(M_MMAP_THRESHOLD, 32 << 20)
        libc.mallopt(M_TRIM_THRESHOLD, 1 << 30)
    area = data_start_of(path) - 16
    fd = os.open(path, os.O_RDONLY)

    def timed_fresh(fn):
        if fresh:
            libc.malloc_trim(0)
        return timed(fn)

    ours_fn = lambda: Container.open_read(path)  # noqa: E731
    ref_fn = lambda: os.pread(fd, area, 16)  # noqa: E731
    ours_fn(), ref_fn()
    a, b = [], []
    for i in range(OPEN_REPEATS):
        pair = ((a, ours_fn), (b, ref_fn)) if i % 2 == 0 else ((b, ref_fn), (a, ours_fn))
        for out, fn in pair:
            out.append(timed_fresh(fn))
    os.close(fd)
    a.sort(), b.sort()
    ours, ref = a[len(a) // 2], b[len(b) // 2]
    goal = f"  (goal <= {goal})" if goal and fresh else ""
    print(f"  {label:<58} {'fresh' if fresh else 'reused':<7}"
          f" {ours * 1e3:9.2f} ms {ref * 1e3:9.2f} ms {ours / ref:6.2f}{goal}")


def bench_open_read(tmp):
    from tarvel_binary._native import MAX_HEADER_AREA, max_frames_for
    most = max_frames_for(MAX_HEADER_AREA)
    print(f"open_read beside one os.pread of the zone into a fresh bytes object"
          f" (median of {OPEN_REPEATS})")
    print(f"  {'file':<58} {'memory':<7} {'open_read':>12} {'pread':>12} {'ratio':>6}")
    # The goal is set for the list of about 4 MB of text, without checksums.
    for count, area, hashed, goal in ((most, MAX_HEADER_AREA, True, ""),
                                      (most, MAX_HEADER_AREA, False, "1.5"),
                                      (16384, 1 << 20, True, "")):
        path = os.path.join(tmp, "open.tarvel")
        text = listed_file(path, count, area, hashed)
        label = (f"{count} frames{'' if hashed else ' without checksums'},"
                 f" {area >> 20} MiB zone, {text / 1e6:.1f} MB text")
        for fresh in (True, False):
            in_child(lambda: open_row(path, label, fresh, goal))
        os.unlink(path)


def pin_to_one_core():
    try:
        cpus = os.sched_getaffinity(0)
        cpu = max(cpus)
        os.sched_setaffinity(0, {cpu})
        print(f"pinned to cpu {cpu}")
    except (AttributeError, OSError):
        pass


def main():
    pin_to_one_core()
    recs = records(WRITE_RECORDS)
    tmpdir = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmpdir) as tmp:
        bench_writer(tmp, recs)
        bench_reader(tmp, recs)
        bench_big_frame(tmp, recs)
        bench_lists(tmp)
        bench_tail(tmp)
        bench_open_read(tmp)


if __name__ == "__main__":
    main()
