"""The clean framework: clean file loader and helpers."""
