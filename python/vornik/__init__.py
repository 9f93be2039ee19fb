# The framework package. Extension modules are built beside these files.
