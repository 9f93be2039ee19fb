"""Copies of the job file and manifest, the configuration archive and the environment record."""
import inspect
import io
import os
import pprint
import re
from types import SimpleNamespace

import pytest
import yaml

from vornik.configuration import Configuration
from vornik.datastructures import AttrDict, MetaClassFactory, NestedAttrDict
from vornik.jobrig.job import Job
from vornik.jobrig.plugins import debug
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.debug import (ArchiveConfigPlugin, ConfigDumper, CopyJobfileToDossier,
                                         CopyManifestFileToDossier, EnvironmentDebugPlugin,
                                         InstallationError)
from vornik.jobrig.plugins.stages import PluginStage
from vornik.utils.secret_strings import CNF_SEC, SecretString


class Context:
    started = False

    def start(self):
        self.started = True

    def stop(self):
        self.started = False


TABLES = AttrDict(
    plugins=AttrDict(TipsPlugin=AttrDict(order=150, enabled=True, module="vornik.jobrig.plugins.tips")),
    components=AttrDict(job=AttrDict({"class": "vornik.jobrig.job.Job"})))


@pytest.fixture
def runtime(synchro, tmp_path):
    d = tmp_path / "dossier"
    d.mkdir()
    env = NestedAttrDict(prefix="/usr", user="tester", host={"name": "h1", "distro": "D"},
                         python={"name": "CPython", "version": "3.11.2"}, argv={"all": "vornik run job x.py"})
    return SimpleNamespace(plugins=[], synchro=synchro, directory=str(d),
                           dossier=SimpleNamespace(dossier_dir=str(d)),
                           configuration=AttrDict(plugins=TABLES.plugins, components=TABLES.components),
                           env=env)


@pytest.fixture
def cfg(monkeypatch):
    conf = Configuration()
    monkeypatch.setattr(debug, "cfg", conf)
    return conf


def job_at(path):
    return SimpleNamespace(file=str(path), name=os.path.splitext(os.path.basename(path))[0])


def test_classes_constants_and_signatures():
    for cls in (CopyJobfileToDossier, CopyManifestFileToDossier, ArchiveConfigPlugin,
                EnvironmentDebugPlugin):
        assert issubclass(cls, BasePlugin) and cls.__module__ == "vornik.jobrig.plugins.debug"
    assert str(inspect.signature(ArchiveConfigPlugin.pre_job)) == "(self)"
    assert str(inspect.signature(CopyJobfileToDossier.pre_job)) == "(self, job)"
    assert str(inspect.signature(EnvironmentDebugPlugin.pre_job)) == "(self, job)"
    assert (debug.CNF_ENV, debug.CNF_HIDE_PAT, debug.ENCODED_STR_PATTERN) == ("env", "hide_pattern", "ENC({})")
    assert debug.CNF_SEC == CNF_SEC == "secrets"
    assert issubclass(InstallationError, Exception)
    assert issubclass(ConfigDumper, yaml.SafeDumper)
    assert EnvironmentDebugPlugin.INTERNAL_VORNIK_PKGS == r"^kyr($|\..+$)"
    assert EnvironmentDebugPlugin.EXTERNAL_VORNIK_PKGS == r"^vornik($|\..+$)"


# ---------------------------------------------------------------- job file and manifest


@pytest.mark.parametrize("form", ["{d}", "{d}/", "{d}//", "{d}/.", "{d}/./"])
def test_job_file_in_the_dossier_is_not_copied(runtime, form):
    job = os.path.join(runtime.directory, "nightly.py")
    with open(job, "w") as fh:
        fh.write("original")
    runtime.directory = form.format(d=runtime.directory)
    plugin = CopyJobfileToDossier(runtime)
    plugin.run(job_at(job), PluginStage.pre_job, Context())
    assert not plugin.has_errors() and open(job).read() == "original"


