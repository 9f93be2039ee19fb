"""The clean engine."""
