"""The kernel package and its second import name give the task kernel's own functions, in either import order."""

import subprocess
import sys
import textwrap

import pytest

ORDERS = {
    "kernel module first": """
        from velmora.kernel.taskkernel import taskkernel as tk
        import kernel, velmora.kernel
    """,
    "alias first": """
        import kernel
        from kernel import create_task
        import velmora.kernel
        from velmora.kernel.taskkernel import taskkernel as tk
        if create_task is not tk.create_task:
            raise SystemExit("from-import")
    """,
    "package first": """
        import velmora.kernel
        from velmora.kernel import submit
        import kernel
        import kernel.taskkernel.taskkernel as tk
        if submit is not tk.submit:
            raise SystemExit("from-import")
    """,
}


@pytest.mark.parametrize("script", ORDERS.values(), ids=ORDERS.keys())
def test_both_names_forward_to_the_kernel_functions(script):
    check = textwrap.dedent(script) + textwrap.dedent("""
        for name in ("get", "create_task", "submit", "get_executor"):
            if not (getattr(kernel, name) is getattr(velmora.kernel, name) is getattr(tk, name)):
                raise SystemExit(name)
        import kernel.taskkernel.taskkernel as alias
        if alias is not tk or tk.__name__ != "velmora.kernel.taskkernel.taskkernel":
            raise SystemExit("module")
    """)
    subprocess.run([sys.executable, "-c", check], check=True, timeout=120)
