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

from lab_users import Lab, unreachable_folder, why_the_user_database_cannot_be_replaced  # noqa: E402


@pytest.fixture(scope="session")
def _why_no_lab():
    return why_the_user_database_cannot_be_replaced()


@pytest.fixture
def lab(_why_no_lab):
    """A `Lab` in a folder of its own that every user can reach (a test's own folder is root's alone): in the
    temporary folder, or where that is closed to others, in /tmp or /var/tmp."""
    if _why_no_lab:
        pytest.skip(_why_no_lab)
    places = [tempfile.gettempdir(), "/tmp", "/var/tmp"]
    reachable = [place for place in places if os.path.isdir(place) and unreachable_folder(Path(place)) is None]
    if not reachable:
        pytest.skip(f"the lab's users can enter none of {', '.join(places)}, to reach a lab's folder")
    base = Path(tempfile.mkdtemp(prefix="velmora-lab-", dir=reachable[0]))
    base.chmod(0o755)
    try:
        yield Lab(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
