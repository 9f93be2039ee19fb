"""Helpers for the clean plugin tests: recording fakes of the clean framework put in the plugin
module's own names, a run-time of small fakes, and real parsed options."""
import copy
import importlib
import logging
import multiprocessing
import os
import sys
import types

import pytest
import yaml

import purgo_outside  # noqa: F401,E402  (before the plugin module)
from vornik.jobrig.plugins import purgo as purgo_module  # noqa: E402
from vornik.utils.parser import ArgumentParser  # noqa: E402

LOGGER = "vornik.jobrig.plugins.purgo"


def parse(*words, legacy=False):
    parser = ArgumentParser()
    purgo_module.PurgoPlugin.configure_parser(parser, legacy_cli=legacy)
    return parser.parse_args(list(words))


class Runtime:
    """What the plugin reaches through its run-time."""

    def __init__(self, synchro, directory, args):
        self.synchro = synchro
        self.plugins = []
        self.directory = str(directory)
        self.args = args
        self.job = types.SimpleNamespace(testbed=None, testbed_file=None, results={})

    @property
    def testbed(self):
        return self.job.testbed


class Device:
    def __init__(self, name, images=(), management=None, lookup=None):
        self.name = name
        self.clean = {"images": list(images)}
        self.api = types.SimpleNamespace(lookup_default_image=lookup or self._lookup)
        self.lookups = []
        if management is not None:
            self.management = management

    def _lookup(self, branch, target, regex):
        self.lookups.append((branch, target, regex))
        return f"/images/{self.name}/{branch or 'main'}.bin"

    def __repr__(self):
        return f"Device({self.name})"


def make_testbed(*names, servers=None, name="tb"):
    return types.SimpleNamespace(name=name, devices={n: Device(n) for n in names},
                                 servers=servers if servers is not None else {})


class Context:
    """The plugin context of one stage: records start and the extras sent to the client."""

    def __init__(self, events):
        self.events = events
        self.started = False
        self.client = types.SimpleNamespace(add_extra=lambda **kw: events.append(("add_extra", kw)))

    def start(self):
        self.events.append(("start",))
        self.started = True

    def stop(self):
        self.started = False


class Fakes:
    """Recording stand-ins for every outside name the plugin module looks up when used."""

    def __init__(self):
        self.events = []
        self.config = {"cleaners": {"Cleaner": {"devices": ["R1"]}},
                       "devices": {"R1": {"images": ["/img/r1.bin"]}}}
        self.configs = []          # results of successive load calls; `config` once they run out
        self.logical_routers = True
        self.groups = None
        self.output_clean_config = None
        self.topology_testbed = None
        self.raise_on = {}         # event name -> exception to raise there

    def _maybe_raise(self, what):
        exc = self.raise_on.get(what)
        if exc is not None:
            raise exc

    def names(self):
        return [e[0] for e in self.events]

    def of(self, name):
        return [e for e in self.events if e[0] == name]

    def install(self, monkeypatch, module):
        fakes = self

        class PurgoFileLoader:
            def __init__(self, **kw):
                fakes.events.append(("loader", kw))

            def load(self, *files, **kw):
                fakes.events.append(("load", files, kw))
                fakes._maybe_raise("load")
                if fakes.configs:
                    return fakes.configs.pop(0)
                return copy.deepcopy(fakes.config)

        class Engine:
            def __init__(self, defs, kw):
                self.defs, self.kw = defs, kw

            @classmethod
            def update_testbed(cls, testbed, **devices):
                fakes.events.append(("update_testbed", testbed, devices))
                fakes._maybe_raise("update_testbed")

            @classmethod
            def from_cleandefs(cls, *defs, **kw):
                fakes.events.append(("from_cleandefs", defs, kw))
                return cls(defs, kw)

            def clean_testbed(self, testbed, **kw):
                fakes.events.append(("clean_testbed", testbed, kw))
                fakes._maybe_raise("clean_testbed")

            def clean(self, **kw):
                fakes.events.append(("clean", kw))
                fakes._maybe_raise("clean")

        class BringUp:
            def __init__(self, **kw):
                fakes.events.append(("BringUp", kw))
                fakes._maybe_raise("BringUp")
                self.topology_config = {"topology": "actual"}
                self.output_clean_config = fakes.output_clean_config

            def __enter__(self):
                fakes.events.append(("enter",))
                fakes._maybe_raise("enter")

            def set_skip_teardown(self):
                fakes.events.append(("set_skip_teardown",))

            def __exit__(self, *exc):
                fakes.events.append(("exit", exc))
                fakes._maybe_raise("exit")

        def topology_load(config):
            fakes.events.append(("topology_load", config))
            return fakes.topology_testbed

        def contains_logical_routers(path):
            fakes.events.append(("contains_logical_routers", path))
            return fakes.logical_routers

        def update_cleandefs(testbed, *defs):
            fakes.events.append(("update_cleandefs", testbed, defs))
            for d in defs:
                d["renamed"] = True

        def validate(text):
            fakes.events.append(("validate", text))
            return fakes.groups

        def image_sets(args):
            fakes.events.append(("get_image_sets", args))
            return {"image_sets": "from-args"}

        def save(config, directory, file_name):
            fakes.events.append(("save", config, directory, file_name))
            fakes._maybe_raise("save")
            with open(os.path.join(directory, file_name), "w") as f:
                yaml.safe_dump(config, f)

        monkeypatch.setattr(module, "PurgoFileLoader", PurgoFileLoader)
        monkeypatch.setattr(module, "PurgoEngine", Engine)
        monkeypatch.setattr(module, "BringUp", BringUp)
        monkeypatch.setattr(module, "loader", types.SimpleNamespace(load=topology_load))
        monkeypatch.setattr(module, "testbed_config_contains_logical_routers",
                            contains_logical_routers)
        monkeypatch.setattr(module, "update_cleandefs_with_actual_device_names", update_cleandefs)
        monkeypatch.setattr(module, "validate_clean_devices", validate)
        monkeypatch.setattr(module, "get_image_sets", image_sets)
        monkeypatch.setattr(module, "save_clean_config_to_file", save)
        monkeypatch.setattr(module, "grapher_available", False)
        monkeypatch.setattr(module, "INTERNAL", False)
        return self


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]

