"""Record database helpers."""

from .basic import create_input_text

__all__ = ["create_input_text"]
