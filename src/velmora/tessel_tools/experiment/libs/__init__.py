"""Experiment builders: two-qubit ZZ and ZX experiments (`ZX`) and single-qubit drive experiments (`xyDrive`)."""
