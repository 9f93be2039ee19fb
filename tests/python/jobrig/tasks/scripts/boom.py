def main(reporter, **kwargs):
    raise ZeroDivisionError("boom in the script")