def test_job_file_copied_over_a_file_of_its_name(runtime, tmp_path):
    job = tmp_path / "nightly.py"
    job.write_text("def main(): pass\n")
    (tmp_path / "dossier" / "nightly.py").write_text("stale")
    CopyJobfileToDossier(runtime).pre_job(job_at(job))
    assert (tmp_path / "dossier" / "nightly.py").read_text() == "def main(): pass\n"


def test_job_file_reached_through_a_link_to_the_dossier(runtime, tmp_path):
    # Another path to the same directory: the file is there already, nothing to copy.
    os.symlink(tmp_path / "dossier", tmp_path / "alias")
    (tmp_path / "dossier" / "nightly.py").write_text("original")
    plugin = CopyJobfileToDossier(runtime)
    plugin.run(job_at(tmp_path / "alias" / "nightly.py"), PluginStage.pre_job, Context())
    assert not plugin.has_errors()
    assert (tmp_path / "dossier" / "nightly.py").read_text() == "original"


@pytest.mark.parametrize("jobfile,manifest", [
    ("nightly.py", "nightly.tem"),
    ("nightly.full.py", "nightly.full.tem"),
    ("nightly", "nightly.tem"),
])
def test_manifest_beside_the_job_file_is_copied(runtime, tmp_path, jobfile, manifest):
    (tmp_path / manifest).write_text("profile: x\n")
    CopyManifestFileToDossier(runtime).pre_job(job_at(tmp_path / jobfile))
    assert (tmp_path / "dossier" / manifest).read_text() == "profile: x\n"


def test_no_manifest_nothing_copied(runtime, tmp_path, caplog):
    CopyManifestFileToDossier(runtime).pre_job(job_at(tmp_path / "nightly.py"))
    assert os.listdir(tmp_path / "dossier") == [] and caplog.records == []


@pytest.mark.parametrize("existing", ["file", "directory", "dangling link"])
def test_manifest_not_copied_over_an_existing_entry(runtime, tmp_path, existing):
    (tmp_path / "nightly.tem").write_text("new")
    target = tmp_path / "dossier" / "nightly.tem"
    if existing == "file":
        target.write_text("old")
    elif existing == "directory":
        target.mkdir()
    else:
        os.symlink(tmp_path / "elsewhere.tem", target)
    CopyManifestFileToDossier(runtime).pre_job(job_at(tmp_path / "nightly.py"))
    assert not (tmp_path / "elsewhere.tem").exists()
    if existing == "file":
        assert target.read_text() == "old"


def test_unreadable_manifest_fails_the_stage(runtime, tmp_path):
    (tmp_path / "nightly.tem").mkdir()  # exists, but no file to copy
    plugin = CopyManifestFileToDossier(runtime)
    plugin.run(job_at(tmp_path / "nightly.py"), PluginStage.pre_job, Context())
    assert plugin.has_errors(stage="pre_job")


# ---------------------------------------------------------------- configuration archive


@pytest.mark.parametrize("conf", [
    {},
    {"secrets": {"other": 1}},
    {"secrets": {"string": {"salt": "s"}}},
    {"secrets": "plain text"},
])
def test_configuration_without_a_key_is_written_unmasked(runtime, cfg, conf):
    cfg.update_from(dict(conf, report={"xml": False}))
    ArchiveConfigPlugin(runtime).pre_job()
    with open(os.path.join(runtime.directory, "vornik.configuration.yaml")) as fh:
        assert yaml.safe_load(fh) == dict(conf, report={"xml": False})


def test_secret_key_masked_in_the_copy_only(runtime, cfg):
    cfg.update_from({"secrets": {"string": {"key": "s3cr3t-key", "other": "o"}}, "a": {"b": [1, 2]}})
    ArchiveConfigPlugin(runtime).pre_job()
    text = open(os.path.join(runtime.directory, "vornik.configuration.yaml")).read()
    assert "s3cr3t" not in text
    assert yaml.safe_load(text) == {"secrets": {"string": {"key": "*********", "other": "o"}},
                                    "a": {"b": [1, 2]}}
    assert cfg.get("secrets.string.key") == "s3cr3t-key"


