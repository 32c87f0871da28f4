"""Storage: object files, HDF5 archives, repository mirrors, record helpers and notebook capture."""

from ._plaindata import trust
