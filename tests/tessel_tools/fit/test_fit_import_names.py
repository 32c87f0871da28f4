"""The fitting and analysis modules under both import names, whichever is imported first."""

import subprocess
import sys
import textwrap

import pytest

MODULES = ["fit.curvemodels", "fit.goodness", "fit.fitplots", "analyzer.kriging", "analyzer.statistics"]


@pytest.mark.parametrize("first", ["tessel_tools", "velmora.tessel_tools"])
def test_one_module_object_per_module(first):
    script = textwrap.dedent(f"""
        import importlib, sys
        import matplotlib
        matplotlib.use("Agg")
        other = "velmora.tessel_tools" if {first!r} == "tessel_tools" else "tessel_tools"
        for name in {MODULES!r}:
            a = importlib.import_module({first!r} + "." + name)
            b = importlib.import_module(other + "." + name)
            if a is not b or not a.__file__.endswith(".so"):
                raise SystemExit(f"two objects for {{name}}")
            if a.__name__ != "velmora.tessel_tools." + name:
                raise SystemExit(f"{{name}} named {{a.__name__}}")
        from velmora.tessel_tools.fit import curvemodels, goodness, fitplots, function
        from velmora.tessel_tools.fit.fitclass import FitClass
        if not (goodness.Function is curvemodels and curvemodels.fitplots is fitplots
                and curvemodels.function is function is goodness.function and curvemodels.FitClass is FitClass):
            raise SystemExit("modules import different siblings")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + done.stdout
