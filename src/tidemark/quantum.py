"""Stand-in for `tidemark.quantum`: the Ramsey circuit fragment.

`Ramsey(qubit, t, f)` answers the circuit entries of one Ramsey sequence on `qubit`, ending before the
readout: a π/2 pulse about x ("X/2"), an idle time `t` (seconds, ("Delay", t)), then a π/2 drive pulse
about the axis at phase 2π·f·t (("rfUnitary", π/2, 2π·f·t)): the detuning `f` (hertz) turns the axis of the
second pulse as a drive `f` off resonance would turn the qubit's phase. A new list on every call.
"""

import math

__all__ = ["Ramsey"]


def Ramsey(qubit, t, f):
    """The Ramsey sequence on `qubit` with the delay `t` and the detuning `f`."""
    return [
        ("X/2", qubit),
        (("Delay", t), qubit),
        (("rfUnitary", math.pi / 2, 2 * math.pi * f * t), qubit),
    ]
