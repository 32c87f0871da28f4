"""Gate maps: layering per-qubit gate lists, and the gate-index and command notations."""
