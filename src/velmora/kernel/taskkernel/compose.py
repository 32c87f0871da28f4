"""Stand-in for the outside instrument-setting wrappers of the kernel's package (``Compose``, ``Qubit``,
``Coupler``).

The kernel's ``get`` wraps a top-level qubit or coupler entry as ``Qubit(key, value)`` or ``Coupler(key,
value)`` and sets the wrapper's ``_config_obj`` to the configuration object; its ``set`` writes a wrapper's
plain value, ``_config``, in place of the wrapper. ``Qubit`` and ``Coupler`` are kinds of ``Compose``, so what
``get`` answers can be written back with ``set``.
"""

__all__ = ["Compose", "Coupler", "Qubit"]


class Compose:
    """A configuration entry and its plain value (``_config``) under its key."""

    def __init__(self, key, value):
        self.key = key
        self._config = value
        self._config_obj = None

    def __repr__(self):
        return f"{type(self).__name__}({self.key!r}, {self._config!r})"


class Qubit(Compose):
    """A top-level qubit entry."""


class Coupler(Compose):
    """A top-level coupler entry."""
