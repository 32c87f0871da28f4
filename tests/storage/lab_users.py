"""The people of a lab that shares a data folder, for the storage tests.

`MEMBER` and `OUTSIDER` are two accounts of this machine's user database, for the tests that give files away as root:
the member's primary group is the one `lab_group` gives a data folder, the outsider is in neither. A `Lab` (the
fixture `lab` of this folder's conftest) runs each step of a lab's day as one of its users, in a process of its own
with a user and group database of the test's own.
"""

import grp
import json
import os
import pwd
import stat
import subprocess
import sys
import textwrap
import types

import pytest


def _accounts():
    """MEMBER and OUTSIDER, or None where this machine's user database has no such account."""
    try:
        member = pwd.getpwnam("nobody")
        members = grp.getgrgid(member.pw_gid).gr_mem
    except KeyError:
        return None, None
    return member, next((account for account in pwd.getpwall()
                         if account.pw_uid not in (0, member.pw_uid) and account.pw_gid != member.pw_gid
                         and account.pw_name not in members), None)


MEMBER, OUTSIDER = _accounts()
ACCOUNTS_FOUND = MEMBER is not None and OUTSIDER is not None
if not ACCOUNTS_FOUND:
    # Stand-ins that keep the tables importable; every test that uses them is skipped (as_root).
    MEMBER = types.SimpleNamespace(pw_name="nobody", pw_uid=65534, pw_gid=65534)
    OUTSIDER = types.SimpleNamespace(pw_name="outsider", pw_uid=65533, pw_gid=65533)
LAB_GID = MEMBER.pw_gid

as_root = pytest.mark.skipif(
    os.geteuid() != 0 or not ACCOUNTS_FOUND,
    reason="only root can give a file away" if os.geteuid() != 0 else
    "giving a file away needs the account 'nobody', its group, and another account outside that group in the user "
    "database")


def lab_group(*folders):
    """Gives each of the folders that exists, and all that lies below it, the lab's group (MEMBER's primary group), and
    makes the folder setgid, so that all made in it gets that group, as a lab's shared data folder does (root only, where the user database has the lab's
    accounts: others keep the folders as they are)."""
    if os.geteuid() != 0 or not ACCOUNTS_FOUND:
        return
    for folder in folders:
        if os.path.isdir(folder):
            os.chown(folder, -1, LAB_GID)
            os.chmod(folder, os.stat(folder).st_mode | stat.S_ISGID)
            for where, names, files in os.walk(folder):
                for name in names + files:
                    os.chown(os.path.join(where, name), -1, LAB_GID, follow_symlinks=False)


# --- a lab's users in processes of their own --------------------------------------------------------------------

LAB_GROUP = ("lab", 23000)
STAFF_GROUP = ("staff", 23010)
# name: (uid, primary group); bob and carol are in the lab through its member list, mallory is not
USERS = {"alice": (23001, LAB_GROUP[1]), "bob": (23002, STAFF_GROUP[1]), "carol": (23003, STAFF_GROUP[1]),
         "mallory": (23004, STAFF_GROUP[1])}

# Runs as root up to the first line of the step: everything it needs is imported while the interpreter's own files
# can be read, then it becomes the user.
STEP = """
import json, os, sys
import git
from velmora.storage import blobstore, repotrack
uid, gid, groups, umask, data, args = json.loads(sys.argv[1])
os.setgroups(groups)
os.setgid(gid)
os.setuid(uid)
os.umask(umask)
os.environ["VELMORA_SHARED_DATA"] = data
blobstore.set_data_path(data)

def step(*args):
{body}

try:
    answer = ["ok", step(*args)]
except Exception as exc:
    answer = [type(exc).__name__, str(exc)]
print()
print(json.dumps(answer))
"""


def why_the_user_database_cannot_be_replaced():
    """Why a lab's processes cannot have a user database of the test's own here (they run as root in a mount namespace
    of their own, with the test's files bound over /etc/passwd and /etc/group), or None where they can."""
    if os.geteuid() != 0:
        return "needs root, to run the lab's users' processes as they would run"
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount --bind /etc/passwd /etc/passwd"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as exc:
        return f"needs unshare(1) to give the lab's processes a user database of their own: {exc}"
    if done.returncode != 0:
        return ("needs a mount namespace to give the lab's processes a user database of their own: "
                f"{done.stderr.strip() or f'unshare exited with {done.returncode}'}")
    return None


def unreachable_folder(folder):
    """The first folder from / down to `folder` that a lab's users (others than root) cannot enter, or None."""
    for path in (*reversed(folder.resolve().parents), folder.resolve()):
        if not os.stat(path).st_mode & 0o001:
            return path
    return None


class Lab:
    """A data folder `data` that a lab shares, in a folder that the lab's group may write (`share`): alice's primary
    group is the lab's; bob and carol are in it through its member list, until `leaves` takes one out. `listed_apart`
    names a member on a second line of the lab's group, as group files split long member lists; `renames` gives a
    user's account another name (the user database then has two accounts of that name, the first one found by name)."""

    def __init__(self, base):
        self.base = base
        self.share = base / "share"
        self.data = self.share / "data"
        self.members = ["bob", "carol"]
        self.apart = []
        self.names = {user: user for user in USERS}
        self.share.mkdir()
        os.chown(self.share, 0, LAB_GROUP[1])
        self.share.chmod(0o2775)
        (base / "home").mkdir()
        self.passwd = base / "passwd"
        self.group = base / "group"
        self._write_databases()

    def _write_databases(self):
        self.passwd.write_text("root:x:0:0:root:/root:/bin/sh\n" + "".join(
            f"{self.names[user]}:x:{uid}:{gid}::{self.base / 'home'}:/bin/sh\n" for user, (uid, gid) in USERS.items()))
        together = [name for name in self.members if name not in self.apart]
        apart = [name for name in self.members if name in self.apart]
        self.group.write_text(f"root:x:0:\n{LAB_GROUP[0]}:x:{LAB_GROUP[1]}:{','.join(together)}\n" +
                              (f"{LAB_GROUP[0]}:x:{LAB_GROUP[1]}:{','.join(apart)}\n" if apart else "") +
                              f"{STAFF_GROUP[0]}:x:{STAFF_GROUP[1]}:\n")
        for path in (self.passwd, self.group):
            path.chmod(0o644)

    def leaves(self, name):
        """Takes the user out of the lab's member list (a former member keeps the account)."""
        self.members.remove(name)
        self._write_databases()

    def listed_apart(self, name):
        """Names the member on a line of the lab's group of their own."""
        self.apart.append(name)
        self._write_databases()

    def renames(self, user, name):
        """Gives the user's account the name `name`."""
        self.names[user] = name
        self._write_databases()

    def run(self, user, body, *args, umask=0o002, env=None):
        """Runs `body` (the text of a function body, given `args`, with `blobstore`, `repotrack`, `git` and `os` at
        hand, the lab's data folder declared shared and set as the object store's) as `user`, with the groups a login
        gives that user's name in the lab's group database, in a process of its own; answers ["ok", what it returned]
        or [the exception's class name, its text]."""
        uid, gid = USERS[user]
        groups = [gid] + ([LAB_GROUP[1]] if self.names[user] in self.members else [])
        script = STEP.format(body=textwrap.indent(textwrap.dedent(body).strip(), "    "))
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"', "sh",
                   str(self.passwd), str(self.group), sys.executable, "-c", script,
                   json.dumps([uid, gid, groups, umask, str(self.data), list(args)])]
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(self.base / "home"),
                           GIT_CONFIG_NOSYSTEM="1", **(env or {}))
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=self.base / "home",
                              env=environment)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])
