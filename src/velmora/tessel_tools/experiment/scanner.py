"""Stand-in for the scanner task application `Scanner` of `tessel_tools.experiment.scanner`.

A `Scanner` is a task of the kernel's task type (`velmora.kernel.taskkernel.task.Task`) that runs one
scan specification, the dictionary an experiment builder returns:

- The task factory makes it with the specification's "init" entries as keywords (`name`, `qubits`,
  `signal`; any others are kept in `kwds` as for every task). `title` and `qubits` keep the first two;
  `signal`, when given, is the signal the steps are compiled for.
- `init(**spec)` keeps the specification: every entry under its key in `spec` (a new dict; the values
  are the caller's objects), and "setting", "sweep_config", "sweep_setting" and "sweep_addition" also
  as attributes of those names (an empty dict for an entry the specification lacks). `lib` is the gate
  library the steps are compiled with (None: the compiler's default).
- `scan_range()` turns "sweep_setting" into the loop levels of `tidemark.scan.scan_sweeps`, in the
  order of its keys: a key that is one variable is a level of its own, and a tuple key is one level
  whose variables advance together, each taking its own sequence (the tuple of sequences must match the
  names one for one: ValueError otherwise). Separate keys form a grid, the last key advancing fastest.
  A tuple key of no names sweeps nothing and adds no level.
- `run_step(step)` runs in the step's turn while the compile job walks the scan (`main()`, the task
  type's driver, walks `expand_task`): it writes every "sweep_config" variable's value at its "addr" in
  the task's configuration (`cfg`), calls the "setting" feed callback with (the task, the step), calls
  the "sweep_addition" circuit builder with every other variable of the step as keywords, and hands
  the circuit to `exec_circuit` with the task's configuration and signal.
"""

from velmora.kernel.taskkernel.scan import exec_circuit
from velmora.kernel.taskkernel.task import Task

__all__ = ["Scanner"]

_ENTRIES = ("setting", "sweep_config", "sweep_setting", "sweep_addition")


class Scanner(Task):
    """A scanner task: runs one scan specification (see the module's documentation)."""

    lib = None

    def __init__(self, *args, **kwds):
        super().__init__(*args, **kwds)
        self.title = kwds.get("name")
        self.qubits = kwds.get("qubits")
        if kwds.get("signal") is not None:
            self.signal = kwds["signal"]
        self.spec = {}
        for entry in _ENTRIES:
            setattr(self, entry, {})

    def init(self, **spec):
        """Keeps the scan specification for the run."""
        self.spec = dict(spec)
        for entry in _ENTRIES:
            value = spec.get(entry)
            setattr(self, entry, {} if value is None else value)

    def scan_range(self):
        loops = []
        for key, values in self.sweep_setting.items():
            if not isinstance(key, tuple):
                loops.append({key: values})
                continue
            if not key:
                continue
            values = tuple(values)
            if len(values) != len(key):
                raise ValueError(f"sweep key {key!r} names {len(key)} variables but holds {len(values)} sequences")
            loops.append(dict(zip(key, values)))
        return {"loops": loops}

    def run_step(self, step):
        cfg = self.cfg
        config = self.sweep_config
        for variable, entry in config.items():
            cfg.update(entry["addr"], step.kwds[variable])
        feed = self.setting.get("feed")
        if feed is not None:
            feed(self, step)
        values = {name: value for name, value in step.kwds.items() if name not in config}
        circuit = self.sweep_addition["circuit"](**values)
        exec_circuit(self, circuit, self.lib, cfg, self.signal)
