"""Stand-in for `glyphcomp.kernel_utils`: `get_all_channels(cfg)` and `qcompile` (see `glyphcomp.compiler`)."""

from glyphcomp.compiler import get_all_channels, qcompile

__all__ = ["get_all_channels", "qcompile"]
