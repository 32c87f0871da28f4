"""Stand-in for the feedback programs of the calibration-node engine: the optimisation a feedback level
(`RfUnitaryOPT` level 0) runs in place of a scan.

The program runs on the node task's compile job, which the kernel starts for a feedback program when the task
comes off its queue, and sets the task's final status itself ("finished", "failed", or "cancelled" once the
task's kill event is set). It tunes the goal values together (amplitude, DRAG scaling, drive frequency, in goal
order) within the bounds of the level's variable items (pattern "mul": a factor of the configured value,
"add": an offset from it, between low and high):

1. Each evaluation runs four circuits as one child task of the node task (`exec` with the node as parent, so the
   kernel starts it while the node task holds the submit stack): 21 π pulses (ideally excited); Y/2 followed by
   ten pairs of X/2 and -X/2 (a phase error per pulse tips the result away from one half); Y/2 alone (its
   reference); X/2, 5 µs, X/2 (a detuning turns the second pulse away from the first). Each is measured as
   the fraction called excited, over `SHOTS` shots.
2. The objective, to be made small: (1 − P(pulses)) + 4 (P(pairs) − P(reference))² + (1 − P(fringe)).
3. One pass over the variables in goal order, each steered by its own measure of the four: the amplitude by
   1 − P(pulses), the DRAG scaling by P(pairs) − P(reference), the frequency by 1 − P(fringe). The measure at
   the current point and at the current value minus and plus a probe step of the variable (`PROBE`; the DRAG
   scaling is probed at its bounds); the amplitude and the frequency go to the vertex of the parabola through the
   three, the DRAG scaling to where that parabola crosses zero nearest its current value; kept within the bounds.
   Then one evaluation at the final point: ten evaluations in all.

Each new value comes with its standard error, propagated from the shot noise of the populations it rests on
(infinite when the three points show no minimum, or no slope, above their noise).

The task's result: {"data": [(values, objective, populations) per evaluation], "x": the final values, "score":
the worst of P(pulses), P(fringe) and 1 − 2 |P(pairs) − P(reference)| at the final point, "errors": the standard
errors of the final values, "beyond": per variable, whether its optimum lies beyond its bounds by more than three
standard errors}. `judge` accepts when every value is found (its standard error at most a tenth of the
variable's half range, `RESOLUTION`, and its optimum within the bounds) and the score reaches the level's `tol`;
otherwise it rejects. The data are bad when no evaluation's fringe reaches 0.6 (no contrast: the readout is off).
"""

import math

__all__ = ["run", "judge"]

PROBE = (0.5, 1.0, 0.02)  # probe step per variable, as a fraction of its half range
RESOLUTION = 0.1  # the largest standard error of a found value, as a fraction of its variable's half range
EVALUATIONS = 10
SHOTS = 65536
FRINGE_DELAY = 5e-6
WAIT = 120.0


class _Cancelled(Exception):
    pass


def _bounds(value, item):
    if item["pattern"] == "mul":
        low, high = value * item["low"], value * item["high"]
    else:
        low, high = value + item["low"], value + item["high"]
    return min(low, high), max(low, high)


def _circuits(q, amp, drag, frequency):
    clause = ("with", ("param:amp", ((0, 0.5), (0, amp))), ("param:DRAGScaling", drag),
              ("param:frequency", frequency))

    def pulse(theta, phi):
        return ("rfUnitary", theta, phi, clause), q

    readout = (("Measure", 0), q)
    half_y = pulse(math.pi / 2, math.pi / 2)
    return [
        [pulse(math.pi, 0)] * 21 + [readout],
        [half_y] + [pulse(math.pi / 2, 0), pulse(math.pi / 2, math.pi)] * 10 + [readout],
        [half_y, readout],
        [pulse(math.pi / 2, 0), (("Delay", FRINGE_DELAY), q), pulse(math.pi / 2, 0), readout],
    ]


def _objective(p):
    pulses, pairs, reference, fringe = p
    return (1 - pulses) + 4 * (pairs - reference) ** 2 + (1 - fringe)


def _evaluate(node, values, kill):
    from velmora.kernel.taskkernel import taskkernel

    child = taskkernel.exec(_circuits(node.qubit, *values), signal="state", shots=SHOTS, parent=node,
                            no_record=True)
    waited = 0.0
    while not child.join(timeout=0.05):
        waited += 0.05
        if kill is not None and kill.is_set():
            child.cancel()
            raise _Cancelled()
        if waited > WAIT:
            raise TimeoutError(f"{child!r} did not end within {WAIT:g} s")
    if child.status != "finished":
        raise RuntimeError(f"Evaluation {child!r} of {node!r} ended {child.status}.")
    p = [record["population"][0] for record in child.result()["data"]]
    return _objective(p), p


def _measure(i, p):
    """Variable i's own measure of the populations `p` and its standard error from their shot noise."""
    pulses, pairs, reference, fringe = p

    def var(q):
        return max(q * (1 - q), 1.0 / SHOTS) / SHOTS

    if i == 1:
        return pairs - reference, math.sqrt(var(pairs) + var(reference))
    q = pulses if i == 0 else fringe
    return 1 - q, math.sqrt(var(q))


