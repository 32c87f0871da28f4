"""The task kernel and its services."""
