"""The run's shared manager: what it makes over its kept connection behaves as the standard."""
import gc
import multiprocessing
import os
import threading
from multiprocessing.managers import DictProxy, RemoteError, SyncManager

import pytest

from vornik.jobrig.main import _RunManager


@pytest.fixture
def manager():
    m = _RunManager(ctx=multiprocessing.get_context("fork"))
    m.start()
    yield m
    m.shutdown()


def in_child(fn):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            fn()
            gc.collect()
            code = 0
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    return pid


def test_made_objects_are_shared_and_released(manager):
    d, ns, items = manager.dict(), manager.Namespace(), manager.list([1, 2])
    assert type(d) is DictProxy and isinstance(manager, SyncManager)
    assert manager._number_of_objects() == 3

    def child():
        d["child"] = os.getpid()
        ns.x = 1
        items.append(3)
        made = manager.dict(a=1)  # the child's own kept connection
        d["made"] = made.copy()

    pid = in_child(child)
    assert d["child"] == pid and ns.x == 1 and list(items) == [1, 2, 3]
    assert d["made"] == {"a": 1}
    assert manager._number_of_objects() == 3  # the child's mapping went with its proxy

    got = {}

    def thread(i):
        got[i] = manager.dict(n=i)
        got[i]["seen"] = True

    threads = [threading.Thread(target=thread, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {i: p.copy() for i, p in got.items()} == {i: {"n": i, "seen": True} for i in range(8)}
    assert manager._number_of_objects() == 11
    del d, ns, items, got
    gc.collect()
    assert manager._number_of_objects() == 0


def test_a_failed_making_leaves_the_manager_usable(manager):
    for _ in range(2):
        with pytest.raises(RemoteError, match="TypeError"):
            manager.dict(1, 2, 3)
        assert manager.dict(k=1).copy() == {"k": 1}


def test_standard_clients_are_still_served(manager):
    other = SyncManager(address=manager.address, authkey=manager._authkey)
    other.connect()
    d = other.dict(a=1)  # the standard create, incref and decref connections
    assert d.copy() == {"a": 1} and manager._number_of_objects() == 1
    del d
    gc.collect()
    assert manager._number_of_objects() == 0


def test_a_kept_connection_serves_control_requests_only(manager):
    manager.dict()
    conn = manager._jobrig_local.conn
    from multiprocessing.managers import dispatch
    for name in ("shutdown", "accept_connection", "keep_open", "nothing"):
        with pytest.raises(RemoteError, match="unrecognized"):
            dispatch(conn, None, name, ("x",) if name == "accept_connection" else ())
    assert manager.dict(z=1).copy() == {"z": 1}
