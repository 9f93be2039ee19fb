"""The log viewer 'vornik logs view', with real HTTP requests to a running viewer."""
import http.client
import os
import re
import socket
import subprocess
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
VORNIK = os.path.join(ROOT, "bin", "vornik")


class Viewer:
    def __init__(self, *args):
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        self.proc = subprocess.Popen([VORNIK, "logs", "view", *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        self.line = self.proc.stdout.readline()
        m = re.search(r" at http://([^:/]+):(\d+)/", self.line)
        if not m:
            self.proc.kill()
            raise AssertionError(self.line + self.proc.communicate()[1])
        self.port = int(m.group(2))

    def get(self, path, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=30)


@pytest.fixture
def dossier(tmp_path):
    d = tmp_path / "nightly.20260101"
    d.mkdir()
    (d / "TaskLog.a").write_text("line of task a\n")
    (d / "JobLog.nightly").write_text("job line <b>\n")
    (d / "results.json").write_text('{"name": "nightly"}')
    (d / "taskresults").mkdir()
    (d / "taskresults" / "a b.txt").write_text("spaced")
    (tmp_path / "secret.txt").write_text("outside")
    os.symlink(tmp_path / "secret.txt", d / "escape")
    os.mkfifo(d / "pipe")
    return d


@pytest.fixture
def viewer():
    started = []

    def start(*args):
        v = Viewer(*args)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()


def test_serves_the_dossier_directory(dossier, viewer):
    v = viewer(dossier, "--liveview", "--host", "127.0.0.1", "-q", "--job-uid", "nightly.1")
    status, ctype, body = v.get("/")
    page = body.decode()
    assert status == 200 and ctype.startswith("text/html")
    assert "<title>nightly.1</title>" in page and 'http-equiv="refresh"' in page
    for name in ("TaskLog.a", "JobLog.nightly", "results.json", "taskresults/"):
        assert ">%s<" % name in page
    assert "pipe" not in page  # only files and folders are listed
    assert v.get("/TaskLog.a") == (200, "text/plain; charset=utf-8", b"line of task a\n")
    assert v.get("/results.json")[1] == "application/json"
    assert v.get("/taskresults/a%20b.txt")[2] == b"spaced"
    assert v.get("/TaskLog.a", method="HEAD") == (200, "text/plain; charset=utf-8", b"")
    # A log that grows is served as it is now.
    with open(dossier / "TaskLog.a", "a") as f:
        f.write("second line\n")
    assert v.get("/TaskLog.a")[2] == b"line of task a\nsecond line\n"


@pytest.mark.parametrize("path, status", [
    ("/../secret.txt", 404),
    ("/%2e%2e/secret.txt", 404),
    ("/taskresults/../../secret.txt", 404),
    ("/escape", 404),          # a link out of the directory
    ("/pipe", 404),            # never read from a pipe
    ("/missing", 404),
    ("/bad%zzescape", 404),
    ("/a%00b", 404),
])
def test_nothing_outside_the_directory_is_served(dossier, viewer, path, status):
    v = viewer(dossier, "--host", "127.0.0.1", "-q")
    got, _, body = v.get(path)
    assert got == status and b"outside" not in body


def test_a_request_that_is_not_text_is_logged_escaped_and_serving_goes_on(dossier, viewer):
    # Without -q, as after the hand-over at the end of a run: one line per request.
    v = viewer(dossier, "--host", "127.0.0.1")
    for raw in (b"GET /\xff HTTP/1.0\r\n\r\n", b"GET /\x1b[2Jx HTTP/1.0\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", v.port), timeout=30) as s:
            s.sendall(raw)
            assert s.makefile("rb").readline().startswith(b"HTTP/1.1 404")
    assert v.get("/TaskLog.a")[0] == 200
    v.proc.terminate()
    err = v.proc.communicate(timeout=30)[1]
    assert "GET /%FF 404" in err and "GET /%1B[2Jx 404" in err and "\x1b" not in err


def test_only_reads_are_served(dossier, viewer):
    v = viewer(dossier, "--host", "127.0.0.1", "-q")
    assert v.get("/", method="POST")[0] == 405


def test_serves_an_archive(dossier, tmp_path, viewer):
    archive = tmp_path / "nightly.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("nightly.20260101/TaskLog.a", "archived task line\n")
        zf.writestr("nightly.20260101/taskresults/r.txt", "deep")
    v = viewer("--archive", archive, "--host", "127.0.0.1", "--hostname", "lab7", "-q")
    assert "lab7:%d" % v.port in v.line and "nightly.zip" in v.line
    status, _, body = v.get("/")
    assert status == 200 and ">TaskLog.a<" in body.decode() and ">taskresults/<" in body.decode()
    assert v.get("/TaskLog.a")[2] == b"archived task line\n"
    assert v.get("/taskresults/r.txt")[2] == b"deep"
    assert v.get("/taskresults/")[0] == 200
    assert v.get("/nope")[0] == 404


def test_displayed_url_and_port_reuse(dossier, viewer):
    first = viewer(dossier, "--host", "127.0.0.1", "--reuse-port", "-q",
                   "--displayed-url", "http://<liveview_hostname>:<port>/logs")
    assert "http://127.0.0.1:%d/logs" % first.port in first.line
    # A second viewer on the same port, as the run's process does when it takes over at exit.
    second = viewer(dossier, "--host", "127.0.0.1", "--port", first.port, "--reuse-port", "-q")
    assert second.port == first.port
    first.stop()
    assert second.get("/TaskLog.a")[0] == 200


@pytest.mark.parametrize("args, message", [
    ([], "either a dossier directory or --archive"),
    (["DIR", "--archive", "x.zip"], "either a dossier directory or --archive"),
    (["/no/such/dir"], "no such directory"),
    (["--archive", "/no/such.zip"], "no such archive"),
    (["DIR", "--port", "99999"], "bad port '99999'"),
    (["DIR", "--port", "80x"], "bad port '80x'"),
])
def test_bad_arguments(dossier, args, message):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    args = [str(dossier) if a == "DIR" else a for a in args]
    res = subprocess.run([VORNIK, "logs", "view", *args], capture_output=True, text=True, env=env,
                         timeout=30)
    assert res.returncode == 2 and message in res.stderr


def test_port_in_use_is_an_error(dossier, viewer):
    first = viewer(dossier, "--host", "127.0.0.1", "-q")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    res = subprocess.run([VORNIK, "logs", "view", str(dossier), "--host", "127.0.0.1", "--port",
                          str(first.port)], capture_output=True, text=True, env=env, timeout=30)
    assert res.returncode == 1 and "cannot listen" in res.stderr