class Plain:
    pass


Made = MetaClassFactory("Made", (), {})


def test_run_tables_written_with_classes_and_attrdicts(runtime, cfg):
    runtime.configuration = AttrDict(
        plugins=AttrDict(P=AttrDict(order=1, enabled=True, module="m", cls=Plain)),
        components=AttrDict(job=AttrDict({"class": Job}), other={"class": Made}))
    ArchiveConfigPlugin(runtime).pre_job()
    with open(os.path.join(runtime.directory, "jobrig.configuration.yaml")) as fh:
        text = fh.read()
    assert "!!" not in text  # plain tags only
    assert yaml.safe_load(text) == {
        "plugins": {"P": {"order": 1, "enabled": True, "module": "m", "cls": repr(Plain)}},
        "components": {"job": {"class": repr(Job)}, "other": {"class": repr(Made)}},
    }
    assert repr(Job) == "<class 'vornik.jobrig.job.Job'>"


def test_unwritable_table_value_fails_the_stage(runtime, cfg):
    runtime.configuration = AttrDict(plugins=AttrDict(P=object()), components=AttrDict())
    plugin = ArchiveConfigPlugin(runtime)
    plugin.run(None, PluginStage.pre_job, Context())
    assert "RepresenterError" in plugin.get_errors(stage="pre_job")
    assert os.path.exists(os.path.join(runtime.directory, "vornik.configuration.yaml"))


# ---------------------------------------------------------------- environment record


def fake_command(directory, name, script):
    directory.mkdir(exist_ok=True)
    path = directory / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)


@pytest.fixture
def commands(tmp_path, monkeypatch):
    """A directory first on the search path with a sound installation check and no teacup."""
    bindir = tmp_path / "bin"
    fake_command(bindir, "vornik", 'echo "$# $1 $2" > "$(dirname "$0")/args"; echo fine\n')
    monkeypatch.setenv("PATH", str(bindir) + os.pathsep + "/usr/bin:/bin")
    return bindir


@pytest.fixture
def no_pkgs(monkeypatch):
    monkeypatch.setattr(debug, "get_pip_pkgs", lambda: [])


def record(runtime):
    with open(os.path.join(runtime.directory, "env.txt")) as fh:
        return fh.read()


def section(text, title):
    start = text.index(title + "\n" + "=" * len(title) + "\n") + 2 * len(title) + 2
    rest = text[start:]
    nxt = re.search(r"\n\n[A-Z][A-Za-z ]+\n=+\n", rest)
    return rest[: nxt.start()] if nxt else rest


def test_record_layout(runtime, cfg, commands, no_pkgs, monkeypatch):
    monkeypatch.setattr(os, "environ", {"B": "2", "A": "1"})
    monkeypatch.setenv("PATH", str(commands))
    EnvironmentDebugPlugin(runtime).pre_job(None)
    assert (commands / "args").read_text() == "2 version check\n"  # an argument vector
    plain_env = {"prefix": "/usr", "user": "tester", "host": {"name": "h1", "distro": "D"},
                 "python": {"name": "CPython", "version": "3.11.2"}, "argv": {"all": "vornik run job x.py"}}
    tables = {"components": {"job": {"class": "vornik.jobrig.job.Job"}},
              "plugins": {"TipsPlugin": {"order": 150, "enabled": True, "module": "vornik.jobrig.plugins.tips"}}}
    assert record(runtime) == (
        "Runtime Values\n==============\n" + pprint.pformat(plain_env)
        + "\n\nEnvironment Variables\n=====================\n"
        + "A                        : 1\nB                        : 2\nPATH                     : %s\n" % commands
        + "\n\nPip Installed Packages\n======================\n"
        + "\n\nJobrig Configuration\n====================\n" + pprint.pformat(tables)
        + "\n\nTcl Packages\n============\n"
        + "Not in a Tcl environment: teacup does not exist")


