"""The topology loader and its testbed objects."""
