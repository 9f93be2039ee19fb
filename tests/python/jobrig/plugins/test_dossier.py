"""The run-record link named after the job and the task-results folder."""
import inspect
import logging
import os
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins import dossier
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.dossier import DossierSymlinkPlugin, TaskResultsPlugin
from vornik.jobrig.plugins.stages import PluginStage

LOGGER = "vornik.jobrig.plugins.dossier"


class Context:
    started = False

    def start(self):
        self.started = True

    def stop(self):
        self.started = False


def make_runtime(synchro, dossier_dir):
    os.makedirs(dossier_dir, exist_ok=True)
    return SimpleNamespace(plugins=[], synchro=synchro, directory=str(dossier_dir),
                           dossier=SimpleNamespace(dossier_dir=str(dossier_dir)))


@pytest.fixture
def runtime(synchro, tmp_path):
    return make_runtime(synchro, tmp_path / "runs" / "basic_example.2015Aug31_10:47:31")


JOB = SimpleNamespace(name="basic_example")


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_classes_and_stage_signatures():
    for cls in (DossierSymlinkPlugin, TaskResultsPlugin):
        assert issubclass(cls, BasePlugin) and cls.__module__ == LOGGER
    assert str(inspect.signature(DossierSymlinkPlugin.pre_job)) == "(self, job)"
    assert str(inspect.signature(DossierSymlinkPlugin.post_job)) == "(self)"
    assert str(inspect.signature(TaskResultsPlugin.pre_job)) == "(self, job)"
    assert str(inspect.signature(TaskResultsPlugin.post_job)) == "(self, job)"


@pytest.mark.parametrize("earlier", [None, "dangling", "other_run"])
def test_link_made_beside_the_dossier_and_removed(runtime, tmp_path, caplog, earlier):
    link = tmp_path / "runs" / "basic_example"
    if earlier == "dangling":
        os.symlink(tmp_path / "runs" / "gone", link)
    elif earlier == "other_run":
        (tmp_path / "runs" / "basic_example.older").mkdir()
        os.symlink(tmp_path / "runs" / "basic_example.older", link)
    plugin = DossierSymlinkPlugin(runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.run(JOB, PluginStage.pre_job, Context())
        assert plugin.dossier_symlink == str(link)
        assert os.readlink(link) == runtime.dossier.dossier_dir  # the path as given, not resolved
        plugin.run(JOB, PluginStage.post_job, Context())
    assert not os.path.lexists(link)
    assert messages(caplog) == [] and not plugin.has_errors()
    assert os.path.isdir(runtime.dossier.dossier_dir)


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_something_else_with_the_jobs_name_stays(runtime, tmp_path, caplog, kind):
    path = tmp_path / "runs" / "basic_example"
    if kind == "file":
        path.write_text("mine")
    else:
        path.mkdir()
        (path / "inner").write_text("mine")
    plugin = DossierSymlinkPlugin(runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.run(JOB, PluginStage.pre_job, Context())
        made = messages(caplog)
        caplog.clear()
        plugin.run(JOB, PluginStage.post_job, Context())
    assert made[0] == "Caught error creating dossier symlink:"
    assert "FileExistsError" in made[1]
    assert made[2:] == ["Not a big deal..."]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)
    assert messages(caplog) == [] and not plugin.has_errors()
    if kind == "file":
        assert path.read_text() == "mine"
    else:
        assert (path / "inner").read_text() == "mine" and not path.is_symlink()


def test_two_runs_of_one_job_share_the_link(synchro, tmp_path):
    first = DossierSymlinkPlugin(make_runtime(synchro, tmp_path / "runs" / "basic_example.1"))
    second = DossierSymlinkPlugin(make_runtime(synchro, tmp_path / "runs" / "basic_example.2"))
    first.pre_job(JOB)
    second.pre_job(JOB)
    link = tmp_path / "runs" / "basic_example"
    assert os.readlink(link) == str(tmp_path / "runs" / "basic_example.2")
    first.post_job()  # the first to finish removes it, wherever it points
    assert not os.path.lexists(link)
    second.post_job()


def test_link_removed_by_someone_else(runtime, tmp_path, caplog):
    plugin = DossierSymlinkPlugin(runtime)
    plugin.pre_job(JOB)
    os.unlink(tmp_path / "runs" / "basic_example")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.post_job()
    assert messages(caplog) == []


def test_post_job_without_pre_job_logs_and_goes_on(runtime, caplog):
    plugin = DossierSymlinkPlugin(runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.run(JOB, PluginStage.post_job, Context())
    got = messages(caplog)
    assert got[0] == "Caught error removing dossier symlink:" and "AttributeError" in got[1]
    assert got[2] == "Not a big deal..." and not plugin.has_errors()


def test_no_path_for_the_link_fails_the_stage(synchro):
    plugin = DossierSymlinkPlugin(SimpleNamespace(plugins=[], synchro=synchro, dossier=None))
    plugin.run(JOB, PluginStage.pre_job, Context())
    assert plugin.has_errors(stage="pre_job")
    assert "AttributeError" in plugin.get_errors(stage="pre_job")


def test_task_results_folder_made_and_removed_with_its_contents(runtime):
    folder = os.path.join(runtime.dossier.dossier_dir, "taskresults")
    plugin = TaskResultsPlugin(runtime)
    plugin.run(JOB, PluginStage.pre_job, Context())
    assert os.path.isdir(folder)
    os.makedirs(os.path.join(folder, "Task-1"))
    with open(os.path.join(folder, "Task-1", "out.txt"), "w") as fh:
        fh.write("x")
    plugin.run(JOB, PluginStage.post_job, Context())
    assert not os.path.exists(folder) and not plugin.has_errors()


def test_task_results_plain_file_left_alone(runtime):
    path = os.path.join(runtime.dossier.dossier_dir, "taskresults")
    with open(path, "w") as fh:
        fh.write("kept")
    TaskResultsPlugin(runtime).post_job(JOB)
    assert open(path).read() == "kept"


def test_task_results_uses_the_modules_makedirs(runtime, monkeypatch):
    calls = []
    monkeypatch.setattr(dossier, "makedirs", lambda *parts: calls.append(parts))
    TaskResultsPlugin(runtime).pre_job(JOB)
    assert calls == [(runtime.dossier.dossier_dir, "taskresults")]


def test_task_results_folder_that_cannot_be_made_fails_the_stage(synchro, tmp_path):
    (tmp_path / "plain").write_text("")
    runtime = SimpleNamespace(plugins=[], synchro=synchro,
                              dossier=SimpleNamespace(dossier_dir=str(tmp_path / "plain")))
    plugin = TaskResultsPlugin(runtime)
    plugin.run(JOB, PluginStage.pre_job, Context())
    assert plugin.has_errors(stage="pre_job")


def test_task_results_link_to_a_directory_elsewhere_is_refused(runtime, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("kept")
    os.symlink(outside, os.path.join(runtime.dossier.dossier_dir, "taskresults"))
    plugin = TaskResultsPlugin(runtime)
    plugin.run(JOB, PluginStage.post_job, Context())
    assert plugin.has_errors(stage="post_job")  # what the link points at is not removed
    assert (outside / "keep.txt").read_text() == "kept"
