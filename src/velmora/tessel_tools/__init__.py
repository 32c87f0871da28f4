"""Tools: core helpers, device configuration, experiments, fitting and the calibration graph."""
