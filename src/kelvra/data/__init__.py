"""Data side of kelvra: the dataset object, loading, splitting, checks and tests.

Submodules are imported where they are used; importing the package loads
nothing heavy.
"""
