"""Run-time helpers."""
import os
import sys

import pytest

from vornik.jobrig import utils


def test_filter_exception_gives_the_traceback_text():
    try:
        raise KeyError("gone")
    except KeyError:
        text = utils.filter_exception(*sys.exc_info())
    assert text.startswith("Traceback") and "KeyError: 'gone'" in text


def test_makedirs_joins_and_creates(tmp_path):
    path = utils.makedirs(str(tmp_path), "a", "b")
    assert os.path.isdir(path) and path == os.path.join(str(tmp_path), "a", "b")
    assert utils.makedirs(path) == path  # existing directory is fine
    (tmp_path / "f").write_text("")
    with pytest.raises(OSError):
        utils.makedirs(str(tmp_path / "f" / "g"))


@pytest.mark.parametrize("env, want", [
    ({}, (None, None)),
    ({"JENKINS_REQUEST_ID": "42"}, ("42", "jenkins")),
])
def test_get_request_id(monkeypatch, env, want):
    for k in list(os.environ):
        if "_REQUEST_ID" in k:
            monkeypatch.delenv(k)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert utils.get_request_id() == want


def test_get_suite_id_is_stable_per_job_file(tmp_path):
    a = utils.get_suite_id(jobfile=str(tmp_path / "reg.py"), runtime=None)
    assert a == utils.get_suite_id(jobfile=str(tmp_path / "reg.py"), runtime=None)
    assert a.startswith("reg-") and a != utils.get_suite_id(jobfile=str(tmp_path / "x" / "reg.py"))


def test_download_refuses_other_schemes(tmp_path):
    with pytest.raises(ValueError, match="not a web address"):
        utils.download_file_contents(url="file:///etc/passwd", filename=str(tmp_path / "x"))


def test_download_writes_and_returns_text(tmp_path):
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ("auth=%s" % self.headers.get("Authorization")).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=srv.handle_request)
    t.start()
    target = tmp_path / "out.txt"
    text = utils.download_file_contents(url="http://127.0.0.1:%d/x" % srv.server_port,
                                        filename=str(target), auth_token="tok")
    t.join()
    srv.server_close()
    assert text == "auth=token tok" and target.read_text() == text


def test_get_suite_id_passes_on_an_error_from_truth_testing():
    from types import SimpleNamespace

    class Unreadable:
        def __bool__(self):
            raise RuntimeError("no truth value")

    with pytest.raises(RuntimeError, match="no truth value"):
        utils.get_suite_id(None, SimpleNamespace(job=Unreadable(), args=None))


@pytest.mark.parametrize("exc", [RuntimeError, KeyboardInterrupt])
def test_get_suite_id_reads_only_a_missing_attribute_as_unset(exc):
    class Runtime:
        args = None

        @property
        def job(self):
            raise exc("broken run-time")

    with pytest.raises(exc, match="broken run-time"):
        utils.get_suite_id(None, Runtime())


def test_download_writes_the_bytes_as_served(tmp_path):
    import http.server
    import threading

    body = bytes(range(256)) * 4  # no text decoder may touch an archive

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=srv.handle_request)
    t.start()
    target = tmp_path / "out.zip"
    got = utils.download_file_contents(url="http://127.0.0.1:%d/x" % srv.server_port,
                                       filename=str(target))
    t.join()
    srv.server_close()
    assert got and target.read_bytes() == body


@pytest.mark.parametrize("same_origin", [True, False])
def test_download_token_follows_redirects_only_on_its_origin(tmp_path, same_origin):
    import http.server
    import threading

    seen = []

    class Target(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append((self.path, self.headers.get("Authorization")))
            if self.path == "/start":
                self.send_response(302)
                self.send_header("Location", self.server.next_url)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *a):
            pass

    servers = [http.server.HTTPServer(("127.0.0.1", 0), Target) for _ in range(2)]
    other = servers[0] if same_origin else servers[1]
    servers[0].next_url = "http://127.0.0.1:%d/end" % other.server_port
    threads = [threading.Thread(target=s.serve_forever) for s in servers]
    for t in threads:
        t.start()
    try:
        text = utils.download_file_contents(url="http://127.0.0.1:%d/start" % servers[0].server_port,
                                            filename=str(tmp_path / "out"), auth_token="tok")
    finally:
        for s in servers:
            s.shutdown()
            s.server_close()
        for t in threads:
            t.join()
    assert text == "ok"
    assert seen == [("/start", "token tok"), ("/end", "token tok" if same_origin else None)]
