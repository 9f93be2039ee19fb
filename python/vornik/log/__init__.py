from vornik.log._log import ManagedFileHandler, ScreenHandler, TaskLogHandler, managed_handlers  # noqa: F401
