"""Object and chunk files stored by content hash under the data directory."""

import grp
import gzip
import hashlib
import io
import itertools
import json
import os
import pathlib
import pickle
import stat
import subprocess
import sys
import threading
import zlib

import pytest
from lab_users import MEMBER, OUTSIDER, as_root, lab_group

from velmora.storage import blobstore

EMPTY_REF = ("objects/da/39/a3ee5e6b4b0d3255bfef95601890afd80709", "da39a3ee5e6b4b0d3255bfef95601890afd80709")


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A data directory that does not exist yet, set as the module's data path."""
    monkeypatch.setattr(blobstore, "DATAPATH", blobstore.get_data_path())
    data = tmp_path / "data"
    blobstore.set_data_path(data)
    return data


def ref_of(stored):
    """The relative path of a file holding `stored`, from its SHA-1."""
    digest = hashlib.sha1(stored).hexdigest()
    return f"objects/{digest[:2]}/{digest[2:4]}/{digest[4:]}"


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


# --- data path -------------------------------------------------------------------------------

def test_defaults():
    # Read in a fresh interpreter: the fixture of other tests changes the data path.
    out = subprocess.run(
        [sys.executable, "-c", "from velmora.storage import blobstore as b; print(repr(b.get_data_path()))"],
        capture_output=True, text=True, check=True, timeout=60,
    ).stdout.strip()
    assert out == repr(pathlib.Path.home() / "data")
    assert blobstore.CHUNKSIZE == 4194304


@pytest.mark.parametrize("as_text", [True, False])
def test_set_data_path_takes_text_or_path_and_creates_nothing(tmp_path, store, as_text):
    target = tmp_path / "elsewhere" / "deep"
    assert blobstore.set_data_path(str(target) if as_text else target) is None
    assert blobstore.get_data_path() == target and isinstance(blobstore.get_data_path(), pathlib.Path)
    assert not target.exists()
    ref = blobstore.save_chunk(b"x")
    assert (target / ref[0]).read_bytes() == b"x"


def test_references_resolve_against_the_current_data_path(tmp_path, store):
    rel, _ = blobstore.save_chunk(b"payload")
    blobstore.set_data_path(tmp_path / "other")
    with pytest.raises(FileNotFoundError) as info:
        blobstore.load_chunk(rel)
    assert info.value.filename == str(tmp_path / "other" / rel)
    (tmp_path / "other" / rel).parent.mkdir(parents=True)
    os.replace(store / rel, tmp_path / "other" / rel)
    assert blobstore.load_chunk(rel) == b"payload"


def test_operations_ask_get_data_path_at_call_time(tmp_path, store, monkeypatch):
    redirected = tmp_path / "redirected"
    monkeypatch.setattr(blobstore, "get_data_path", lambda: redirected)
    rel, _ = blobstore.save_chunk(b"abc")
    assert (redirected / rel).is_file() and not store.exists()
    assert blobstore.load_chunk(rel) == b"abc"


# --- objects ---------------------------------------------------------------------------------

@pytest.mark.parametrize("obj", [{"a": [1, 2.5, None], "b": {"c": "d"}}, [1, "two", (3,)], b"\x00raw bytes", 1j, None])
def test_objects_round_trip(store, obj):
    rel, digest = blobstore._save_object(obj)
    assert blobstore._load_object(rel) == obj
    serialised = pickle.dumps(obj)
    assert digest == hashlib.sha1(serialised).hexdigest()
    assert rel == f"objects/{digest[:2]}/{digest[2:4]}/{digest[4:]}"
    assert gzip.decompress((store / rel).read_bytes()) == serialised


def test_object_that_pickle_refuses_is_stored_with_dill(store):
    import dill

    square = lambda x: x * x  # noqa: E731
    with pytest.raises(Exception):
        pickle.dumps(square)
    rel, digest = blobstore._save_object(square)
    assert digest == hashlib.sha1(dill.dumps(square)).hexdigest()
    assert blobstore._load_object(rel)(7) == 49


def test_object_neither_serialiser_handles_raises_dills_error_after_pickles(store):
    refusals = [ValueError("pickle refuses"), TypeError("dill refuses")]

    class Refuses:
        def __reduce__(self):
            raise refusals.pop(0)

    with pytest.raises(TypeError) as info:
        blobstore._save_object(Refuses())
    assert str(info.value) == "dill refuses"
    assert type(info.value.__context__) is ValueError and str(info.value.__context__) == "pickle refuses"
    assert not store.exists() or files_under(store) == []


def test_object_that_pickle_cannot_load_is_loaded_with_dill(store, monkeypatch):
    rel, _ = blobstore._save_object({"k": 1})
    calls = []

    class FailingPickle:
        @staticmethod
        def loads(data):
            calls.append("pickle")
            raise pickle.UnpicklingError("pickle refuses")

    class FakeDill:
        @staticmethod
        def loads(data):
            calls.append("dill")
            return pickle.loads(data)

    monkeypatch.setattr(blobstore, "pickle", FailingPickle)
    monkeypatch.setattr(blobstore, "dill", FakeDill)
    assert blobstore._load_object(rel) == {"k": 1}
    assert calls == ["pickle", "dill"]


