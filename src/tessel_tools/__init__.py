"""The import name `tessel_tools`: the very package `velmora.tessel_tools`, with all its submodules."""

import sys

import velmora.tessel_tools

sys.modules[__name__] = velmora.tessel_tools
