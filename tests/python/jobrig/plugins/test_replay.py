"""The replay plugin: request id, back end and metadata from the environment as suite extras."""
import inspect
import logging
import os
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins import replay
from vornik.jobrig.plugins.replay import ReplayPlugin

LOGGER = "vornik.jobrig.plugins.replay"


class Client:
    def __init__(self):
        self.calls = []

    def add_testsuite_extra(self, **extras):
        self.calls.append(list(extras.items()))


@pytest.fixture
def stage(synchro, monkeypatch):
    for name in list(os.environ):
        if "_REQUEST_ID" in name or name == "meta":
            monkeypatch.delenv(name)
    plugin = ReplayPlugin(SimpleNamespace(plugins=[], synchro=synchro))

    def run(**env):
        for name, value in env.items():  # set in order: the environment keeps it
            monkeypatch.setenv(name, value)
        client = Client()
        plugin.post_job(None, SimpleNamespace(client=client))
        return client.calls
    return run


def test_stage_signature():
    assert str(inspect.signature(ReplayPlugin.post_job)) == "(self, job, reporter)"


@pytest.mark.parametrize("env,extras", [
    ({}, []),
    ({"FOO_REQUEST_ID": "abc"}, [("request_id", "abc"), ("backend", "foo")]),
    ({"X_REQUEST_ID_Y": "7"}, [("request_id", "7"), ("backend", "x_y")]),
    ({"_REQUEST_ID": "9"}, [("request_id", "9")]),
    ({"_REQUEST_I_REQUEST_IDD": "8"}, [("request_id", "8"), ("backend", "_request_id")]),
    ({"foo_request_id": "abc"}, []),
    ({"A_REQUEST_ID": "", "B_REQUEST_ID": "b"}, []),
    ({"A_REQUEST_ID": "a", "B_REQUEST_ID": "b"}, [("request_id", "a"), ("backend", "a")]),
    ({"A_REQUEST_ID": "a", "meta": ""}, [("request_id", "a"), ("backend", "a")]),
    ({"meta": "wyl_sanity=s,wyl_source_id=,instance_url=http://x"},
     [("suite_id", "s"), ("instance_url", "http://x")]),
    ({"Z_REQUEST_ID": "z", "meta": "instance_url=u,wyl_source_id=src,wyl_sanity=s"},
     [("request_id", "z"), ("backend", "z"), ("suite_id", "s"), ("source_id", "src"),
      ("instance_url", "u")]),
], ids=["nothing", "request-id", "inner-mark", "bare-mark", "joined-mark", "lower-case", "first-empty",
        "first-wins", "empty-meta", "meta", "all"])
def test_extras(stage, env, extras):
    assert stage(**env) == [extras]


def test_unreadable_meta_sends_nothing(stage, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert stage(A_REQUEST_ID="a", meta="no pairs here") == []
    assert [r.getMessage() for r in caplog.records] == ["Could not load meta from no pairs here"]
    assert caplog.records[0].exc_info[0] is ValueError


def test_meta_reader_is_looked_up_when_used(stage, monkeypatch):
    monkeypatch.setattr(replay, "load_dict_from_kv_string", lambda text: {"wyl_sanity": text[::-1]})
    assert stage(meta="abc") == [[("suite_id", "cba")]]
