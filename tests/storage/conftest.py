"""Fixtures of the storage tests: `lab`, the users of a lab that shares a data folder. It also makes the module that
holds them (lab_users.py, beside this file) importable as `lab_users`."""

import importlib.util
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

if "lab_users" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("lab_users", os.path.join(os.path.dirname(__file__), "lab_users.py"))
    _module = importlib.util.module_from_spec(_spec)
    sys.modules["lab_users"] = _module
    _spec.loader.exec_module(_module)

from lab_users import Lab, can_replace_the_user_database  # noqa: E402


@pytest.fixture(scope="session")
def _user_database_replaceable():
    return os.geteuid() == 0 and can_replace_the_user_database()


@pytest.fixture
def lab(_user_database_replaceable):
    """A `Lab` in a folder of its own that every user can reach (a test's own folder is root's alone)."""
    if not _user_database_replaceable:
        pytest.skip("needs root, and a mount namespace to give the lab's processes a user database of their own")
    base = Path(tempfile.mkdtemp(prefix="velmora-lab-"))
    base.chmod(0o755)
    try:
        yield Lab(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
