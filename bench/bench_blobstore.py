"""Object file store: small items and 4 MiB chunks, against plain Python and git.

Peers, timed in the same run (every input is made before the timing starts):
- "plain Python, same work": what velmora does, in plain Python: the item compressed in one go,
  written to a temporary file that is renamed over its content name (no partial file ever shows),
  every folder below the data directory opened from its parent's descriptor without following a
  link, only regular files read (opened without waiting), an object file read only when it is the
  user's own and nobody else can write it, and its content checked against its name before it is
  unpickled;
- "plain Python, gzip.open in place": the store written the obvious way: the object streamed
  through gzip.open straight into its content name, read back through gzip.open, no checks;
- "git hash-object -w": git's loose objects, each item zlib-compressed into a file of its own,
  timed against velmora's compressed chunks;
- "SHA-1 alone", "zlib + SHA-1 alone": the hashing (and compressing) without any file, a floor.
"""

import gzip
import hashlib
import itertools
import os
import pathlib
import pickle
import shutil
import stat
import subprocess
import tempfile
import time
import zlib

import dill

from velmora.storage import blobstore

SMALL_CALLS, SMALL_ROUNDS = 200, 5  # calls per round and rounds of the small-item cases
LARGE_CALLS, LARGE_ROUNDS = 3, 5


def _reference(h):
    return f"objects/{h[:2]}/{h[2:4]}/{h[4:]}"


class PlainStore:
    """The store written the obvious way: files written in place, objects streamed through gzip."""

    def __init__(self, base):
        self.base = pathlib.Path(base)

    def _path(self, h):
        return self.base / _reference(h)

    def save_object(self, data):
        try:
            s = pickle.dumps(data)
        except Exception:
            s = dill.dumps(data)
        h = hashlib.sha1(s).hexdigest()
        path = self._path(h)
        path.parent.mkdir(parents=True, exist_ok=True)
        with gzip.open(path, "wb") as f:
            f.write(s)
        return _reference(h), h

    def load_object(self, file):
        with gzip.open(self.base / file, "rb") as f:
            try:
                return pickle.load(f)
            except Exception:
                f.seek(0)
                return dill.load(f)

    def save_chunk(self, data, compressed=False):
        if compressed:
            data = zlib.compress(data)
        h = hashlib.sha1(data).hexdigest()
        path = self._path(h)
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return _reference(h), h

    def load_chunk(self, file, compressed=False):
        with open(self.base / file, "rb") as f:
            data = f.read()
        return zlib.decompress(data) if compressed else data


class SameWorkStore(PlainStore):
    """velmora's work in plain Python: one-shot compression, files published whole (temporary file
    and rename), no link followed below the data directory, only regular files read, object files
    read only when nobody else can write them, object content checked against its name on loading."""

    DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

    def __init__(self, base):
        super().__init__(base)
        self.counter = itertools.count()

    def _folder(self, parts, create=False):
        """A descriptor of the folder `parts` below the data directory, reached through no link."""
        if create:
            self.base.mkdir(parents=True, exist_ok=True)
        fd = os.open(self.base, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for part in parts:
                try:
                    nxt = os.open(part, self.DIR, dir_fd=fd)
                except FileNotFoundError:
                    if not create:
                        raise
                    os.mkdir(part, dir_fd=fd)
                    nxt = os.open(part, self.DIR, dir_fd=fd)
                os.close(fd)
                fd = nxt
        except BaseException:
            os.close(fd)
            raise
        return fd

    def _publish(self, h, data, mode):
        objects = self._folder(["objects"], create=True)
        level = None
        try:
            tmp = f".tmp-{os.getpid()}-{next(self.counter)}"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                         dir_fd=objects)
            with open(fd, "wb") as f:
                f.write(data)
            level = self._folder(["objects", h[:2], h[2:4]], create=True)
            os.replace(tmp, h[4:], src_dir_fd=objects, dst_dir_fd=level)
        finally:
            os.close(objects)
            if level is not None:
                os.close(level)
        return _reference(h), h

    def _read(self, file, own_only):
        parts = file.split("/")
        folder = self._folder(parts[:-1])
        try:
            fd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
        finally:
            os.close(folder)
        with open(fd, "rb") as f:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise PermissionError(f"Refused {file}: not a regular file")
            if own_only and (st.st_uid != os.geteuid() or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)):
                raise PermissionError(f"Object file {file} is not a file of the user's own, or others can write to it")
            return f.read()

    def save_object(self, data):
        try:
            s = pickle.dumps(data)
        except Exception:
            s = dill.dumps(data)
        return self._publish(hashlib.sha1(s).hexdigest(), gzip.compress(s, 9), 0o644)

    def load_object(self, file):
        s = gzip.decompress(self._read(file, own_only=True))
        if hashlib.sha1(s).hexdigest() != file[8:10] + file[11:13] + file[14:]:
            raise ValueError(f"object file {file} is damaged")
        try:
            return pickle.loads(s)
        except Exception:
            return dill.loads(s)

    def save_chunk(self, data, compressed=False):
        if compressed:
            data = zlib.compress(data)
        return self._publish(hashlib.sha1(data).hexdigest(), data, 0o666)

    def load_chunk(self, file, compressed=False):
        data = self._read(file, own_only=False)
        return zlib.decompress(data) if compressed else data


