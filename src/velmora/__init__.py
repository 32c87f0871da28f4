"""velmora: control, task-running and calibration core for quantum processors."""

from velmora._aliases import install as _install_aliases

_install_aliases()
