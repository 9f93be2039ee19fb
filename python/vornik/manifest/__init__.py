# The manifest tool: reads a job's manifest and hands one profile to the manifest runner.
