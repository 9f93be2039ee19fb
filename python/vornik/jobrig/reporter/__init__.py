from vornik.jobrig.reporter._reporter import report_func  # noqa: F401
