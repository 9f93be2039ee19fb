import time


def main(reporter, seconds=60, **kwargs):
    time.sleep(seconds)
