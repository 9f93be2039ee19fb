"""The default plugin and component tables."""
import re

import yaml

from vornik.jobrig.config import defaults
from vornik.jobrig.config.defaults import DEFAULT_CONFIGURATION

PLUGINS = [
    (10, "LogWarnings", "logs"), (20, "DossierSymlinkPlugin", "dossier"),
    (30, "CopyJobfileToDossier", "debug"), (31, "CopyManifestFileToDossier", "debug"),
    (35, "LiveviewPlugin", "logs"), (40, "JobLogPlugin", "logs"), (50, "TaskLogPlugin", "logs"),
    (55, "ArchiveConfigPlugin", "debug"), (60, "TestbedPlugin", "testbed"),
    (70, "EnvironmentDebugPlugin", "debug"), (90, "PurgoPlugin", "purgo"),
    (100, "TaskResultsPlugin", "dossier"), (110, "RerunPlugin", "rerun"),
    (115, "RetryPlugin", "retry"), (120, "TestxmlPlugin", "testxml"),
    (130, "PagetrailPlugin", "pagetrail"), (140, "ReplayPlugin", "replay"),
    (150, "TipsPlugin", "tips"),
]
COMPONENTS = [
    ("dossier", "vornik.jobrig.dossier.Dossier"),
    ("reporter", "vornik.jobrig.reporter.vx.VXReporter"),
    ("mailbot", "vornik.jobrig.email.MailBot"),
    ("job", "vornik.jobrig.job.Job"),
]


def test_tables_read_as_yaml():
    data = yaml.safe_load(DEFAULT_CONFIGURATION)
    assert list(data) == ["plugins", "components"]
    plugins = data["plugins"]
    assert [(e["order"], name, e["module"]) for name, e in plugins.items()] == [
        (o, n, "vornik.jobrig.plugins." + m) for o, n, m in PLUGINS]
    for entry in plugins.values():
        assert list(entry) == ["order", "enabled", "module"]
        assert entry["enabled"] is True and type(entry["order"]) is int
    assert sorted(plugins, key=lambda n: plugins[n]["order"]) == list(plugins)
    assert [(k, v["class"]) for k, v in data["components"].items()] == COMPONENTS


def test_line_layout():
    text = DEFAULT_CONFIGURATION
    assert text.startswith("\n") and text.endswith("\n")
    lines = text.split("\n")[1:-1]
    assert len(lines) == 82
    assert "\t" not in text and all(line == line.rstrip() and line for line in lines)
    assert lines[0] == "plugins:" and lines.index("components:") == 73
    for line in lines:
        assert re.fullmatch(r"(plugins|components):|    \w+:|        \w+: \S+", line), line
    assert "        enabled: True" in lines
    assert "    LogWarnings:" in lines and "        class: vornik.jobrig.job.Job" in lines


def test_module_defines_only_the_text():
    public = [n for n in vars(defaults) if not n.startswith("__")]
    assert public == ["DEFAULT_CONFIGURATION"]
