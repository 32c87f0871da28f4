"""Outside library modules of the package (stand-ins)."""
