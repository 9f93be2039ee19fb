import os
import signal
import sys


def main(reporter, how, **kwargs):
    if how == "exit0":
        os._exit(0)
    if how == "exit3":
        sys.exit(3)
    if how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
