"""Both import names of the tool package and of the kernel package reach the very same modules."""

import subprocess
import sys
import textwrap

import pytest

# Each script runs in a fresh interpreter, so the import order is really the one written.
ORDERS = {
    "velmora first": """
        import velmora.tessel_tools.core._placeholder as a
        import tessel_tools.core._placeholder as b
    """,
    "alias first": """
        import tessel_tools.core._placeholder as b
        import velmora.tessel_tools.core._placeholder as a
    """,
    "alias via from-import": """
        from tessel_tools.core import _placeholder as b
        from velmora.tessel_tools.core import _placeholder as a
    """,
}


@pytest.mark.parametrize("script", ORDERS.values(), ids=ORDERS.keys())
def test_tool_package_has_one_module_object_per_module(script):
    check = script + """
        import sys, tessel_tools, velmora.tessel_tools
        assert a is b and a.TOKEN is b.TOKEN
        assert tessel_tools is velmora.tessel_tools
        assert sys.modules["tessel_tools.core"] is sys.modules["velmora.tessel_tools.core"]
        assert a.__spec__.name == "velmora.tessel_tools.core._placeholder"
        assert a.__name__ == "velmora.tessel_tools.core._placeholder"
    """
    subprocess.run([sys.executable, "-c", textwrap.dedent(check)], check=True)


@pytest.mark.parametrize("first", ["kernel", "velmora.kernel"])
def test_kernel_name_is_the_kernel_package(first):
    check = f"""
        import importlib
        m = importlib.import_module({first!r})
        import kernel, velmora.kernel
        assert kernel is velmora.kernel is m
        try:
            kernel.no_such_name
        except AttributeError as e:
            assert "no_such_name" in str(e)
        else:
            raise SystemExit("no AttributeError")
    """
    subprocess.run([sys.executable, "-c", textwrap.dedent(check)], check=True)


def test_missing_submodule_is_reported_under_the_name_asked_for():
    with pytest.raises(ModuleNotFoundError) as info:
        import tessel_tools.no_such_module  # noqa: F401
    assert info.value.name == "tessel_tools.no_such_module"
