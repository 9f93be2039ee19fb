"""The log viewer 'vornik logs view', with real HTTP requests to a running viewer."""
import http.client
import os
import re
import select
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
    os.symlink("/etc/passwd", d / "passwd")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_text("outside")
    os.symlink(tmp_path / "outside", d / "outdir")
    os.symlink("TaskLog.a", d / "inside")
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
    # Only what would be served: no link that leads out, whatever its target's size.
    for name in ("escape", "passwd", "outdir"):
        assert name not in page
    assert ">inside<" in page and v.get("/inside")[2] == b"line of task a\n"
    assert v.get("/TaskLog.a") == (200, "text/plain; charset=utf-8", b"line of task a\n")
    assert v.get("/results.json")[1] == "application/json"
    assert v.get("/taskresults/a%20b.txt")[2] == b"spaced"
    assert v.get("/TaskLog.a", method="HEAD") == (200, "text/plain; charset=utf-8", b"")
    # A log that grows is served as it is now.
    with open(dossier / "TaskLog.a", "a") as f:
        f.write("second line\n")
    assert v.get("/TaskLog.a")[2] == b"line of task a\nsecond line\n"


TRAVERSALS = [
    "/../secret.txt", "/..", "/../", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
    "/.%2e/secret.txt", "/%2e./secret.txt", "/taskresults/../../secret.txt",
    "/taskresults/%2e%2e/%2e%2e/secret.txt", "/taskresults/..%2f..%2fsecret.txt",
    "/..%2fsecret.txt", "/..%2Fsecret.txt", "/%2e%2e%2fsecret.txt", "/./../secret.txt",
    "//../secret.txt", "/taskresults//../../secret.txt", "/../nightly.20260101/../secret.txt",
    "/%252e%252e/secret.txt", "/..%00/secret.txt", "/a%00b", "/bad%zzescape", "/%",
    "/%2", "/escape", "/escape/", "/escape?x=1", "/escape#frag", "/./escape", "/%65scape",
    "/passwd", "/outdir", "/outdir/", "/outdir/secret.txt", "/outdir/%2e%2e/secret.txt",
    "/pipe", "/missing", "/taskresults/../../outside/secret.txt", "/..?/secret.txt",
    "/..;/secret.txt", "/../../../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
]


def test_nothing_outside_the_directory_is_served(dossier, viewer):
    v = viewer(dossier, "--host", "127.0.0.1", "-q")
    for path in TRAVERSALS:
        for method in ("GET", "HEAD"):
            got, _, body = v.get(path, method=method)
            assert got in (400, 404) and b"outside" not in body and b"root:" not in body, path
    # Outside the request line's path syntax: a raw path, an absolute form.
    for raw in (b"GET ../secret.txt HTTP/1.0\r\n\r\n", b"GET http://x/../secret.txt HTTP/1.0\r\n\r\n",
                b"GET /..\\secret.txt HTTP/1.0\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", v.port), timeout=30) as s:
            s.sendall(raw)
            answer = s.makefile("rb").read()
        assert answer.split(b" ")[1] in (b"400", b"404") and b"outside" not in answer, raw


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


def read_answer(sock):
    """The whole answer to a request on `sock` (the viewer closes each connection)."""
    return sock.makefile("rb").read()


def test_stalled_clients_do_not_hold_up_the_others(dossier, viewer):
    v = viewer(dossier, "--host", "127.0.0.1", "-q")
    (dossier / "big.log").write_bytes(b"x" * (32 << 20))
    held = []
    try:
        # 64 clients that stall: silent ones, half-sent requests, and ones that never read.
        for i in range(64):
            s = socket.create_connection(("127.0.0.1", v.port), timeout=60)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if i % 3 == 1:
                s.sendall(b"GET /TaskLog.a HTTP/1.1\r\nHost: x\r\n")
            elif i % 3 == 2:
                s.sendall(b"GET /big.log HTTP/1.0\r\n\r\n")
            held.append(s)
        # Beside them, the ordinary requests are answered (the bound only detects a hang).
        for _ in range(5):
            assert v.get("/TaskLog.a") == (200, "text/plain; charset=utf-8", b"line of task a\n")
        assert v.get("/")[0] == 200
        for path in TRAVERSALS[:10]:
            assert v.get(path)[0] == 404
    finally:
        for s in held:
            s.close()
    assert v.get("/TaskLog.a")[0] == 200


def test_a_request_that_never_completes_is_answered_408(dossier, viewer):
    v = viewer(dossier, "--host", "127.0.0.1", "-q")
    with socket.create_connection(("127.0.0.1", v.port), timeout=60) as slow, \
            socket.create_connection(("127.0.0.1", v.port), timeout=60) as trickle:
        slow.sendall(b"GET /TaskLog.a HTTP/1.1\r\nHost: x\r\n")
        # A client that keeps sending header lines has no more time than one that stops.
        trickle.sendall(b"GET /TaskLog.a HTTP/1.1\r\n")
        answers = {}
        for i in range(120):
            try:
                trickle.sendall(b"X-Line-%d: 1\r\n" % i)
            except OSError:
                break
            ready, _, _ = select.select([trickle], [], [], 0.5)
            if ready:
                break
            assert v.get("/TaskLog.a")[0] == 200
        answers["trickle"] = read_answer(trickle)
        answers["slow"] = read_answer(slow)
    for name, answer in answers.items():
        assert answer.startswith(b"HTTP/1.1 408 "), name
        assert b"line of task a" not in answer, name
    # A client that closes its side before the request is whole gets no file either.
    with socket.create_connection(("127.0.0.1", v.port), timeout=60) as s:
        s.sendall(b"GET /TaskLog.a HTTP/1.1\r\n")
        s.shutdown(socket.SHUT_WR)
        assert read_answer(s).startswith(b"HTTP/1.1 408 ")


def test_out_of_descriptors_the_viewer_waits_instead_of_spinning(dossier):
    import resource

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    proc = subprocess.Popen([VORNIK, "logs", "view", str(dossier), "--host", "127.0.0.1", "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=few_descriptors)
    held = []
    try:
        line = proc.stdout.readline()
        port = int(re.search(r":(\d+)/", line).group(1))
        # More silent clients than the viewer has descriptors for: the rest wait in the backlog.
        for _ in range(64):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=60))

        def cpu():
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before = cpu()
        select.select([], [], [], 2)
        # Spinning would take the whole two seconds; resting takes next to none (generous bound).
        assert cpu() - before < 0.8
        for s in held:
            s.close()
        held = []
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /TaskLog.a HTTP/1.0\r\n\r\n")
            assert read_answer(s).startswith(b"HTTP/1.1 200 ")
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.communicate(timeout=30)
