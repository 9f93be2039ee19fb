"""Shared helpers: a real report server with a connected client, and script files."""
import textwrap

import pytest

from vornik.reporter import Explorer, ReportClient, ReportServer


@pytest.fixture
def script(tmp_path):
    def write(body, name="script.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(body))
        return path
    return write


@pytest.fixture
def client(tmp_path):
    (tmp_path / "server").mkdir()
    server = ReportServer(runtimedir=str(tmp_path / "server"))
    server.start_server()
    c = ReportClient(socketpath=server._socketpath)
    c.connect()
    c.tree = lambda: Explorer(c)
    yield c
    c.close()
    server.stop_server()
