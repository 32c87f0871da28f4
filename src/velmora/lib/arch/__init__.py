"""Architecture configurations (stand-ins)."""
