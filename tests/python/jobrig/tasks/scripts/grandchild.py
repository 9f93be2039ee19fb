"""Starts a grandchild that ignores the termination signal, then sleeps."""
import subprocess
import sys
import time

CHILD = """
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(600)
"""


def main(reporter, pidfile, **kwargs):
    subprocess.Popen([sys.executable, "-c", CHILD, pidfile])
    time.sleep(600)