@pytest.mark.parametrize("pattern,hidden", [
    (None, set()),
    ("", set()),
    ("SECRET", {"SECRET_TOKEN", "SECRETX"}),        # a match at the start need not cover the name
    ("TOKEN", set()),                                # only inside a name: nothing hidden
    (".*_PASS(WORD)?$|API_KEY", {"DB_PASSWORD", "MAIL_PASS", "API_KEY"}),
])
def test_hide_pattern(runtime, cfg, commands, no_pkgs, monkeypatch, pattern, hidden):
    # Dots cannot occur in an encrypted token, so a value found in the record was written in clear.
    variables = {"SECRET_TOKEN": "tok.1", "SECRETX": "tok.2", "DB_PASSWORD": "pw.3", "MAIL_PASS": "pw.4",
                 "API_KEY": "k.5", "PLAIN": "visible"}
    for k, v in variables.items():
        monkeypatch.setenv(k, v)
    if pattern is not None:
        cfg.update_from({CNF_SEC: {"env": {"hide_pattern": pattern}}})
    EnvironmentDebugPlugin(runtime).pre_job(None)
    lines = dict(line.split(": ", 1) for line in section(record(runtime), "Environment Variables").splitlines()
                 if ": " in line)
    lines = {k.rstrip(): v for k, v in lines.items()}
    for name, value in variables.items():
        if name in hidden:
            m = re.fullmatch(r"ENC\((.+)\)", lines[name])
            assert m and value not in record(runtime)
            assert SecretString(m.group(1)).plaintext == value
        else:
            assert lines[name] == value


@pytest.mark.parametrize("conf", [{CNF_SEC: None}, {CNF_SEC: {"env": None}}, {CNF_SEC: {"env": {}}}])
def test_missing_levels_of_the_hide_pattern(runtime, cfg, commands, no_pkgs, monkeypatch, conf):
    monkeypatch.setenv("SECRET_TOKEN", "tok")
    cfg.update_from(conf)
    EnvironmentDebugPlugin(runtime).pre_job(None)
    assert "tok" in section(record(runtime), "Environment Variables")


@pytest.mark.parametrize("conf,entry", [({CNF_SEC: "SECRET_"}, "secrets"),
                                        ({CNF_SEC: {"env": "SECRET_"}}, "secrets.env")])
def test_hide_pattern_level_that_is_no_mapping_fails_the_stage(runtime, cfg, commands, no_pkgs,
                                                               monkeypatch, conf, entry):
    monkeypatch.setenv("SECRET_TOKEN", "tok-clear")
    cfg.update_from(conf)
    plugin = EnvironmentDebugPlugin(runtime)
    plugin.run(None, PluginStage.pre_job, Context())
    assert "the configuration entry '%s' must be a mapping, not str" % entry in \
        plugin.get_errors(stage="pre_job")
    assert "tok-clear" not in record(runtime)


def test_bad_hide_pattern_fails_the_stage(runtime, cfg, commands, no_pkgs):
    cfg.update_from({CNF_SEC: {"env": {"hide_pattern": "("}}})
    plugin = EnvironmentDebugPlugin(runtime)
    plugin.run(None, PluginStage.pre_job, Context())
    assert "unterminated subpattern" in plugin.get_errors(stage="pre_job")
    assert record(runtime).endswith("Environment Variables\n=====================\n")


def test_long_names_and_unencodable_values(cfg, monkeypatch):
    monkeypatch.setattr(os, "environ", {"N" * 30: "long", "BAD": "caf\udce9", "Z": "z"})
    fh = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    debug.write_env_variables(fh)
    fh.seek(0)
    assert fh.read() == ("\n\nEnvironment Variables\n=====================\n"
                         "BAD: <Could not print - Not supported encoding>\n"
                         + "N" * 30 + ": long\n" + "Z" + " " * 24 + ": z\n")


