"""The report mail of whole runs through bin/vornik, received by a real SMTP server on loopback."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")
HERE = os.path.dirname(os.path.abspath(__file__))

CHECKS = '''
from vornik.vextrial import fail, testcase


@testcase
def outcome(outcome):
    if outcome == "fail":
        fail("asked to fail")
'''

JOB = '''
import os

from vornik.jobrig import Task, run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    run(testscript=os.path.join(HERE, "checks.py"), taskid="good", runtime=runtime,
        outcome="pass")
    bad = Task(testscript=os.path.join(HERE, "checks.py"), taskid="bad", runtime=runtime,
               outcome="fail")
    bad.start()
    bad.wait()
    runtime.mail_report.contents.insert("Notes", "from the job {runtime.job.name}", 0)
'''


def login_name():
    from vornik.jobrig.reporter.base import login_name
    return login_name()


def vornik(tmp_path, smtp, *options, components=None):
    (tmp_path / "checks.py").write_text(CHECKS)
    job = tmp_path / "nightly.py"
    job.write_text(JOB)
    settings = tmp_path / "vornik.yaml"
    port = smtp.port if smtp else 1  # nothing listens on port 1
    settings.write_text("email:\n  smtp:\n    host: 127.0.0.1\n    port: %d\n" % port)
    tables = tmp_path / "jobrig.yaml"
    tables.write_text("components:\n  job:\n    class: %s\n" % (components or "vornik.jobrig.job.Job"))
    env = dict(os.environ, PYTHONPATH=HERE, JOBRIG_CONFIGURATION=str(tables),
               VORNIK_CONFIGURATION=str(settings), VORNIK_LEGACY_CLI="1")
    cmd = [sys.executable, VORNIK, "run", "job", str(job), "-dossier_dir", str(tmp_path / "d"),
           "-archive_dir", str(tmp_path / "a"), *options]
    return subprocess.run(cmd, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)


def test_run_report_of_a_whole_run(tmp_path, smtp_server):
    res = vornik(tmp_path, smtp_server, "-mailto", "ops@lab.example, dev@lab.example", "-mail_html")
    assert res.returncode == 0, res.stdout + res.stderr
    [got] = smtp_server.messages
    user = login_name()
    assert got.mail_from == user and got.rcpt_tos == ["ops@lab.example", "dev@lab.example"]
    assert got.subject.startswith("Vornik Report - job: nightly by: %s, total: " % user)
    body = got.message.get_body(("plain",)).get_content()
    assert body.index("from the job nightly") < body.index("Jobrig Report")
    archive = tmp_path / "a" / "d.zip"
    assert archive.is_file()
    for line in ("    Name         : nightly", "    Archive      : %s" % archive,
                 "Total Tasks    : 2 ", "    Passed     : ", "    Failed     : "):
        assert "\n" + line in body, line
    assert "\n    Result       : FAILED\n" in body
    html = got.message.get_body(("html",)).get_content()
    assert "nightly" in html and "from the job {runtime.job.name}" in html
    out = res.stdout + res.stderr
    assert "Sending report email..." in out and "failed to send" not in out


def test_subject_option(tmp_path, smtp_server):
    res = vornik(tmp_path, smtp_server, "-mail_subject", "Nightly {runtime.job.name} done")
    assert res.returncode == 0, res.stdout + res.stderr
    [got] = smtp_server.messages
    assert got.subject == "Nightly nightly done" and got.rcpt_tos == [login_name()]
    assert got.message.get_body(("html",)) is None


def test_crash_report_when_an_error_escapes_the_run(tmp_path, smtp_server):
    res = vornik(tmp_path, smtp_server, components="mail_fakes.CrashingJob")
    assert res.returncode == 1, res.stdout + res.stderr
    [got] = smtp_server.messages  # the crash report only, not the run report
    assert got.subject == "Vornik Report - job: nightly by: %s, !!! an exception occurred !!!" % (
        login_name())
    body = got.message.get_content()
    assert body.startswith("!!! an unhandled exception has interrupted execution !!!")
    assert "RuntimeError: escaped the run" in body and "Jobrig Report" not in body
    assert "Traceback (most recent call last)" not in res.stderr  # absorbed by the mail sender


@pytest.mark.parametrize("option, server", [("-no_mail", True), (None, False)])
def test_no_mail_or_no_server(tmp_path, smtp_server, option, server):
    res = vornik(tmp_path, smtp_server if server else None, *([option] if option else []))
    assert res.returncode == 0, res.stdout + res.stderr
    assert smtp_server.messages == []
    out = res.stdout + res.stderr
    assert "Subject: Vornik Report - job: nightly" in out  # built and logged all the same
    if option:
        assert "Sending report email..." not in out
    else:
        assert "Sending report email..." in out
        assert ("Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
                "Result notification email failed to send.") in out
