"""Plain-Python peer of the calibration supervisor: the six functions as a Python module would have them.

The module's globals are bound as the supervisor's are (the kernel's `create_task`, `submit` and
`update_parameters`); a benchmark replaces them on this module as it does on the supervisor, and every
function looks them up at call time. The exact-int check of a calibration level raises the same error
as the supervisor's.
"""

from collections import defaultdict

from velmora.kernel.taskkernel.task import CalibrationResult, Task
from velmora.kernel.taskkernel.taskkernel import create_task, submit, update_parameters


class CalibrationError(RuntimeError):
    """
    The error occurs in maintain under Overseer algorithm.
    """


def _exact_int(value):
    if type(value) is not int:
        raise TypeError(f"Argument 'calibration_level' has incorrect type (expected int, got {type(value).__name__})")


def check_state(task: Task) -> bool:
    last = task.check(lastest=False)
    if last < 0:
        return False
    deps = task.depends()
    if len(deps) == 0:
        return True
    for item in deps:
        value = create_task(*item).check()
        if not (0 < value and value < last):
            return False
    return True


def scan(task: Task, calibration_level: int) -> CalibrationResult:
    _exact_int(calibration_level)
    args, kwds = task.runtime.prog.task_arguments
    kwds["calibration_level"] = calibration_level
    new = create_task(task.name, args, kwds)
    new = submit(new)
    new.join()
    if new.status != "finished":
        raise CalibrationError(f"Scan {new} of {task} ended {new.status}.")
    return new.analyze(new.result())


def check_data(task: Task) -> CalibrationResult:
    return scan(task, task.check_level())


def calibrate(task: Task, calibration_level: int) -> CalibrationResult:
    _exact_int(calibration_level)
    level = min(100, max(calibration_level, 0))
    counter = defaultdict(int)
    while True:
        result = scan(task, level)
        level = int(result.suggested_calibration_level)
        if level < 0:
            raise CalibrationError(f"bad data for task {task}, but all previous tasks were passed.")
        if counter[level] >= 2:
            raise CalibrationError(f"Calibration {task} failed, but all previous tasks were passed.")
        counter[level] += 1
        if level >= 100:
            return result


def maintain(task: Task) -> Task:
    for item in task.depends():
        maintain(create_task(*item))
    if check_state(task):
        return task
    result = check_data(task)
    if result.suggested_calibration_level >= 100:
        return task
    result = calibrate(task, task.calibration_level)
    update_parameters(result.parameters)
    return task


def diagnose(task: Task) -> bool:
    result = check_data(task)
    if result.suggested_calibration_level == 100:
        return False
    if result.suggested_calibration_level < 0:
        s = [diagnose(create_task(*item)) for item in task.depends()]
        if not any(s):
            return False
    result = calibrate(task, task.calibration_level)
    update_parameters(result.parameters)
    return True
