from vornik.log._log import ManagedFileHandler, ScreenHandler, TaskLogHandler, managed_handlers  # noqa: F401
from vornik.log import colour, utils, warnings  # noqa: F401,E402
