"""Whole runs around the installation check: it is started at the top of the run and taken over
by the environment plugin; every other way the run goes ends it, and none is left behind."""
import glob
import os
import time

import pytest
import yaml

FAKE = '''#!/usr/bin/python3
import os, signal, sys, time
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "calls"), "a") as fh:
    fh.write("%s cwd=%s\\n" % (" ".join(sys.argv[1:]), os.getcwd()))
mode = os.environ.get("FAKE_CHECK")
marker = os.path.join(os.environ.get("CHECK_EVENTS_DIR", "/nonexistent"), "signalled")
if mode == "signalled_first" and not os.path.exists(marker):
    with open(marker + ".tmp", "w") as fh:
        fh.write(str(os.getpid()))
    os.rename(marker + ".tmp", marker)
    os.kill(os.getpid(), signal.SIGTERM)
if mode == "hang" and not os.getcwd().endswith("check_fakes_cwd"):
    time.sleep(120)
elif mode == "fail":
    print("cannot import vornik.results: gone")
    print("vornik 9.9: installation check failed", flush=True)
    sys.exit(1)
print("vornik 9.9: installation is sound", flush=True)
'''

BEFORE = {"BeforeCheckPlugin": {"order": 65, "enabled": True, "module": "check_fakes"}}


@pytest.fixture
def checked(runner, tmp_path):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "vornik").write_text(FAKE)
    (fake / "vornik").chmod(0o755)
    runner.env["PATH"] = str(fake) + os.pathsep + runner.env.get("PATH", "")
    runner.env["CHECK_EVENTS"] = str(tmp_path / "check_events")
    runner.env["CHECK_EVENTS_DIR"] = str(tmp_path)
    runner.fake = fake
    runner.job_file = runner.job()
    return runner


def tables(runner, plugins=None, components=None):
    table = {}
    if plugins:
        table["plugins"] = plugins
    if components:
        table["components"] = components
    runner.config.write_text(yaml.safe_dump(table) if table else "")


def left_running(fake):
    """The fake check's processes still alive (their command line names the fake)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as fh:
                cmd = fh.read().decode(errors="replace")
        except OSError:
            continue
        if str(fake) in cmd:
            found.append(pid)
    return found


def calls(runner):
    path = runner.fake / "calls"
    return path.read_text().splitlines() if path.exists() else []


def events(runner):
    path = runner.dir / "check_events"
    return path.read_text().splitlines() if path.exists() else []


def env_txt(runner):
    return glob.glob(str(runner.dir / "runs" / "myjob.*" / "env.txt"))


@pytest.mark.parametrize("mode", ["sound", "fail"])
def test_the_check_verdict_is_as_before(checked, mode):
    tables(checked)
    res = checked.run("run", "job", checked.job_file, env={"FAKE_CHECK": mode})
    out = res.stdout + res.stderr
    assert res.returncode == 0, out[-3000:]
    assert calls(checked) == ["version check cwd=%s" % os.path.realpath(checked.dir)]  # one check, the early one
    if mode == "sound":
        assert len(env_txt(checked)) == 1 and "InstallationError" not in out
    else:
        assert "Caught error in plugin 'EnvironmentDebugPlugin'" in out
        assert ("InstallationError: cannot import vornik.results: gone\n"
                "vornik 9.9: installation check failed") in out
        assert env_txt(checked) == []
    assert "left behind" not in out and left_running(checked.fake) == []


EARLY_ENDS = [
    # (what, arguments after the job file, plugin table, component table, exit status)
    ("unknown option", ["-no_such_option"], None, None, 2),
    ("help", ["-h"], None, None, 0),
    ("missing run-time configuration", ["-jobrig_configuration", "/nonexistent/x.yaml"], None,
     None, 2),
    ("component that fails", [], None, {"mailbot": {"class": "check_fakes.FailingMailBot"}}, 1),
    ("reporter start that fails", [], None, {"reporter": {"class": "check_fakes.FailingReporter"}},
     1),
    ("interrupt before the check", [], BEFORE, None, 130),
    ("plugin disabled in the table", [], {"EnvironmentDebugPlugin": {"enabled": False}}, None, 0),
    ("plugin taken out of the table", [], {"EnvironmentDebugPlugin": None}, None, 0),
    ("plugin disabled before its pre_job", [], BEFORE, None, 0),
]


@pytest.mark.parametrize("what,words,plugins,components,status", EARLY_ENDS,
                         ids=[e[0] for e in EARLY_ENDS])
def test_a_run_that_never_takes_the_check_leaves_none(checked, what, words, plugins, components,
                                                       status):
    tables(checked, plugins, components)
    action = {"interrupt before the check": "interrupt",
              "plugin disabled before its pre_job": "disable"}.get(what, "")
    start = time.monotonic()
    res = checked.run("run", "job", checked.job_file, *words,
                      env={"FAKE_CHECK": "hang", "CHECK_ACTION": action})
    out = res.stdout + res.stderr
    assert res.returncode == status, out[-3000:]
    assert time.monotonic() - start < 50  # the hanging check was never waited for
    assert left_running(checked.fake) == []
    assert "left behind" not in out and "InstallationError" not in out
    assert env_txt(checked) == []


@pytest.mark.parametrize("action", ["replace_at_start", "replace_in_pre_job"])
def test_a_replaced_check_is_used_and_the_early_one_ends(checked, action):
    tables(checked, BEFORE)
    res = checked.run("run", "job", checked.job_file,
                      env={"FAKE_CHECK": "hang", "CHECK_ACTION": action})
    out = res.stdout + res.stderr
    assert res.returncode == 0, out[-3000:]
    assert events(checked) == ["replaced check"]
    assert len(env_txt(checked)) == 1
    assert left_running(checked.fake) == [] and "left behind" not in out


@pytest.mark.parametrize("action", ["set_environment", "change_directory"])
def test_a_check_started_in_another_environment_is_started_again(checked, action):
    # The early check hangs; the environment or directory changes before pre_job, so pre_job ends
    # it and starts the check in what the process has then, as it did before.
    tables(checked, BEFORE)
    res = checked.run("run", "job", checked.job_file,
                      env={"FAKE_CHECK": "hang", "CHECK_ACTION": action})
    out = res.stdout + res.stderr
    assert res.returncode == 0, out[-3000:]
    assert len(env_txt(checked)) == 1 and "InstallationError" not in out
    seen = calls(checked)
    assert seen[-1].startswith("version check cwd=")
    if action == "change_directory":
        assert seen[-1].endswith("check_fakes_cwd")
    assert left_running(checked.fake) == [] and "left behind" not in out


def test_an_early_check_ended_by_a_signal_is_started_again(checked):
    # Ended before pre_job (as by a signal to the whole process group during the start-up), the
    # early check says nothing of the installation: pre_job runs the check afresh.
    tables(checked, BEFORE)
    res = checked.run("run", "job", checked.job_file,
                      env={"FAKE_CHECK": "signalled_first",
                           "CHECK_ACTION": "wait_for_the_signalled_check"})
    out = res.stdout + res.stderr
    assert res.returncode == 0, out[-3000:]
    assert len(calls(checked)) == 2
    assert len(env_txt(checked)) == 1 and "InstallationError" not in out
    assert left_running(checked.fake) == [] and "left behind" not in out
