"""Helpers shared by the core-toolkit tests."""

import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_child():
    """Runs a script in a child interpreter (with interpreter `flags`, in folder `cwd`) that must end
    with status 0, and answers the lines it printed."""

    def run(script, *flags, cwd=None):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(script)], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    return run
