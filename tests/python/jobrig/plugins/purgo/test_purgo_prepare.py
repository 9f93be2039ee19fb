"""Clean file preparation: choosing, verifying, copying and loading the clean inputs."""
import os
import types

import pytest

from purgo_fakes import messages
from vornik.log.utils import banner


def write(path, text="a: 1\n"):
    path.write_text(text)
    return str(path)


def task(taskid="Task-1", **kwargs):
    return types.SimpleNamespace(taskid=taskid, kwargs=kwargs)


def dossier_files(plugin):
    return sorted(os.listdir(plugin.runtime.directory))


def test_nothing_given(make_plugin, fakes, caplog_purgo):
    plugin = make_plugin()
    plugin.runtime.job.testbed = tb = object()
    fakes.config = {"cleaners": {}}
    assert plugin.prepare_clean(job=plugin.runtime.job, reporter=object()) is None
    logged = messages(caplog_purgo)
    assert logged[0] == "Preparing clean"
    assert not any(m.startswith("Verifying") for m in logged)
    assert fakes.of("loader") == [("loader", {"testbed": tb, "logical_testbed_file": None,
                                             "invoke_clean": False})]
    assert fakes.of("load") == [("load", (), {"image_sets": {"image_sets": "from-args"},
                                              "clean_separator": ":"})]
    assert fakes.of("get_image_sets")[0][1] is plugin.runtime.args
    assert plugin.image_sets == {"image_sets": "from-args"}
    assert plugin.clean_config == {"cleaners": {}}
    assert messages(caplog_purgo, "INFO")[-2:] == [banner("Bringup/Clean Information"),
                                                   "{'cleaners': {}}\n"]
    (_, saved, directory, name), = fakes.of("save")
    assert saved == plugin.clean_config and saved is not plugin.clean_config
    assert (directory, name) == (plugin.runtime.directory, "testbed.clean.extended.yaml")
    assert plugin.file_name == "testbed.clean.extended.yaml"
    assert dossier_files(plugin) == ["testbed.clean.extended.yaml"]
    assert (plugin.clean_files, plugin.logical_testbed_file, plugin.clean_devices) == (
        None, None, None)


def test_saved_copy_is_deep(make_plugin, fakes):
    plugin = make_plugin()
    fakes.config = {"devices": {"R1": {"images": ["a"]}}}
    plugin.prepare_clean()
    saved = fakes.of("save")[0][1]
    assert saved["devices"]["R1"] is not plugin.clean_config["devices"]["R1"]


def test_one_local_file_in_job_scope(make_plugin, fakes, tmp_path, caplog_purgo):
    clean = write(tmp_path / "my_clean.yaml", "cleaners: {}\n")
    logical = write(tmp_path / "logical.yaml", "logical: yes\n")
    plugin = make_plugin("--clean-file", clean, "--logical-testbed-file", logical,
                         "--invoke-clean", "--clean-separator", "=")
    plugin.prepare_clean()
    d = plugin.runtime.directory
    assert dossier_files(plugin) == ["testbed.clean.extended.yaml", "testbed.clean.yaml",
                                     "testbed.logical.yaml"]
    assert open(os.path.join(d, "testbed.clean.yaml")).read() == "cleaners: {}\n"
    assert open(os.path.join(d, "testbed.logical.yaml")).read() == "logical: yes\n"
    assert fakes.of("loader")[0][1]["logical_testbed_file"] == logical
    assert fakes.of("loader")[0][1]["invoke_clean"] is True
    assert fakes.of("load")[0][1:] == ((clean,), {"image_sets": {"image_sets": "from-args"},
                                                 "clean_separator": "="})
    logged = messages(caplog_purgo)
    assert logged[1:6] == ["Verifying logical testbed file...",
                           "The logical testbed file exists and is readable.",
                           "Verifying clean files...",
                           f"Clean file {clean} exists and is readable.",
                           banner("Bringup/Clean Information")]
    assert plugin.clean_files == [clean] and plugin.logical_testbed_file == logical


