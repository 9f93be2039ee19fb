"""Records that the harness ran it."""
import os


def main(reporter, marker, **kwargs):
    with open(marker, "a") as f:
        f.write("ran %d\n" % os.getpid())
