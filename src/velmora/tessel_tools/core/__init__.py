"""Core toolkit: nested dictionaries, deep equality, sweeps, graphs and configuration trees."""
