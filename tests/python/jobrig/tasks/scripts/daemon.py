"""Starts a daemon (its parent exits at once) that ignores the termination signal, then sleeps."""
import os
import signal
import time


def main(reporter, pidfile, **kwargs):
    middle = os.fork()
    if middle == 0:
        if os.fork() == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            with open(pidfile + ".tmp", "w") as f:
                f.write(str(os.getpid()))
            os.rename(pidfile + ".tmp", pidfile)
            time.sleep(600)
        os._exit(0)
    os.waitpid(middle, 0)
    time.sleep(600)
