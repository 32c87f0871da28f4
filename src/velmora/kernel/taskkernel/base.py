"""Stand-in for the outside module `velmora.kernel.taskkernel.base`: the bases `Task`, `User` and `Terminal`.

- `Task`: the base of the task type. It carries the compile settings the scan service reads
  (`shots`, `signal`, `arch`, `align_right`, `waveform_length`, as class defaults an instance may
  override) and the step-walk members with default behaviour: `current_compiled_step()` answers the
  last frame of `runtime.prog.steps`, `trig()` does nothing, `scan_range()` answers an empty scan
  (one step) and `main()` raises NotImplementedError. A subclass provides `runtime`, `cfg` and the rest.
- `User`: a user on whose behalf tasks run (`name`, optional `id`).
- `Terminal`: the terminal base; it carries nothing.
"""

__all__ = ["Task", "User", "Terminal"]


class Task:
    """Base of the task type."""

    shots = 1024
    signal = "state"
    arch = "general"
    align_right = False
    waveform_length = None

    def scan_range(self):
        """Keyword arguments for `tidemark.scan.scan_sweeps`."""
        return {}

    def current_compiled_step(self):
        """The frame of the step whose turn it is: the last frame of the program record."""
        return self.runtime.prog.steps[-1]

    def trig(self):
        """Called once per flushed step."""
        return None

    def main(self):
        """The compile driver."""
        raise NotImplementedError


class User:
    """A user on whose behalf tasks run."""

    def __init__(self, name, id=None):
        self.name = name
        self.id = id

    def __repr__(self):
        return f"User({self.name!r})"


class Terminal:
    """Base of the user terminal."""
