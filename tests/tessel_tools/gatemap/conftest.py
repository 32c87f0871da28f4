"""Makes the plain-Python reference (plain_gatemap.py, beside this file) importable as `plain_gatemap`."""

import importlib.util
import pathlib
import sys

if "plain_gatemap" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("plain_gatemap", pathlib.Path(__file__).with_name("plain_gatemap.py"))
    _module = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_module)
    sys.modules["plain_gatemap"] = _module
