"""Side-by-side timing: every case times velmora's operation and its peers in the same run."""

import gc
import time


def _per_call(fn, number):
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - start) / number
    finally:
        gc.enable()


def _calibrate(fn, budget):
    """How many calls fill about `budget` seconds."""
    number = 1
    while True:
        t = _per_call(fn, number) * number
        if t >= budget / 10 or number >= 1 << 24:
            return max(1, int(number * budget / max(t, 1e-9) / 10))
        number *= 10


class Suite:
    """Collects rows: (group, case, velmora's time per call, {peer: time per call}) and free figures."""

    def __init__(self, repeat=5, budget=0.2):
        self.repeat = repeat
        self.budget = budget
        self.rows = []
        self.notes = []

    def compare(self, group, case, ours, peers, number=None, repeat=None, setup=None):
        """Times `ours` and each peer (name -> callable) in turn, `repeat` rounds, keeping each best.

        `setup`, when given, runs before every round (for example to empty a directory)."""
        fns = {"velmora": ours, **peers}
        if number is None:
            if setup:
                setup()
            number = min(_calibrate(fn, self.budget) for fn in fns.values())
        best = {name: float("inf") for name in fns}
        for _ in range(repeat or self.repeat):
            for name, fn in fns.items():
                if setup:
                    setup()
                best[name] = min(best[name], _per_call(fn, number))
        ours_t = best.pop("velmora")
        self.rows.append((group, case, ours_t, best))
        return ours_t, best

    def figure(self, group, case, text):
        """A figure that is not a timing ratio (peak memory, a count...)."""
        self.notes.append((group, case, text))


def _fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def render(suite):
    lines = []
    header = ("group", "case", "velmora", "peer", "peer time", "peer/velmora")
    table = [header]
    for group, case, ours, peers in suite.rows:
        if not peers:
            table.append((group, case, _fmt(ours), "", "", ""))
        for i, (name, t) in enumerate(peers.items()):
            table.append((group if i == 0 else "", case if i == 0 else "", _fmt(ours) if i == 0 else "",
                          name, _fmt(t), f"{t / ours:.2f}x"))
    widths = [max(len(str(row[i])) for row in table) for i in range(len(header))]
    for j, row in enumerate(table):
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        if j == 0:
            lines.append("  ".join("-" * w for w in widths))
    if suite.notes:
        lines.append("")
        for group, case, text in suite.notes:
            lines.append(f"{group}  {case}: {text}")
    return "\n".join(lines)