def test_empty_environment(cfg, monkeypatch):
    monkeypatch.setattr(os, "environ", {})
    fh = io.StringIO()
    debug.write_env_variables(fh)
    assert fh.getvalue() == "\n\nEnvironment Variables\n=====================\n"


def test_package_columns(monkeypatch):
    monkeypatch.setattr(debug, "get_pip_pkgs", lambda: [
        {"name": "pyyaml", "version": "6.0", "path": "(/usr/lib/python3/dist-packages)"},
        {"name": "x" * 36, "version": "1.2.3", "path": "/plain/path"},
        {"name": "p", "version": "1", "path": "((/a(b)c))"},
    ])
    fh = io.StringIO()
    debug.write_pip_pkgs(fh)
    assert fh.getvalue().splitlines()[4:] == [
        "pyyaml".ljust(35) + "6.0".ljust(10) + "/usr/lib/python3/dist-packages".ljust(50),
        "x" * 36 + "1.2.3".ljust(10) + "/plain/path".ljust(50),
        "p".ljust(35) + "1".ljust(10) + "/a(b)c".ljust(50),
    ]


def test_real_package_list_is_written(runtime, cfg, commands):
    EnvironmentDebugPlugin(runtime).pre_job(None)
    pkgs = section(record(runtime), "Pip Installed Packages")
    assert re.search(r"^PyYAML\s+\S+\s+/\S+", pkgs, re.M)


@pytest.mark.parametrize("script,expected", [
    ('echo "Tcllib 1.20"\necho "tls 1.7"\n', "Tcllib 1.20\ntls 1.7\n"),
    ("echo partial; exit 3\n", None),
])
def test_tcl_packages(commands, script, expected):
    fake_command(commands, "teacup", 'test "$1 $2" = "list --at-default" || exit 9\n' + script)
    fh = io.StringIO()
    debug.write_tcl_pkgs(fh)
    body = fh.getvalue()[len("\n\nTcl Packages\n============\n"):]
    if expected is not None:
        assert body == expected
    else:
        assert body.startswith("Failed to collect teacup packages...\nTraceback")
        assert "CalledProcessError" in body and "exit status 3" in body


def test_tcl_lister_that_cannot_be_started(commands):
    fake_command(commands, "teacup", "")
    (commands / "teacup").chmod(0o644)
    fh = io.StringIO()
    debug.write_tcl_pkgs(fh)
    assert "Failed to collect teacup packages...\n" in fh.getvalue()
    assert "PermissionError" in fh.getvalue()


def test_failed_installation_check_stops_before_the_record(runtime, cfg, commands):
    fake_command(commands, "vornik", 'echo "module x missing"; echo "on stderr" >&2; exit 4\n')
    with pytest.raises(InstallationError) as info:
        debug.check_vornik_version()
    assert str(info.value) == "module x missing\non stderr\n"
    assert info.value.__cause__ is None and info.value.__suppress_context__
    plugin = EnvironmentDebugPlugin(runtime)
    plugin.run(None, PluginStage.pre_job, Context())
    assert "InstallationError: module x missing" in plugin.get_errors(stage="pre_job")
    assert not os.path.exists(os.path.join(runtime.directory, "env.txt"))


def test_installation_check_command_missing(runtime, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    with pytest.raises(FileNotFoundError):
        debug.check_vornik_version()


def test_record_keeps_what_was_written_before_an_error(runtime, cfg, commands, monkeypatch):
    monkeypatch.setattr(debug, "get_pip_pkgs", lambda: [{"name": "a"}])
    plugin = EnvironmentDebugPlugin(runtime)
    plugin.run(None, PluginStage.pre_job, Context())
    assert "KeyError" in plugin.get_errors(stage="pre_job")
    assert record(runtime).endswith("Pip Installed Packages\n======================\n")