def test_object_files_written_by_the_gzip_module_load(store):
    # Files from earlier writers: gzip.open's header (name, time) and several members.
    obj = {"written": "elsewhere"}
    serialised = pickle.dumps(obj)
    digest = hashlib.sha1(serialised).hexdigest()
    path = store / "objects" / digest[:2] / digest[2:4] / digest[4:]
    path.parent.mkdir(parents=True)
    with gzip.open(path, "wb") as f:
        f.write(serialised)
    assert blobstore._load_object(f"objects/{digest[:2]}/{digest[2:4]}/{digest[4:]}") == obj
    half = len(serialised) // 2
    path.write_bytes(gzip.compress(serialised[:half]) + gzip.compress(serialised[half:]) + b"\0\0")
    assert blobstore._load_object(f"objects/{digest[:2]}/{digest[2:4]}/{digest[4:]}") == obj


def _plant(store, rel, content):
    path = store / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)


GOOD = gzip.compress(b"x" * 1000)


@pytest.mark.parametrize(
    "content, error, message",
    [
        (b"plain text", gzip.BadGzipFile, "Not a gzipped file (b'pl')"),
        (GOOD[:-12], EOFError, "Compressed file ended before the end-of-stream marker was reached"),
        (GOOD[:-8] + b"\0\0\0\0" + GOOD[-4:], gzip.BadGzipFile,
         f"CRC check failed 0x0 != {hex(zlib.crc32(b'x' * 1000))}"),
        (GOOD[:-4] + (999).to_bytes(4, "little"), gzip.BadGzipFile, "Incorrect length of data produced"),
        (GOOD + GOOD[:-1], EOFError, "Compressed file ended before the end-of-stream marker was reached"),
    ],
    ids=["not gzip", "truncated", "bad crc", "bad length", "second member truncated"],
)
def test_unreadable_object_files(store, content, error, message):
    # the very errors, texts included, that the gzip module's reader raises for such files
    with pytest.raises(error) as expected:
        gzip.GzipFile(fileobj=io.BytesIO(content)).read()
    assert str(expected.value) == message
    rel = EMPTY_REF[0]
    _plant(store, rel, content)
    with pytest.raises(error) as info:
        blobstore._load_object(rel)
    assert type(info.value) is error and str(info.value) == message


def test_object_file_whose_content_does_not_match_its_name_is_never_unpickled(store, monkeypatch):
    rel, digest = blobstore._save_object({"honest": True})
    (store / rel).write_bytes(gzip.compress(pickle.dumps({"honest": False})))
    unpickled = []
    monkeypatch.setattr(blobstore, "pickle", type("Spy", (), {"loads": staticmethod(unpickled.append)}))
    monkeypatch.setattr(blobstore, "dill", type("Spy", (), {"loads": staticmethod(unpickled.append)}))
    with pytest.raises(ValueError, match=f"is damaged: its content hashes to [0-9a-f]{{40}}, not to {digest}"):
        blobstore._load_object(rel)
    assert unpickled == []


def test_object_reference_must_name_a_digest(store):
    _plant(store, "objects/notes.txt", gzip.compress(pickle.dumps(1)))
    with pytest.raises(ValueError, match="not the path of a stored object"):
        blobstore._load_object("objects/notes.txt")


# --- chunks ----------------------------------------------------------------------------------

def test_empty_chunk_has_the_known_reference(store):
    assert blobstore.save_chunk(b"") == EMPTY_REF
    assert (store / EMPTY_REF[0]).read_bytes() == b""
    assert blobstore.load_chunk(EMPTY_REF[0]) == b""


