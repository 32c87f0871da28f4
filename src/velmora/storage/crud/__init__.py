"""Record database helpers."""