def _vertex(step, below, centre, above, sigma):
    """(shift, standard error): the vertex of the parabola through the measure at -step, 0, +step."""
    curvature = below - 2 * centre + above
    slope = below - above
    if curvature <= 2 * sigma * math.sqrt(6):  # no minimum above the noise: one step downhill
        return (-step if below < above else step), math.inf
    shift = step * slope / (2 * curvature)
    error = step * sigma * math.sqrt(2 * curvature ** 2 + 6 * slope ** 2) / (2 * curvature ** 2)
    return shift, error


def _zero(step, below, centre, above, sigma):
    """(shift, standard error): where the parabola through the measure at -step, 0, +step crosses zero nearest
    the centre (the line where it is straight)."""
    a, b, c = centre, (above - below) / 2, (above + below - 2 * centre) / 2  # in probe steps
    discriminant = b * b - 4 * a * c
    if discriminant < 0 or abs(b) <= math.sqrt(2) * sigma:  # no crossing, or no slope twice its noise
        return 0.0, math.inf
    x = -2 * a / (b + math.copysign(math.sqrt(discriminant), b))
    gradient = abs(b + 2 * c * x)
    spread = math.sqrt((1 - x * x) ** 2 + ((x * x + x) / 2) ** 2 + ((x * x - x) / 2) ** 2)
    return x * step, step * sigma * spread / gradient


def _optimise(node, level, kill):
    keys = node.goal_keys()
    table = node.get(keys[0])
    start = [table[1][-1], node.get(keys[1]), node.get(keys[2])]
    bounds = [_bounds(v, item) for v, item in zip(start, level["variable"])]
    steps = [fraction * (high - low) / 2 for fraction, (low, high) in zip(PROBE, bounds)]
    values = list(start)
    errors, beyond = [], []
    evaluations = []
    progress = node.runtime.progress
    progress.max = EVALUATIONS

    def evaluate(point):
        objective, p = _evaluate(node, point, kill)
        evaluations.append((list(point), objective, p))
        progress.next()
        return p

    for i in range(len(values)):
        measured = [_measure(i, evaluate(values[:i] + [values[i] + k * steps[i]] + values[i + 1:]))
                    for k in (0, -1, 1)]
        (centre, s0), (below, s1), (above, s2) = measured
        shift, error = (_zero if i == 1 else _vertex)(steps[i], below, centre, above, max(s0, s1, s2))
        low, high = bounds[i]
        wanted = values[i] + shift
        values[i] = min(max(wanted, low), high)
        errors.append(error)
        beyond.append(abs(wanted - values[i]) > 3 * error)
    pulses, pairs, reference, fringe = evaluate(values)
    score = min(pulses, fringe, 1 - 2 * abs(pairs - reference))
    return {"data": evaluations, "x": values, "score": score, "errors": errors, "beyond": beyond}


def _end(node, status, success):
    runtime = node.runtime
    with runtime._status_lock:
        runtime.status = status
    runtime.progress.finish(success)


def _store(node):
    from velmora.kernel.taskkernel import taskkernel
    from velmora.storage.models import Record

    with taskkernel.session() as session:
        session.get(Record, node.record_id).data = node.result()


def run(node, level):
    """Runs the feedback program of `node` (see the module's documentation)."""
    kill = getattr(node.runtime, "_kill_event", None)
    try:
        if not node.no_record:
            node._open_record()
        node.outcome = _optimise(node, level, kill)
        if not node.no_record:
            _store(node)
    except _Cancelled:
        _end(node, "cancelled", False)
        return
    except BaseException:
        _end(node, "failed", False)
        raise
    _end(node, "finished", True)


def judge(node, level, result):
    """The analysis of a finished feedback program."""
    from .analyzers import Analysis

    evaluations = result.get("data") or []
    objectives = [objective for _, objective, _ in evaluations]
    shown = dict(sweep=list(range(len(objectives))), signal=objectives)
    if not evaluations:
        return Analysis("bad", caption="nothing evaluated", **shown)
    score = result["score"]
    if max(p[3] for _, _, p in evaluations) < 0.6:
        return Analysis("bad", caption="no contrast", **shown)
    extra = {"score": score, "errors": list(result["errors"])}
    start = evaluations[0][0]
    for name, value, error, beyond, item in zip(("amplitude", "DRAG scaling", "frequency"), start, result["errors"],
                                                 result["beyond"], level["variable"]):
        low, high = _bounds(value, item)
        if beyond:
            return Analysis("reject", caption=f"the {name}'s optimum lies beyond its range", extra=extra, **shown)
        if not error <= RESOLUTION * (high - low) / 2:
            return Analysis("reject", caption=f"the {name} is not found within its resolution", extra=extra, **shown)
    verdict = "accept" if score >= float(level.get("tol", 0.8)) else "reject"
    return Analysis(verdict, list(result["x"]), caption=f"score {score:.3f}", extra=extra, **shown)
