from vornik.results import Passed


def main(reporter, **kwargs):
    return Passed
