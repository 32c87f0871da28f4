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
   the fraction called excited.
2. The objective, to be made small: (1 − P(pulses)) + 4 (P(pairs) − P(reference))² + (1 − P(fringe)).
3. One pass over the variables in goal order: the objective at the current point and at the current value minus
   and plus a probe step of the variable; the vertex of the parabola through the three, kept within the bounds,
   becomes the variable's value. Then one evaluation at the final point: ten evaluations in all.

The task's result: {"data": [(values, objective, populations) per evaluation], "x": the final values, "score":
the worst of P(pulses), P(fringe) and 1 − 2 |P(pairs) − P(reference)| at the final point}. `judge` accepts
when the score reaches the level's `tol`; the data are bad when no evaluation's fringe reaches 0.6 (no
contrast: the readout is off).
"""

import math

__all__ = ["run", "judge"]

PROBE = (0.5, 0.5, 0.02)  # probe step per variable, as a fraction of its half range
EVALUATIONS = 10
SHOTS = 4096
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


def _optimise(node, level, kill):
    keys = node.goal_keys()
    table = node.get(keys[0])
    start = [table[1][-1], node.get(keys[1]), node.get(keys[2])]
    bounds = [_bounds(v, item) for v, item in zip(start, level["variable"])]
    steps = [fraction * (high - low) / 2 for fraction, (low, high) in zip(PROBE, bounds)]
    values = list(start)
    evaluations = []
    progress = node.runtime.progress
    progress.max = EVALUATIONS

    def evaluate(point):
        objective, p = _evaluate(node, point, kill)
        evaluations.append((list(point), objective, p))
        progress.next()
        return objective

    for i in range(len(values)):
        centre = evaluate(values)
        below = evaluate(values[:i] + [values[i] - steps[i]] + values[i + 1:])
        above = evaluate(values[:i] + [values[i] + steps[i]] + values[i + 1:])
        curvature = below - 2 * centre + above
        if curvature > 0:
            shift = steps[i] * (below - above) / (2 * curvature)
        else:
            shift = -steps[i] if below < above else steps[i]
        low, high = bounds[i]
        values[i] = min(max(values[i] + shift, low), high)
    evaluate(values)
    pulses, pairs, reference, fringe = evaluations[-1][2]
    score = min(pulses, fringe, 1 - 2 * abs(pairs - reference))
    return {"data": evaluations, "x": values, "score": score}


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
    verdict = "accept" if score >= float(level.get("tol", 0.8)) else "reject"
    return Analysis(verdict, list(result["x"]), caption=f"score {score:.3f}", extra={"score": score}, **shown)
