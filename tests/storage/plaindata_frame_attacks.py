"""Pickles of pandas and xarray values built by hand to attack the record reader by their structure, for the fuzz
loop (plaindata_fuzz.py) to run beside its own structural generators.

GENERATORS is a list of functions rng -> bytes (rng a random.Random), each answering one hand-made pickle.
"""

GENERATORS = []
