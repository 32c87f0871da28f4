"""The import name `kernel`: the very package `velmora.kernel`, with all its submodules."""

import sys

import velmora.kernel

sys.modules[__name__] = velmora.kernel