@pytest.mark.parametrize("size", [0, 1, 1000, 3 << 20])
def test_chunks_with_both_flags(store, size):
    data = os.urandom(size // 2) + b"ab" * (size // 4)
    plain = blobstore.save_chunk(data)
    packed = blobstore.save_chunk(data, compressed=True)
    assert plain != packed
    assert plain[1] == hashlib.sha1(data).hexdigest()
    assert packed[1] == hashlib.sha1(zlib.compress(data)).hexdigest()
    assert (store / packed[0]).read_bytes() == zlib.compress(data)
    assert blobstore.load_chunk(plain[0]) == data
    assert blobstore.load_chunk(packed[0], compressed=True) == data
    assert blobstore.load_chunk(packed[0]) == zlib.compress(data)
    with pytest.raises(zlib.error, match=r"^Error -[35] while decompressing data"):
        blobstore.load_chunk(plain[0], True)


@pytest.mark.parametrize("flag, packed", [(1, True), ([0], True), ("yes", True), (0, False), ([], False),
                                          ("", False), (None, False)])
def test_compressed_flag_is_a_truth_value(store, flag, packed):
    data = b"abc" * 10
    stored = zlib.compress(data) if packed else data
    assert blobstore.save_chunk(data, flag) == (ref_of(stored), hashlib.sha1(stored).hexdigest())
    assert blobstore.load_chunk(ref_of(stored), compressed=flag) == data


def test_saving_again_rewrites_a_damaged_file(store):
    rel, _ = blobstore.save_chunk(b"complete content")
    (store / rel).write_bytes(b"compl")
    assert blobstore.save_chunk(b"complete content") == (rel, hashlib.sha1(b"complete content").hexdigest())
    assert blobstore.load_chunk(rel) == b"complete content"


# --- deleting --------------------------------------------------------------------------------

@pytest.mark.parametrize("save, delete", [
    (lambda: blobstore._save_object([1]), blobstore._delete_object),
    (lambda: blobstore.save_chunk(b"c"), blobstore.delete_chunk),
])
def test_delete_removes_the_file_only_once(store, save, delete):
    rel, _ = save()
    assert delete(rel) is None
    assert not (store / rel).exists() and (store / rel).parent.is_dir()
    with pytest.raises(FileNotFoundError) as info:
        delete(rel)
    assert info.value.filename == str(store / rel)


# --- argument checks -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: blobstore.save_chunk("text"), "Argument 'data' has incorrect type (expected bytes, got str)"),
        (lambda: blobstore.save_chunk(bytearray(b"x")), "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
        (lambda: blobstore.save_chunk(None), "Argument 'data' has incorrect type (expected bytes, got NoneType)"),
        (lambda: blobstore.load_chunk(pathlib.Path("objects/x/y")), "Argument 'file' has incorrect type (expected str, got PosixPath)"),
        (lambda: blobstore._load_object(b"objects/x"), "Argument 'file' has incorrect type (expected str, got bytes)"),
        (lambda: blobstore._delete_object(None), "Argument 'file' has incorrect type (expected str, got NoneType)"),
        (lambda: blobstore.delete_chunk(1), "Argument 'file' has incorrect type (expected str, got int)"),
        (lambda: blobstore.save_chunk(b"x", False, 1), "save_chunk() takes at most 2 positional arguments (3 given)"),
        (lambda: blobstore.load_chunk(), "load_chunk() takes at least 1 positional argument (0 given)"),
        (lambda: blobstore._save_object(), "_save_object() takes exactly 1 positional argument (0 given)"),
        (lambda: blobstore.save_chunk(data=b"x", level=1), "save_chunk() got an unexpected keyword argument 'level'"),
        (lambda: blobstore.get_data_path(1), "get_data_path() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_argument_errors(store, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_keyword(store):
    rel, digest = blobstore.save_chunk(data=b"kw", compressed=True)
    assert blobstore.load_chunk(file=rel, compressed=True) == b"kw"
    blobstore.delete_chunk(file=rel)
    rel, _ = blobstore._save_object(data=3)
    assert blobstore._load_object(file=rel) == 3
    blobstore._delete_object(file=rel)
    blobstore.set_data_path(base_path=store)


# --- references are checked ------------------------------------------------------------------

BAD_REFERENCES = [
    "/etc/passwd", "../secret", "objects/../secret", "objects/ab/../../secret", "objects", "objects/", "other/ab/cd",
    "", ".",
]


@pytest.mark.parametrize("ref", BAD_REFERENCES)
@pytest.mark.parametrize("op", [blobstore._load_object, blobstore.load_chunk, blobstore._delete_object, blobstore.delete_chunk])
def test_references_outside_objects_are_refused(store, tmp_path, ref, op):
    (store / "objects").mkdir(parents=True)
    (store / "secret").write_bytes(b"do not touch")
    with pytest.raises(ValueError, match="expected a relative path inside the 'objects' directory"):
        op(ref)
    assert (store / "secret").read_bytes() == b"do not touch"


@pytest.mark.parametrize("as_text", [True, False])
@pytest.mark.parametrize(
    "call",
    [
        lambda rel: blobstore.save_chunk(b"new"),
        lambda rel: blobstore._save_object([1]),
        lambda rel: blobstore.load_chunk(rel),
        lambda rel: blobstore._load_object(rel),
        lambda rel: blobstore.delete_chunk(rel),
        lambda rel: blobstore._delete_object(rel),
    ],
)
def test_a_null_byte_in_the_data_path_is_refused(tmp_path, store, call, as_text):
    # Cut at the NUL, the data path would name another folder: here the one that holds the victim.
    victim = tmp_path / "victim"
    rel, _ = blobstore._save_object("precious")
    (victim / rel).parent.mkdir(parents=True)
    (victim / rel).write_bytes((store / rel).read_bytes())
    cut = str(victim) + "\0" + str(store)
    blobstore.set_data_path(cut if as_text else pathlib.Path(cut))
    with pytest.raises(ValueError) as info:
        call(rel)
    assert str(info.value) == "embedded null byte"
    assert files_under(victim) == [rel]


@pytest.mark.parametrize("op", [blobstore._load_object, blobstore.load_chunk, blobstore._delete_object, blobstore.delete_chunk])
def test_a_null_byte_in_a_reference_is_refused(store, op):
    rel, _ = blobstore._save_object("kept")
    with pytest.raises(ValueError) as info:
        op(rel + "\0/../../..")
    assert str(info.value) == "embedded null byte"
    assert files_under(store) == [rel]


def test_references_that_stay_inside_objects_are_accepted(store):
    rel, _ = blobstore.save_chunk(b"inside")
    detour = "objects/./" + rel[len("objects/"):].replace("/", "//", 1)
    assert blobstore.load_chunk(detour) == b"inside"
    climb = "objects/zz/../" + rel[len("objects/"):]
    assert blobstore.load_chunk(climb) == b"inside"


# --- writes are atomic -----------------------------------------------------------------------

def test_no_temporary_files_are_left_behind(store):
    for i in range(20):
        blobstore.save_chunk(os.urandom(100 * i))
        blobstore._save_object(list(range(i)))
    blobstore.save_chunk(os.urandom(2 << 20))
    assert all(not name.startswith(".") for name in os.listdir(store / "objects"))


def test_failed_write_leaves_no_partial_file(store):
    data = b"blocked" * 1000
    digest = hashlib.sha1(data).hexdigest()
    (store / "objects").mkdir(parents=True)
    (store / "objects" / digest[:2]).write_bytes(b"a file where a folder belongs")
    with pytest.raises(OSError) as info:
        blobstore.save_chunk(data)
    assert info.value.errno is not None
    assert files_under(store / "objects") == [digest[:2]]


def test_concurrent_writers_of_one_content(store):
    data = os.urandom(3 << 20)
    results, errors = [], []

    def writer():
        try:
            for _ in range(5):
                results.append(blobstore.save_chunk(data))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=writer, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == [] and len(set(results)) == 1
    assert blobstore.load_chunk(results[0][0]) == data
    assert files_under(store / "objects") == [results[0][0][len("objects/"):]]


# --- nothing below the data directory is trusted blindly ---------------------------------------

PRECIOUS_OBJECT = {"precious": True}
PRECIOUS_CHUNK = b"precious bytes"


@pytest.fixture
def outside(tmp_path, store):
    """A folder beside the data directory holding an object file and a chunk file, as a store holds
    them: what a link below the data directory would reach. Answers the folder, the two references
    and a snapshot of its files (content and inode, so that a rewrite with the same bytes shows)."""
    folder = tmp_path / "outside"
    blobstore.set_data_path(folder)
    refs = {"object": blobstore._save_object(PRECIOUS_OBJECT)[0], "chunk": blobstore.save_chunk(PRECIOUS_CHUNK)[0]}
    blobstore.set_data_path(store)
    return folder, refs, lambda: {rel: ((folder / rel).read_bytes(), (folder / rel).stat().st_ino)
                                  for rel in files_under(folder)}


OPS = {
    "load_chunk": ("chunk", blobstore.load_chunk),
    "_load_object": ("object", blobstore._load_object),
    "delete_chunk": ("chunk", blobstore.delete_chunk),
    "_delete_object": ("object", blobstore._delete_object),
    "save_chunk": ("chunk", lambda rel: blobstore.save_chunk(PRECIOUS_CHUNK)),
    "_save_object": ("object", lambda rel: blobstore._save_object(PRECIOUS_OBJECT)),
}


def link_below(store, outside, rel, level):
    """Makes the entry of `rel` at `level` (1: "objects", 2, 3: the folder levels, 4: the file) a link
    to the same entry outside; answers the link."""
    part = "/".join(rel.split("/")[:level])
    link = store / part
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside / part)
    return link


@pytest.mark.parametrize("level", [1, 2, 3], ids=["objects", "first level", "second level"])
@pytest.mark.parametrize("op", OPS)
def test_a_linked_folder_below_the_data_directory_is_refused(store, outside, op, level):
    folder, refs, snapshot = outside
    kind, call = OPS[op]
    before = snapshot()
    link = link_below(store, folder, refs[kind], level)
    with pytest.raises(PermissionError) as info:
        call(refs[kind])
    assert str(info.value) == f"Refused the symbolic link {link}: nothing below the data directory is opened through a link"
    assert snapshot() == before and link.is_symlink()


@pytest.mark.parametrize("op", ["load_chunk", "_load_object"])
def test_a_linked_file_is_never_read(store, outside, op):
    folder, refs, _ = outside
    kind, call = OPS[op]
    link = link_below(store, folder, refs[kind], 4)
    with pytest.raises(PermissionError) as info:
        call(refs[kind])
    assert str(info.value) == f"Refused the symbolic link {link}: nothing below the data directory is opened through a link"


@pytest.mark.parametrize("op, left", [("delete_chunk", None), ("_delete_object", None),
                                      ("save_chunk", PRECIOUS_CHUNK), ("_save_object", PRECIOUS_OBJECT)])
def test_a_linked_file_is_removed_or_replaced_never_followed(store, outside, op, left):
    folder, refs, snapshot = outside
    kind, call = OPS[op]
    before = snapshot()
    link = link_below(store, folder, refs[kind], 4)
    call(refs[kind])
    assert not link.is_symlink() and snapshot() == before
    if left is None:
        assert not link.exists()
    else:
        assert (blobstore.load_chunk if kind == "chunk" else blobstore._load_object)(refs[kind]) == left


def test_the_data_directory_itself_may_be_a_link(tmp_path, store):
    store.mkdir()
    blobstore.set_data_path(tmp_path / "alias")
    (tmp_path / "alias").symlink_to(store)
    rel, _ = blobstore._save_object([1, 2])
    assert (store / rel).is_file() and blobstore._load_object(rel) == [1, 2]
    blobstore._delete_object(rel)
    assert not (store / rel).exists()


def test_a_fifo_at_an_object_path_is_refused_at_once(store):
    # In a child interpreter: a reader that opened the FIFO would wait for a writer for ever.
    rel, _ = blobstore.save_chunk(b"stored")
    script = f"""
import os
from velmora.storage import blobstore
blobstore.set_data_path({str(store)!r})
os.unlink({str(store / rel)!r})
os.mkfifo({str(store / rel)!r})
for load in (blobstore.load_chunk, blobstore._load_object):
    try:
        load({rel!r})
    except PermissionError as exc:
        print(exc)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"Refused {store / rel}: it is a FIFO, not a regular file"] * 2


OTHER_UID = MEMBER.pw_uid
UNKNOWN_UID = 12345  # an account the user database does not know (one removed, say)

ANYONE = "Object file {p} is refused: anyone can write to it; remove that permission (chmod o-w {p})"
GROUP = ("Object file {p} is refused: its group can write to it, and others than the user can write to its folder; "
         "remove the group's write permission (chmod g-w {p}), or, if the lab shares the data folder {data} on "
         "purpose, declare it in VELMORA_SHARED_DATA")
ANOTHER_USER = (f"Object file {{p}} is refused: it belongs to another user (uid {OTHER_UID}); if the lab shares the "
                "data folder {data} on purpose, declare it in VELMORA_SHARED_DATA")
ANYONE_FOLDER = ("Object file {p} is refused: anyone can write to the folder {folder}; remove that permission "
                 "(chmod o-w {folder})")
OUTSIDE_THE_LAB = ("Object file {p} is refused: {it} belongs to {owner}, who is not in the data folder's group "
                   "{group}; if that user is one of the lab, add them to the group, else have {that} given to a member "
                   "(chown <member> {given})")


def outside_the_lab(p, data, owner=f"uid {OUTSIDER.pw_uid} ({OUTSIDER.pw_name})", folder=None):
    """The refusal of the object file p in the declared data folder `data`, given to `owner` who is not in the lab, or
    whose `folder` above it is."""
    group = f"{grp.getgrgid(MEMBER.pw_gid).gr_name} (gid {MEMBER.pw_gid})"
    if folder is None:
        return OUTSIDE_THE_LAB.format(p=p, it="it", owner=owner, group=group, that="it", given=p)
    return OUTSIDE_THE_LAB.format(p=p, it=f"the folder {folder}", owner=owner, group=group, that="the folder",
                                  given=folder)


@pytest.fixture
def spy_unpickling(monkeypatch):
    """`spy_unpickling()`: from then on every unpickling by the object store is recorded instead of run, in the
    list answered."""
    def spy():
        unpickled = []
        recorder = type("Spy", (), {"loads": staticmethod(unpickled.append)})
        monkeypatch.setattr(blobstore, "pickle", recorder)
        monkeypatch.setattr(blobstore, "dill", recorder)
        return unpickled

    return spy


def declare(monkeypatch, *folders):
    """Declares the data folders shared, as a lab does in its environment; those that exist get the lab's group."""
    monkeypatch.setenv("VELMORA_SHARED_DATA", os.pathsep.join(str(folder) for folder in folders))
    lab_group(*folders)


def give_away(path, uid=OTHER_UID):
    """Gives the file or folder to another member of the lab (or to `uid`)."""
    os.chown(path, uid, -1)


# (what is done to the object file p below the data folder, whether the data folder is declared shared, the
# refusal's text given p and the data folder); the file's content matches its name, as anyone who can write the file
# can arrange
REFUSALS = [
    pytest.param(lambda p: p.chmod(0o646), False, lambda p, data: ANYONE.format(p=p), id="anyone can write it"),
    pytest.param(lambda p: (p.chmod(0o664), p.parent.chmod(0o775)), False,
                 lambda p, data: GROUP.format(p=p, data=data), id="its group can write it and its folder"),
    pytest.param(give_away, False, lambda p, data: ANOTHER_USER.format(p=p, data=data), id="another user's",
                 marks=as_root),
    pytest.param(lambda p: (give_away(p), p.chmod(0o664)), False, lambda p, data: ANOTHER_USER.format(p=p, data=data),
                 id="another user's that the group can write", marks=as_root),
    pytest.param(lambda p: p.chmod(0o666), True, lambda p, data: ANYONE.format(p=p),
                 id="declared shared: anyone can write it"),
    pytest.param(lambda p: (give_away(p), p.parent.parent.chmod(0o777)), True,
                 lambda p, data: ANYONE_FOLDER.format(p=p, folder=p.parent.parent),
                 id="declared shared: anyone can write a folder above it", marks=as_root),
    pytest.param(lambda p: (give_away(p), p.parents[3].chmod(0o1777)), True,
                 lambda p, data: ANYONE_FOLDER.format(p=p, folder=data),
                 id="declared shared: anyone can write the data folder", marks=as_root),
    pytest.param(lambda p: give_away(p, OUTSIDER.pw_uid), True, outside_the_lab,
                 id="declared shared: someone outside the lab's", marks=as_root),
    pytest.param(lambda p: (set_group_shared(p), give_away(p, UNKNOWN_UID)), True,
                 lambda p, data: outside_the_lab(p, data, owner=f"uid {UNKNOWN_UID}"),
                 id="declared shared: an unknown user's", marks=as_root),
    pytest.param(lambda p: (give_away(p), give_away(p.parent.parent, OUTSIDER.pw_uid)), True,
                 lambda p, data: outside_the_lab(p, data, folder=p.parent.parent),
                 id="declared shared: a member's in a folder of someone outside the lab", marks=as_root),
    pytest.param(lambda p: (give_away(p), give_away(p.parents[3], OUTSIDER.pw_uid)), True,
                 lambda p, data: outside_the_lab(p, data, folder=data),
                 id="declared shared: a member's in a data folder of someone outside the lab", marks=as_root),
]


@pytest.mark.parametrize("change, shared, text", REFUSALS)
def test_an_object_file_someone_untrusted_may_have_put_there_is_never_unpickled(store, monkeypatch, spy_unpickling,
                                                                              change, shared, text):
    rel, _ = blobstore._save_object({"planted": True})
    path = store / rel
    change(path)
    if shared:
        declare(monkeypatch, store)
    unpickled = spy_unpickling()
    with pytest.raises(PermissionError) as info:
        blobstore._load_object(rel)
    assert str(info.value) == text(path, store)
    assert unpickled == []
    assert blobstore.load_chunk(rel) == path.read_bytes()  # chunks are bytes, read from anyone


def set_group_shared(path):
    """The folders from the data folder down to `path` and the file itself as a lab's shared folder makes
    them: umask 002 and setgid folders."""
    for folder in list(path.parents)[:4]:
        folder.chmod(0o2775)
    path.chmod(0o664)


# (what is done to the object file p, the folders declared shared given the data folder and the folder it is in)
ACCEPTED = [
    pytest.param(lambda p: p.chmod(0o664), lambda data, tmp: [], id="its group can write it, not its folder"),
    pytest.param(set_group_shared, lambda data, tmp: [data], id="declared shared: the group can write it all"),
    pytest.param(give_away, lambda data, tmp: [tmp / "elsewhere", data], id="declared shared: another member's",
                 marks=as_root),
    pytest.param(lambda p: (set_group_shared(p), give_away(p), give_away(p.parent)), lambda data, tmp: [data],
                 id="declared shared: another member's, the group can write it all", marks=as_root),
]


@pytest.mark.parametrize("change, declared", ACCEPTED)
def test_an_object_file_only_the_user_or_the_members_can_have_put_there_is_loaded(store, tmp_path, monkeypatch,
                                                                                  change, declared):
    rel, _ = blobstore._save_object(["kept", 1])
    change(store / rel)
    declare(monkeypatch, *declared(store, tmp_path))
    assert blobstore._load_object(rel) == ["kept", 1]


@as_root
@pytest.mark.parametrize("mask", [0o000, 0o002, 0o022], ids=lambda mask: f"umask {mask:03o}")
def test_in_a_declared_folder_what_a_member_saved_under_any_umask_is_loaded(store, monkeypatch, mask):
    # The folders a save makes are never ones anyone can write, which loading refuses in a shared folder.
    old = os.umask(mask)
    try:
        rel, _ = blobstore._save_object(["saved", mask])
    finally:
        os.umask(old)
    declare(monkeypatch, store)
    give_away(store / rel)
    assert blobstore._load_object(rel) == ["saved", mask]


@as_root
def test_a_declaration_names_the_folder_itself_however_it_is_reached(store, tmp_path, monkeypatch):
    rel, _ = blobstore._save_object(["a member's"])
    give_away(store / rel)
    (tmp_path / "alias").symlink_to(store)
    for named, loaded in [(tmp_path / "alias", True), (tmp_path, False), (store / "objects", False),
                          (tmp_path / "missing", False)]:
        declare(monkeypatch, named)
        if loaded:
            assert blobstore._load_object(rel) == ["a member's"]
        else:
            with pytest.raises(PermissionError, match="belongs to another user"):
                blobstore._load_object(rel)
    blobstore.set_data_path(tmp_path / "alias")
    declare(monkeypatch, store)
    assert blobstore._load_object(rel) == ["a member's"]


def test_object_files_are_saved_so_that_loading_trusts_them_whatever_the_umask(store):
    old = os.umask(0)
    try:
        obj_rel, _ = blobstore._save_object(["mine"])
        chunk_rel, _ = blobstore.save_chunk(b"mine")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(store / obj_rel).st_mode) == 0o644
    assert stat.S_IMODE(os.stat(store / chunk_rel).st_mode) == 0o666
    assert blobstore._load_object(obj_rel) == ["mine"]


# --- saving content that is stored already --------------------------------------------------------

KEPT_OBJECT = {"kept": [1, 2.5]}
SAVES = {"object": lambda: blobstore._save_object(KEPT_OBJECT), "chunk": lambda: blobstore.save_chunk(b"kept bytes")}


def written_by_another_gzip_writer(path):
    # Another writer's header (a time) and compression level: other bytes, the same content.
    path.write_bytes(gzip.compress(pickle.dumps(KEPT_OBJECT), compresslevel=1, mtime=1234567890))


def damaged(path):
    path.write_bytes(b"damaged")


def fifo(path):
    path.unlink()
    os.mkfifo(path)


# (the kind of file, what is done to the file found under the content's name, whether a save keeps it in place; the
# data folder is declared shared before the save when the change is one of SHARED_CHANGES)
KEEPING = [
    pytest.param("object", give_away, True, id="another member's object", marks=as_root),
    pytest.param("chunk", give_away, True, id="another member's chunk", marks=as_root),
    pytest.param("object", lambda p: (give_away(p), p.chmod(0o664)), True,
                 id="another member's object that the group can write", marks=as_root),
    pytest.param("object", lambda p: (give_away(p), p.chmod(0o666)), False,
                 id="another member's object that anyone can write", marks=as_root),
    pytest.param("object", written_by_another_gzip_writer, True, id="written by another gzip writer"),
    pytest.param("object", lambda p: p.chmod(0o664), False, id="the user's own object that the group can write"),
    pytest.param("object", damaged, False, id="a damaged object"),
    pytest.param("chunk", damaged, False, id="a damaged chunk"),
    pytest.param("object", lambda p: (damaged(p), give_away(p)), False, id="another member's damaged object",
                 marks=as_root),
    pytest.param("chunk", fifo, False, id="a FIFO"),
    pytest.param("object", lambda p: give_away(p, OUTSIDER.pw_uid), False,
                 id="declared shared: the object of someone outside the lab", marks=as_root),
    pytest.param("object", lambda p: (give_away(p), p.chmod(0o664)), True,
                 id="declared shared: another member's object that the group can write", marks=as_root),
]
SHARED_CHANGES = {"declared shared: the object of someone outside the lab",
                  "declared shared: another member's object that the group can write"}


@pytest.mark.parametrize("kind, change, kept", KEEPING)
def test_a_save_keeps_a_valid_file_under_the_content_name_in_place(request, store, monkeypatch, kind, change, kept):
    # In a store addressed by content a file of that name is the same object: a member who saves what
    # another saved before leaves the first copy to its owner rather than renaming over it.
    ref = SAVES[kind]()
    path = store / ref[0]
    change(path)
    if request.node.callspec.id in SHARED_CHANGES:
        declare(monkeypatch, store)
    before = os.lstat(path)
    content = path.read_bytes() if stat.S_ISREG(before.st_mode) else None
    assert SAVES[kind]() == ref
    after = os.lstat(path)
    if kept:
        assert (after.st_ino, after.st_uid, after.st_mode) == (before.st_ino, before.st_uid, before.st_mode)
        assert path.read_bytes() == content
        declare(monkeypatch, store)  # loaded by a member once the lab declares the folder shared
    else:
        assert after.st_ino != before.st_ino and after.st_uid == os.geteuid()
        umask = os.umask(0)
        os.umask(umask)
        assert stat.S_IMODE(after.st_mode) == (0o644 if kind == "object" else 0o666) & ~umask
    if kind == "object":
        assert blobstore._load_object(ref[0]) == KEPT_OBJECT
    else:
        assert blobstore.load_chunk(ref[0]) == b"kept bytes"



# A file that inflates to 512 MiB from half a megabyte stands where a save of a 1 MiB object puts its copy. The save
# replaces it, holding no more of it than the object's own size; the child reports the rise of its peak memory.
INFLATED_IN_PLACE = """
import gzip, json, os, re, sys
from velmora.storage import blobstore

def peak():
    return int(re.search(r"VmHWM:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) << 10

blobstore.set_data_path(sys.argv[1])
data = os.urandom(1 << 20)
ref = blobstore._save_object(data)
member = gzip.compress(bytes(64 << 20), compresslevel=9)
with open(os.path.join(sys.argv[1], ref[0]), "wb") as f:
    f.write(member * 8)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = peak()
again = blobstore._save_object(data)
print(json.dumps([peak() - before, again == ref, blobstore._load_object(ref[0]) == data]))
"""


def test_a_save_inflates_a_file_found_under_the_content_name_no_further_than_the_objects_size(store):
    done = subprocess.run([sys.executable, "-c", INFLATED_IN_PLACE, str(store)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    rise, same_reference, replaced = json.loads(done.stdout)
    assert same_reference and replaced
    assert rise < 128 << 20, f"the save's peak memory rose by {rise >> 20} MiB"


# --- a lab's members, former members and umasks, each user in a process of their own ---------------------------------

def object_path(data, obj):
    return data / ref_of(pickle.dumps(obj))


def two_in_one_folder():
    """Two objects whose files lie in the same folder."""
    seen = {}
    for i in itertools.count():
        folder = hashlib.sha1(pickle.dumps(["in one folder", i])).hexdigest()[:4]
        if folder in seen:
            return ["in one folder", seen[folder]], ["in one folder", i]
        seen[folder] = i


FIRST, SECOND = two_in_one_folder()
ALICES, BOBS = ["alice's"], ["bob's"]
LAB_NAMES = "the data folder's group lab (gid 23000)"
CAROL_OUTSIDE = ("Object file {p} is refused: {it} belongs to uid 23003 (carol), who is not in " + LAB_NAMES +
                 "; if that user is one of the lab, add them to the group, else have {that} given to a member "
                 "(chown <member> {given})")
NAMESAKE = ("Object file {p} is refused: it belongs to uid 23004 (bob), whose name the user database gives to uid "
            "23002 (bob), so it is not taken as in " + LAB_NAMES + "; give that account a name of its own, else have it "
            "given to a member (chown <member> {p})")
UMASK_022 = ("Cannot save in {folder}: it belongs to uid 23001 (alice), and its group lab (gid 23000) cannot write to "
             "it (a member whose umask is 022 makes such folders); members who share a data folder set umask 002, and "
             "its owner lets the group write to it (chmod g+w {folder})")

NOT_SETGID = ("Cannot save in {folder}: it belongs to uid 23002 (bob), and its group staff (gid 23010) is not one of the "
              "user's, though the group lab (gid 23000) of the folder holding it is (a member makes such folders in a "
              "shared data folder that is not setgid); its owner gives it that group and makes it setgid (chgrp lab "
              "{folder}; chmod g+s {folder}), and a shared data folder is made setgid before members make folders in "
              "it (chmod g+s <data folder>)")

OTHER_GROUP_FILE = ("Object file {p} is refused: its group staff (gid 23010) can write to it and is not " + LAB_NAMES +
                    ", so others than the lab's members can; give it the data folder's group (chgrp lab {p}), or "
                    "remove the group's write permission (chmod g-w {p})")
OTHER_GROUP = ("Object file {p} is refused: the group staff (gid 23010) of the folder {folder} can write to it and is "
               "not " + LAB_NAMES + ", so others than the lab's members can; give it the data folder's group (chgrp "
               "lab {folder}; chmod g+s {folder}, so that what is made in it gets that group), or remove the group's "
               "write permission (chmod g-w {folder})")

STEPS = {
    "save": "return blobstore._save_object(args[0])[0]",
    "load": "return blobstore._load_object(args[0])",
    "make": "os.mkdir(args[0])",
    "let the group write": "os.chmod(args[0], os.stat(args[0]).st_mode | 0o020)",
    "clear setgid": "os.chmod(args[0], os.stat(args[0]).st_mode & ~0o2000)",
    "let staff write": "os.chown(args[0], -1, 23010); os.chmod(args[0], 0o664)",
    "give the lab's group to all below": """
        for folder, _, _ in os.walk(args[0]):
            os.chown(folder, -1, 23000)
            os.chmod(folder, os.stat(folder).st_mode | 0o2000)""",
}


# What the lab's administrator does to a user's account: (lab, user, arg)
ACCOUNT_CHANGES = {
    "leaves": lambda lab, user, arg: lab.leaves(user),
    "is listed apart": lambda lab, user, arg: lab.listed_apart(user),
    "is renamed": lambda lab, user, arg: lab.renames(user, arg),
}


def step(user, action, arg=None, error=None, umask=0o002):
    """One step of a lab's day: `user` does `action` (one of STEPS, or of ACCOUNT_CHANGES) to `arg` (an object, or a
    folder below the data folder); `error(data)` is the text of the PermissionError it meets, if any."""
    return user, action, arg, error, umask


# (the steps, in order, in a data folder that the first step makes, which the lab declares shared)
LAB_DAYS = [
    pytest.param([step("alice", "save", ALICES), step("bob", "load", ALICES), step("bob", "save", BOBS),
                  step("alice", "load", BOBS)],
                 id="a member by the member list and one by the primary group load each other's objects"),
    pytest.param([step("alice", "save", ALICES), step("carol", "save", FIRST), step("carol", "leaves", None),
                  *[step(user, "load", FIRST, lambda data: CAROL_OUTSIDE.format(
                      p=object_path(data, FIRST), it="it", that="it", given=object_path(data, FIRST)))
                    for user in ("alice", "bob")]],
                 id="a former member's object"),
    pytest.param([step("alice", "save", ALICES), step("carol", "save", FIRST), step("carol", "leaves", None),
                  step("bob", "save", SECOND),
                  step("alice", "load", SECOND, lambda data: CAROL_OUTSIDE.format(
                      p=object_path(data, SECOND), it=f"the folder {object_path(data, SECOND).parents[1]}",
                      that="the folder", given=object_path(data, SECOND).parents[1]))],
                 id="a member's object in a folder a former member made"),
    pytest.param([step("alice", "save", ALICES), step("carol", "is listed apart"), step("carol", "save", FIRST),
                  step("alice", "load", FIRST), step("bob", "load", FIRST)],
                 id="a member named on a line of the group's own"),
    pytest.param([step("alice", "save", ALICES), step("mallory", "is renamed", "bob"), step("mallory", "save", FIRST),
                  *[step(user, "load", FIRST, lambda data: NAMESAKE.format(p=object_path(data, FIRST)))
                    for user in ("alice", "bob")]],
                 id="an account that has a member's name"),
    pytest.param([step("alice", "make", ".", umask=0o022),
                  step("bob", "save", BOBS, lambda data: UMASK_022.format(folder=data)),
                  step("alice", "let the group write", "."), step("bob", "save", BOBS), step("alice", "load", BOBS)],
                 id="a member whose umask is 022 made the data folder"),
    pytest.param([step("alice", "save", ALICES, umask=0o022),
                  step("bob", "save", BOBS, lambda data: UMASK_022.format(folder=data / "objects")),
                  step("alice", "let the group write", "objects"), step("bob", "save", BOBS),
                  step("alice", "load", BOBS)],
                 id="a member whose umask is 022 made the objects folder"),
    pytest.param([step("alice", "make", "."), step("alice", "clear setgid", "."), step("bob", "save", BOBS),
                  step("alice", "load", BOBS, lambda data: OTHER_GROUP.format(p=object_path(data, BOBS),
                                                                              folder=data / "objects")),
                  step("alice", "save", ALICES, lambda data: NOT_SETGID.format(folder=data / "objects")),
                  step("bob", "give the lab's group to all below", "objects"), step("alice", "save", ALICES),
                  step("bob", "load", ALICES), step("alice", "load", BOBS),
                  step("bob", "let staff write", ref_of(pickle.dumps(BOBS))),
                  step("alice", "load", BOBS, lambda data: OTHER_GROUP_FILE.format(p=object_path(data, BOBS))),
                  step("alice", "save", BOBS), step("alice", "load", BOBS)],
                 id="a member made the objects folder, which their own group can write, in a data folder not setgid"),
]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("steps", LAB_DAYS)
def test_a_lab_shares_a_data_folder_with_its_members_alone(lab, steps):
    # Each object of a day lies in a folder of its own, but for the two that share one on purpose.
    assert len({object_path(lab.data, obj).parents[1] for obj in (ALICES, BOBS, FIRST)}) == 3
    for user, action, arg, error, umask in steps:
        if action in ACCOUNT_CHANGES:
            ACCOUNT_CHANGES[action](lab, user, arg)
            continue
        ref = ref_of(pickle.dumps(arg)) if action in ("save", "load") else None
        given, done = {"save": (arg, ref), "load": (ref, arg)}.get(action, (str(lab.data / str(arg)), None))
        expected = ["PermissionError", error(lab.data)] if error else ["ok", done]
        assert lab.run(user, STEPS[action], given, umask=umask) == expected, (user, action, arg)