def _distinct_bytes(size, count):
    """`count` different byte strings of `size` bytes, made ahead of the timing."""
    base = os.urandom(size)
    return [base[:-8] + i.to_bytes(8, "little") for i in range(count)]


def _distinct_variants(data, count):
    return [data[:-8] + i.to_bytes(8, "little") for i in range(count)]


def _distinct_objects(count):
    template = {"name": "Q1", "frequency": 4.75e9, "samples": list(range(60)), "note": "x" * 500}
    return [{**template, "n": i} for i in range(count)]


def _each(pool):
    """A callable that hands out the items of `pool` one after the other."""
    return iter(pool).__next__


def _git_per_item(workdir, size, count=2000):
    """Seconds per item for `git hash-object -w --stdin-paths` storing `count` files of `size` bytes:
    one git process, reading each item from a file of its own and zlib-compressing it into a loose
    object."""
    inputs = pathlib.Path(workdir) / "git-inputs"
    inputs.mkdir()
    paths = []
    for i, data in enumerate(_distinct_bytes(size, count)):
        p = inputs / str(i)
        p.write_bytes(data)
        paths.append(str(p))
    best = float("inf")
    for round_ in range(3):
        repo = pathlib.Path(workdir) / f"git-{round_}"
        subprocess.run(["git", "init", "-q", "--bare", str(repo)], check=True)
        start = time.perf_counter()
        subprocess.run(["git", "--git-dir", str(repo), "hash-object", "-w", "--stdin-paths"],
                       input="\n".join(paths) + "\n", text=True, check=True, stdout=subprocess.DEVNULL)
        best = min(best, (time.perf_counter() - start) / count)
        shutil.rmtree(repo)
    shutil.rmtree(inputs)
    return best


