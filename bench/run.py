"""Runs every benchmark (bench/bench_*.py) and prints one table of ratios against their peers.

Usage: python bench/run.py [name ...]   (names filter the bench_<name>.py files to run)

A ratio "peer/velmora" above 1 means velmora is faster than that peer by that factor.
"""

import importlib.util
import pathlib
import platform
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Suite, render  # noqa: E402


def main(argv):
    here = pathlib.Path(__file__).parent
    wanted = set(argv)
    suite = Suite()
    for path in sorted(here.glob("bench_*.py")):
        name = path.stem[len("bench_"):]
        if wanted and name not in wanted:
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(f"running {name} ...", file=sys.stderr, flush=True)
        module.run(suite)
    print(f"# {platform.machine()}, {platform.processor() or 'cpu'}, Python {platform.python_version()}")
    print(render(suite))


if __name__ == "__main__":
    main(sys.argv[1:])
