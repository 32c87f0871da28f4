"""Both import names of the tool package and of the kernel package reach the very same modules."""

import subprocess
import sys
import textwrap

import pytest

# Each script runs in a fresh interpreter, so the import order is really the one written.
ORDERS = {
    "velmora first": """
        import velmora.tessel_tools.{package}.{name} as a
        import tessel_tools.{package}.{name} as b
    """,
    "alias first": """
        import tessel_tools.{package}.{name} as b
        import velmora.tessel_tools.{package}.{name} as a
    """,
    "alias via from-import": """
        from tessel_tools.{package} import {name} as b
        from velmora.tessel_tools.{package} import {name} as a
    """,
}


# (sub-package, module); a name with two leading underscores is written in module-level code only
MODULES = [("core", "_nesttools"), ("core", "_samecheck"), ("core", "_awaitkit"), ("core", "_graphrunner"),
           ("create", "create"), ("gatemap", "__layoutreader"), ("gatemap", "_labelmapper"), ("gatemap", "_opcodemap")]


def run_child(script):
    """Runs `script` in a fresh interpreter, which raises SystemExit with the first failed check."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.parametrize("package, name", MODULES, ids=[".".join(m) for m in MODULES])
@pytest.mark.parametrize("script", ORDERS.values(), ids=ORDERS.keys())
def test_tool_package_has_one_extension_module_object_per_module(script, package, name):
    run_child(script.format(package=package, name=name) + f"""
        import sys, tessel_tools, velmora.tessel_tools
        checks = {{
            "one module object": a is b,
            "an extension module": a.__file__.endswith(".so"),
            "one tool package": tessel_tools is velmora.tessel_tools,
            "one sub-package": sys.modules["tessel_tools.{package}"] is sys.modules["velmora.tessel_tools.{package}"],
            "the spec's name": a.__spec__.name == "velmora.tessel_tools.{package}.{name}",
            "the module's name": a.__name__ == "velmora.tessel_tools.{package}.{name}",
        }}
        failed = [what for what, ok in checks.items() if not ok]
        if failed:
            raise SystemExit(f"failed: {{failed}}")
    """)


@pytest.mark.parametrize("first", ["kernel", "velmora.kernel"])
def test_kernel_name_is_the_kernel_package(first):
    run_child(f"""
        import importlib
        m = importlib.import_module({first!r})
        import kernel, velmora.kernel
        if not (kernel is velmora.kernel is m):
            raise SystemExit("two kernel packages")
        try:
            kernel.no_such_name
        except AttributeError as e:
            if "no_such_name" not in str(e):
                raise SystemExit(f"the error does not name the attribute: {{e}}")
        else:
            raise SystemExit("no AttributeError")
    """)


def test_missing_submodule_is_reported_under_the_name_asked_for():
    with pytest.raises(ModuleNotFoundError) as info:
        import tessel_tools.no_such_module  # noqa: F401
    assert info.value.name == "tessel_tools.no_such_module"
