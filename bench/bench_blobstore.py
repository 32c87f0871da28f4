"""Object file store: small items per second and 4 MiB chunks, against plain Python and git."""

import gzip
import hashlib
import itertools
import os
import pathlib
import pickle
import shutil
import subprocess
import tempfile
import time
import zlib

import dill

from velmora.storage import blobstore


class PlainStore:
    """The same operations written in plain Python."""

    def __init__(self, base):
        self.base = pathlib.Path(base)

    def _path(self, h):
        return self.base / "objects" / h[:2] / h[2:4] / h[4:]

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
        return "/".join(path.parts[-4:]), h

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
        return "/".join(path.parts[-4:]), h

    def load_chunk(self, file, compressed=False):
        with open(self.base / file, "rb") as f:
            data = f.read()
        return zlib.decompress(data) if compressed else data


def _fresh_bytes(size):
    """A callable giving a new byte string of `size` bytes on every call."""
    base = os.urandom(size)
    counter = itertools.count()
    return lambda: base[:-8] + next(counter).to_bytes(8, "little")


def _fresh_variant(data):
    """A callable giving `data` with a new last 8 bytes on every call (so every save is a new file).

    The variants are made ahead, so making them costs no time inside the timed calls."""
    variants = [data[:-8] + i.to_bytes(8, "little") for i in range(4)]
    counter = itertools.count(4)

    def fresh():
        i = next(counter)
        v = variants[i % 4]
        variants[i % 4] = data[:-8] + (i + 4).to_bytes(8, "little")
        return v

    return fresh


def _fresh_objects():
    counter = itertools.count()
    template = {"name": "Q1", "frequency": 4.75e9, "samples": list(range(60)), "note": "x" * 500}
    return lambda: {**template, "n": next(counter)}


def _git_per_item(workdir, size, count=2000):
    """Seconds per item for `git hash-object -w --stdin-paths` storing `count` files of `size` bytes."""
    inputs = pathlib.Path(workdir) / "git-inputs"
    inputs.mkdir()
    fresh = _fresh_bytes(size)
    paths = []
    for i in range(count):
        p = inputs / str(i)
        p.write_bytes(fresh())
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
    work = tempfile.mkdtemp(prefix="velmora-bench-")
    places = {}
    try:
        ours_dir, plain_dir = pathlib.Path(work) / "ours", pathlib.Path(work) / "plain"
        group = "blobstore"

        shm = pathlib.Path("/dev/shm")
        places = {"disk": (ours_dir, plain_dir)}
        if shm.is_dir():
            mem = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-", dir=shm))
            places["memory fs"] = (mem / "ours", mem / "plain")

        # Small items.
        for place, (ours_base, plain_base) in places.items():
            blobstore.set_data_path(ours_base)
            plain = PlainStore(plain_base)
            next_chunk = _fresh_bytes(1024)
            ours_t, _ = suite.compare(group, f"save_chunk 1 KB ({place})", lambda: blobstore.save_chunk(next_chunk()),
                                      {"plain Python": lambda: plain.save_chunk(next_chunk())})
            suite.figure(group, f"save_chunk 1 KB ({place})", f"{1 / ours_t:,.0f} chunks/s")
            if place == "disk":
                git_t = _git_per_item(work, 1024)
                suite.rows.append((group, "save_chunk 1 KB (disk, vs git loose objects)", ours_t,
                                   {"git hash-object -w": git_t}))

            next_obj = _fresh_objects()
            ours_t, _ = suite.compare(group, f"_save_object ~1 KB ({place})",
                                      lambda: blobstore._save_object(next_obj()),
                                      {"plain Python": lambda: plain.save_object(next_obj())})
            suite.figure(group, f"_save_object ~1 KB ({place})", f"{1 / ours_t:,.0f} objects/s")

            obj = next_obj()
            ours_ref, plain_ref = blobstore._save_object(obj)[0], plain.save_object(obj)[0]
            suite.compare(group, f"_load_object ~1 KB ({place})", lambda: blobstore._load_object(ours_ref),
                          {"plain Python": lambda: plain.load_object(plain_ref)})
            chunk = next_chunk()
            ours_ref, plain_ref = blobstore.save_chunk(chunk)[0], plain.save_chunk(chunk)[0]
            suite.compare(group, f"load_chunk 1 KB ({place})", lambda: blobstore.load_chunk(ours_ref),
                          {"plain Python": lambda: plain.load_chunk(plain_ref)})

        # 4 MiB chunks, on the disk and on a memory file system (where the file system's own cost is
        # smallest, so the figure shows velmora's overhead over hashing and compressing).
        size = 4 << 20
        kinds = {
            "random": os.urandom(size),
            "compressible": (b"".join(f"{i:08d},{i * 0.37:.6f}\n".encode() for i in range(size // 18)) * 2)[:size],
        }
        for place, (ours_base, plain_base) in places.items():
            blobstore.set_data_path(ours_base)
            plain = PlainStore(plain_base)
            for kind, data in kinds.items():
                for compressed in (False, True):
                    if place != "disk" and compressed:
                        continue
                    label = f"save_chunk 4 MiB {kind}{' compressed' if compressed else ''} ({place})"
                    fresh = _fresh_variant(data)
                    alone = (lambda: hashlib.sha1(zlib.compress(fresh())).hexdigest()) if compressed else \
                            (lambda: hashlib.sha1(fresh()).hexdigest())
                    suite.compare(group, label, lambda c=compressed: blobstore.save_chunk(fresh(), c),
                                  {"plain Python": lambda c=compressed: plain.save_chunk(fresh(), c),
                                   "zlib+SHA-1 alone" if compressed else "SHA-1 alone": alone},
                                  repeat=5)
                    if place != "disk":
                        continue
                    ours_ref = blobstore.save_chunk(data, compressed)[0]
                    plain_ref = plain.save_chunk(data, compressed)[0]
                    suite.compare(group, label.replace("save", "load"),
                                  lambda r=ours_ref, c=compressed: blobstore.load_chunk(r, c),
                                  {"plain Python": lambda r=plain_ref, c=compressed: plain.load_chunk(r, c)},
                                  repeat=5)
            shutil.rmtree(ours_base, ignore_errors=True)
            shutil.rmtree(plain_base, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        for place, (ours_base, _) in places.items():
            shutil.rmtree(ours_base.parent, ignore_errors=True)