def run(suite):
    work = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    places = {"disk": work}
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir():
        places["memory fs"] = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-", dir=shm))
    group = "blobstore"
    small = dict(number=SMALL_CALLS, repeat=SMALL_ROUNDS)
    large = dict(number=LARGE_CALLS, repeat=LARGE_ROUNDS)
    try:
        for place, root in places.items():
            blobstore.set_data_path(root / "ours")
            plain, same = PlainStore(root / "plain"), SameWorkStore(root / "same")

            # Small items: every call stores a new item.
            chunks = _distinct_bytes(1024, SMALL_CALLS * SMALL_ROUNDS)
            ours, p, q = _each(chunks), _each(chunks), _each(chunks)
            ours_t, _ = suite.compare(group, f"save_chunk 1 KB ({place})", lambda: blobstore.save_chunk(ours()),
                                      {"plain Python, same work": lambda: same.save_chunk(q()),
                                       "plain Python, written in place": lambda: plain.save_chunk(p())}, **small)
            suite.figure(group, f"save_chunk 1 KB ({place})", f"{1 / ours_t:,.0f} chunks/s")
            if place == "disk":
                chunks = _distinct_bytes(1024, SMALL_CALLS * SMALL_ROUNDS)
                ours, q = _each(chunks), _each(chunks)
                ours_t, _ = suite.compare(group, "save_chunk 1 KB compressed (disk)",
                                          lambda: blobstore.save_chunk(ours(), True),
                                          {"plain Python, same work": lambda: same.save_chunk(q(), True)}, **small)
                suite.rows.append((group, "save_chunk 1 KB compressed (disk), against git", ours_t,
                                   {"git hash-object -w: one process, items read from files, zlib loose objects": _git_per_item(work, 1024)}))

            objects = _distinct_objects(SMALL_CALLS * SMALL_ROUNDS)
            ours, p, q = _each(objects), _each(objects), _each(objects)
            ours_t, _ = suite.compare(group, f"_save_object ~1 KB ({place})",
                                      lambda: blobstore._save_object(ours()),
                                      {"plain Python, same work": lambda: same.save_object(q()),
                                       "plain Python, gzip.open in place": lambda: plain.save_object(p())}, **small)
            suite.figure(group, f"_save_object ~1 KB ({place})", f"{1 / ours_t:,.0f} objects/s")

            obj = objects[0]
            refs = blobstore._save_object(obj)[0], same.save_object(obj)[0], plain.save_object(obj)[0]
            suite.compare(group, f"_load_object ~1 KB ({place})", lambda: blobstore._load_object(refs[0]),
                          {"plain Python, same work": lambda: same.load_object(refs[1]),
                           "plain Python, gzip.open in place": lambda: plain.load_object(refs[2])})
            chunk = chunks[0]
            refs = blobstore.save_chunk(chunk)[0], same.save_chunk(chunk)[0]
            suite.compare(group, f"load_chunk 1 KB ({place})", lambda: blobstore.load_chunk(refs[0]),
                          {"plain Python, same work": lambda: same.load_chunk(refs[1])})

        # 4 MiB chunks, on the disk and on a memory file system (where the file system's own cost is
        # smallest, so the figure shows velmora's overhead over hashing and compressing).
        size = 4 << 20
        kinds = {
            "random": os.urandom(size),
            "compressible": (b"".join(f"{i:08d},{i * 0.37:.6f}\n".encode() for i in range(size // 18)) * 2)[:size],
        }
        for place, root in places.items():
            blobstore.set_data_path(root / "ours-large")
            same = SameWorkStore(root / "same-large")
            for kind, data in kinds.items():
                for compressed in (False, True):
                    if place != "disk" and compressed:
                        continue
                    label = f"save_chunk 4 MiB {kind}{' compressed' if compressed else ''} ({place})"
                    pool = _distinct_variants(data, LARGE_CALLS * LARGE_ROUNDS)
                    ours, q, alone = _each(pool), _each(pool), _each(pool)
                    floor = (lambda: hashlib.sha1(zlib.compress(alone())).hexdigest()) if compressed else \
                            (lambda: hashlib.sha1(alone()).hexdigest())
                    suite.compare(group, label, lambda c=compressed: blobstore.save_chunk(ours(), c),
                                  {"plain Python, same work": lambda c=compressed: same.save_chunk(q(), c),
                                   "zlib + SHA-1 alone (no file)" if compressed else "SHA-1 alone (no file)": floor},
                                  **large)
                    if place != "disk":
                        continue
                    refs = blobstore.save_chunk(data, compressed)[0], same.save_chunk(data, compressed)[0]
                    suite.compare(group, label.replace("save", "load"),
                                  lambda c=compressed: blobstore.load_chunk(refs[0], c),
                                  {"plain Python, same work": lambda c=compressed: same.load_chunk(refs[1], c)},
                                  repeat=5)
    finally:
        for root in places.values():
            shutil.rmtree(root, ignore_errors=True)