def test_two_files_in_a_task(make_plugin, fakes, tmp_path):
    a, b = write(tmp_path / "a.yaml", "a: 1\n"), write(tmp_path / "b.yaml", "b: 2\n")
    logical = write(tmp_path / "l.yaml")
    plugin = make_plugin()
    plugin.prepare_clean(task=task(clean_files=[a, b], logical_testbed_file=logical))
    assert dossier_files(plugin) == ["testbed_Task-1.clean.extended.yaml",
                                     "testbed_Task-1.clean1.yaml", "testbed_Task-1.clean2.yaml",
                                     "testbed_Task-1.logical.yaml"]
    assert open(os.path.join(plugin.runtime.directory, "testbed_Task-1.clean2.yaml")).read() == \
        "b: 2\n"
    assert plugin.file_name == "testbed_Task-1.clean.extended.yaml"
    assert fakes.of("load")[0][1] == (a, b)


def test_web_addresses_are_left_to_the_loader(make_plugin, fakes, tmp_path, caplog_purgo):
    local = write(tmp_path / "c.yaml")
    web = "https://files.example/clean.yaml"
    plugin = make_plugin("--clean-file", web, local)
    plugin.prepare_clean()
    assert dossier_files(plugin) == ["testbed.clean.extended.yaml", "testbed.clean2.yaml"]
    assert not any(web in m for m in messages(caplog_purgo) if "exists" in m)
    assert fakes.of("load")[0][1] == (web, local)


def test_single_web_address(make_plugin, fakes):
    plugin = make_plugin("--clean-file", "http://files.example/clean.yaml")
    plugin.prepare_clean()
    assert dossier_files(plugin) == ["testbed.clean.extended.yaml"]
    assert fakes.of("load")[0][1] == ("http://files.example/clean.yaml",)


@pytest.mark.parametrize("kind,exc,message", [
    ("missing", FileNotFoundError, "the provided clean file {} does not exist"),
    ("directory", FileNotFoundError, "the provided clean file {} does not exist"),
    ("capitals", FileNotFoundError, "the provided clean file {} does not exist"),
    ("unreadable", PermissionError, "the provided clean file {} is not readable"),
])
def test_bad_clean_file(make_plugin, fakes, tmp_path, monkeypatch, kind, exc, message):
    path = {"missing": str(tmp_path / "nope.yaml"), "directory": str(tmp_path),
            "capitals": "HTTP://files.example/c.yaml",
            "unreadable": write(tmp_path / "secret.yaml")}[kind]
    if kind == "unreadable":  # the tests may run as root, for whom every file is readable
        real = os.access
        monkeypatch.setattr(os, "access", lambda p, m: p != path and real(p, m))
    plugin = make_plugin("--clean-file", path)
    with pytest.raises(exc) as info:
        plugin.prepare_clean()
    assert str(info.value) == message.format(path)
    assert fakes.of("load") == []


@pytest.mark.parametrize("kind,exc,message", [
    ("missing", FileNotFoundError, "the provided logical testbed file {} does not exist"),
    ("web", FileNotFoundError, "the provided logical testbed file {} does not exist"),
    ("unreadable", PermissionError, "the provided logical testbed file {} is not readable"),
])
def test_bad_logical_testbed_file(make_plugin, fakes, tmp_path, monkeypatch, kind, exc, message):
    path = {"missing": str(tmp_path / "nope.yaml"), "web": "https://tb.example/l.yaml",
            "unreadable": write(tmp_path / "l.yaml")}[kind]
    if kind == "unreadable":
        real = os.access
        monkeypatch.setattr(os, "access", lambda p, m: p != path and real(p, m))
    plugin = make_plugin("--logical-testbed-file", path)
    with pytest.raises(exc) as info:
        plugin.prepare_clean()
    assert str(info.value) == message.format(path)
    assert dossier_files(plugin) == []


def test_second_file_missing_keeps_the_first_copy(make_plugin, fakes, tmp_path):
    a = write(tmp_path / "a.yaml")
    plugin = make_plugin("--clean-file", a, str(tmp_path / "gone.yaml"))
    plugin.clean_config = earlier = {"earlier": True}
    with pytest.raises(FileNotFoundError):
        plugin.prepare_clean()
    assert dossier_files(plugin) == ["testbed.clean1.yaml"]
    assert plugin.clean_config is earlier and fakes.of("load") == []
    assert plugin.clean_files == [a, str(tmp_path / "gone.yaml")]


