"""Placeholder submodule that shows both import names reach one module object."""

TOKEN = object()
