"""Stand-in for `tidemark.dicttree`: the dictionary-tree sentinel `NOTSET`.

`NOTSET` is one object, compared by identity. A configuration history answers a tuple led by it
(`(NOTSET, address)`) for an address that had no value. It pickles to itself, so the identity test
holds for values that passed through a worker process.
"""

__all__ = ["NOTSET"]


class _NotSet:
    __slots__ = ()

    def __repr__(self):
        return "NOTSET"

    def __reduce__(self):
        return "NOTSET"

    def __bool__(self):
        return False


NOTSET = _NotSet()
