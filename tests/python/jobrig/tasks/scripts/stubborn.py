import signal
import time


def main(reporter, seconds=60, **kwargs):
    # The task process itself refuses the termination signal.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    time.sleep(seconds)
