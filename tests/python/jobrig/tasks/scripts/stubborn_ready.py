import os
import signal
import time


def main(reporter, ready, **kwargs):
    # Refuses the termination signal, then says so.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready + ".tmp", ready)
    time.sleep(60)
