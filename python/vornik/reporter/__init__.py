from vornik.reporter._reporter import Explorer, Record, ReportClient, ReportServer  # noqa: F401
