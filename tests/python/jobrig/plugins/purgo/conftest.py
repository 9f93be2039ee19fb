"""Fixtures for the clean plugin tests."""
import logging
import multiprocessing
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from purgo_fakes import LOGGER, Context, Fakes, Runtime, parse, purgo_module  # noqa: E402


@pytest.fixture(scope="session")
def synchro():
    manager = multiprocessing.get_context("fork").Manager()
    yield manager
    manager.shutdown()


@pytest.fixture
def purgo():
    return purgo_module


@pytest.fixture
def fakes(monkeypatch):
    return Fakes().install(monkeypatch, purgo_module)


@pytest.fixture
def make_plugin(synchro, tmp_path, fakes, monkeypatch):
    """make_plugin(*option words) -> a PurgoPlugin on a run-time with those options parsed."""
    dossier = tmp_path / "dossier"
    dossier.mkdir()

    def make(*words, argv=None):
        monkeypatch.setattr(sys, "argv", list(argv or ["vornik"]))
        runtime = Runtime(synchro, dossier, parse(*words))
        return purgo_module.PurgoPlugin(runtime)

    return make


@pytest.fixture
def context(fakes):
    return Context(fakes.events)


@pytest.fixture
def caplog_purgo(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog
