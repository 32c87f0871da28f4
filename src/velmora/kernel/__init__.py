"""The kernel package: the task kernel's ``get``, ``create_task`` and ``submit``, and ``get_executor``.

Importable as ``velmora.kernel`` and as ``kernel``. The names are looked up on the task kernel at
the moment they are used, so both names give the kernel's own functions.
"""

import sys as _sys

_FORWARDED = ("get", "create_task", "submit", "get_executor")


def __getattr__(name):
    if name in _FORWARDED:
        # Asked at every compiled step: the kernel is read off its loaded package, imported only when it is not.
        package = _sys.modules.get("velmora.kernel.taskkernel")
        taskkernel = getattr(package, "taskkernel", None)
        if taskkernel is None:
            from velmora.kernel.taskkernel import taskkernel
        return getattr(taskkernel, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
