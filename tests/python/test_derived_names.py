"""The names the library derives from a container's path (its seal journal,
create's and repack's temporary files), as a user meets them: someone's
file at one of them is never removed or overwritten, and a file name too
long for its journal is read but refused by every writer."""

import os

import pytest

from tarvel_binary import _native as tv

SCHEMA = tv.Schema("count@1", [tv.FieldSpec("v", "u32", 0)], tv.RecordLayout.fixed(4))


def recs(start, stop):
    return b"".join(i.to_bytes(4, "little") for i in range(start, stop))


def make(path, start, stop):
    w = tv.Container.create(path, SCHEMA, "test", "pytest")
    for i in range(start, stop):
        w.append_record(i.to_bytes(4, "little"))
    w.close_frame(1, tv.HOT_LEVEL)
    del w


def in_the_way(name, what):
    return (f'"{name}" is in the way: it is no {what} that this library left there, so it was '
            f"left alone; move it away")


def test_notes_at_the_journal_name_stay_and_only_a_close_fails(tmp_path):
    path = str(tmp_path / "f.tarvel")
    make(path, 0, 3)
    notes = tmp_path / "f.tarvel.seal"
    notes.write_bytes(b"remember the milk\n")
    assert tv.validate(path).problems == []
    w = tv.Container.open_append(path)
    w.append_record(recs(3, 4))
    with pytest.raises(tv.TarvelUsageError) as caught:
        w.close_frame(2, tv.HOT_LEVEL)
    assert str(caught.value) == in_the_way(path + ".seal", "seal journal")
    assert notes.read_bytes() == b"remember the milk\n"
    # Moved away, the name is free again and the close goes through.
    notes.rename(tmp_path / "notes.txt")
    w.close_frame(2, tv.HOT_LEVEL)
    del w
    r = tv.Container.open_read(path)
    assert r.read_frame(1) + r.read_frame(2) == recs(0, 4)


def test_a_repack_leaves_someones_file_at_its_temporary_name(tmp_path):
    path = str(tmp_path / "f.tarvel")
    make(path, 0, 3)
    mine = tmp_path / "f.tarvel.repack"
    mine.write_bytes(b"my own copy\n")
    with pytest.raises(tv.TarvelUsageError) as caught:
        tv.repack(path, tv.COLD_LEVEL)
    assert str(caught.value) == in_the_way(path + ".repack", "temporary file of a repack")
    assert mine.read_bytes() == b"my own copy\n"
    assert tv.Container.open_read(path).read_frame(1) == recs(0, 3)


def test_a_file_name_too_long_for_its_journal_is_read_but_not_written(tmp_path):
    short = str(tmp_path / "f.tarvel")
    make(short, 0, 3)
    path = str(tmp_path / ("n" * 248 + ".tarvel"))  # 255 bytes
    os.rename(short, path)
    refusal = (f'the seal journal "{path}.seal" would have a name too long for the file '
               f"system, so a writer could never close a frame; give the file a shorter name")
    assert tv.Container.open_read(path).read_frame(1) == recs(0, 3)
    assert tv.validate(path).problems == []
    for writer in (tv.Container.open_append, lambda p: tv.repack(p, 1),
                   lambda p: tv.rebuild_headers(p, fix=True)):
        with pytest.raises(tv.TarvelUsageError) as caught:
            writer(path)
        assert str(caught.value) == refusal
    os.remove(path)
    with pytest.raises(tv.TarvelUsageError) as caught:
        tv.Container.create(path, SCHEMA, "test", "pytest")
    assert str(caught.value) == refusal
    assert os.listdir(tmp_path) == []
