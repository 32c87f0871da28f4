"""Fixtures of the tool-package tests: matplotlib axes on the Agg back end, and PNG rendering."""

import io

import pytest


@pytest.fixture
def axes():
    """A fresh axes on a figure of its own (Agg), closed after the test."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


@pytest.fixture
def render():
    """Draws an axes' figure to PNG, which typesets (and so parses) every mathtext on it."""

    def draw(ax):
        buffer = io.BytesIO()
        ax.figure.savefig(buffer, format="png")
        assert buffer.getvalue().startswith(b"\x89PNG")

    return draw
