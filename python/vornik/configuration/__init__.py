from vornik.configuration._configuration import Configuration, configuration  # noqa: F401
