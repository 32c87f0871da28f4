"""Stand-in for the companion package `tidemark`: waveform objects and the zero waveform.

The sub-modules stand in for the rest of what the system uses of the package:
`tidemark.dicttree` (the sentinel `NOTSET`), `tidemark.scan` (scan iteration: `scan_sweeps`, the step
records `StepStatus` and the loop markers `Begin` and `End`) and `tidemark.quantum` (the Ramsey circuit
fragment `Ramsey`).

A `Waveform` is a value (never changed once made): a kind (text) and a tuple of parameters. Two waveforms are equal when
their kinds and parameters are equal; waveforms pickle, so compiled commands can leave a worker process.
`zero()` gives a new zero waveform at every call (all of them equal).
"""

__all__ = ["Waveform", "zero"]


class Waveform:
    """A waveform: `kind` names its shape, `params` holds its parameters (a tuple). Treated as immutable."""

    __slots__ = ("kind", "params")

    def __init__(self, kind, *params):
        self.kind = kind
        self.params = params

    def __reduce__(self):
        return (type(self), (self.kind, *self.params))

    def __eq__(self, other):
        if not isinstance(other, Waveform):
            return NotImplemented
        return self.kind == other.kind and self.params == other.params

    def __hash__(self):
        return hash((self.kind, self.params))

    def __repr__(self):
        if self.kind == "zero" and not self.params:
            return "zero()"
        inner = ", ".join(repr(p) for p in (self.kind, *self.params))
        return f"Waveform({inner})"


def zero():
    """A new zero waveform."""
    return Waveform("zero")
