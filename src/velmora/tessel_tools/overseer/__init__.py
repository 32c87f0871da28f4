"""The calibration graph: the calibration-node definitions (`calgraph`) and the node engine they build on."""