def test_task_keywords_win_whatever_their_value(make_plugin, fakes, tmp_path):
    a = write(tmp_path / "a.yaml")
    plugin = make_plugin("--clean-file", a)
    plugin.prepare_clean(task=task("T/x".replace("/", "_"), clean_files=None))
    assert plugin.clean_files is None and fakes.of("load")[0][1] == ()
    assert dossier_files(plugin) == ["testbed_T_x.clean.extended.yaml"]


def test_task_without_keywords_takes_the_run_arguments(make_plugin, fakes, tmp_path):
    a = write(tmp_path / "a.yaml")
    logical = write(tmp_path / "l.yaml")
    plugin = make_plugin("--clean-file", a, "--logical-testbed-file", logical)
    plugin.prepare_clean(task=task("Task-3"))
    assert (plugin.clean_files, plugin.logical_testbed_file) == ([a], logical)
    assert dossier_files(plugin) == ["testbed_Task-3.clean.extended.yaml",
                                     "testbed_Task-3.clean.yaml", "testbed_Task-3.logical.yaml"]


@pytest.mark.parametrize("words,config_value,expected", [
    (["--clean-devices"], "R9", []),
    (["--clean-devices", "R1", "R2"], [["R7"]], ["R1", "R2"]),
    ([], [["R1", "R2"], "R3"], ["[['R1', 'R2'], 'R3']"]),
    ([], "[[R1, R2], R3]", ["[[R1, R2], R3]"]),
    ([], None, None),
])
def test_devices_to_clean(make_plugin, fakes, words, config_value, expected):
    plugin = make_plugin(*words)
    fakes.config = {} if config_value is None else {"clean_devices": config_value}
    plugin.prepare_clean()
    assert plugin.clean_devices == expected


def test_deprecated_image_options_warn_before_loading(make_plugin, fakes, caplog_purgo,
                                                      monkeypatch, purgo):
    plugin = make_plugin("--clean-image", "R1:/a.bin", "--clean-platform", "ios:/b.bin")
    loader = purgo.PurgoFileLoader

    class Loader(loader):
        def load(self, *files, **kw):
            purgo.logger.info("loading now")
            return super().load(*files, **kw)

    monkeypatch.setattr(purgo, "PurgoFileLoader", Loader)
    plugin.prepare_clean()
    logged = messages(caplog_purgo)
    i = logged.index("loading now")
    assert logged[i - 2:i] == [
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead",
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead"]
    assert messages(caplog_purgo, "WARNING") == logged[i - 2:i]


def test_a_second_call_replaces_the_fields(make_plugin, fakes, tmp_path):
    plugin = make_plugin("--clean-devices", "R1")
    plugin.prepare_clean()
    fakes.config = {"next": 1}
    plugin.prepare_clean(task=task("Task-2"))
    assert plugin.clean_config == {"next": 1}
    assert plugin.file_name == "testbed_Task-2.clean.extended.yaml"


def test_credentials_in_a_logical_testbed_address_stay_out_of_the_error(make_plugin, fakes):
    """A web address fails the file test; the error names it without its user and token."""
    plugin = make_plugin("--logical-testbed-file", "https://ci-bot:s3cr3t-t0ken@tb.example/l.yaml")
    with pytest.raises(FileNotFoundError) as info:
        plugin.prepare_clean()
    assert str(info.value) == ("the provided logical testbed file "
                               "https://*********@tb.example/l.yaml does not exist")
    assert plugin.logical_testbed_file == "https://ci-bot:s3cr3t-t0ken@tb.example/l.yaml"


def test_log_levels(make_plugin, fakes, tmp_path, caplog_purgo):
    clean = write(tmp_path / "c.yaml")
    logical = write(tmp_path / "l.yaml")
    plugin = make_plugin("--clean-file", clean, "--logical-testbed-file", logical)
    fakes.config = {"cleaners": {}}
    plugin.prepare_clean()
    assert [(r.levelname, r.getMessage()) for r in caplog_purgo.records] == [
        ("DEBUG", "Preparing clean"),
        ("DEBUG", "Verifying logical testbed file..."),
        ("INFO", "The logical testbed file exists and is readable."),
        ("DEBUG", "Verifying clean files..."),
        ("INFO", f"Clean file {clean} exists and is readable."),
        ("INFO", banner("Bringup/Clean Information")),
        ("INFO", "{'cleaners': {}}\n")]
