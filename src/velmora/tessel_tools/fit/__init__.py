"""Fitting: fit wrappers with derived quantities, fit plot annotations and the fit index."""
