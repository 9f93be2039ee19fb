import pytest

from vornik.reporter import ReportClient, ReportServer


@pytest.fixture
def server(tmp_path):
    srv = ReportServer(runtimedir=str(tmp_path))
    srv.start_server()
    yield srv
    srv.stop_server()


@pytest.fixture
def client(server):
    c = ReportClient(socketpath=server._socketpath)
    c.connect()
    c.enable_forked()
    yield c
    c.close()
