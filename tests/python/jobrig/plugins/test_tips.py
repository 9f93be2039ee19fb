"""The end-of-run tip: the tips table, the entry-point group and the exit hook."""
import inspect
import json
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins import tips
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.log.colour import FgColour

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))))

ABSTRACTION = (
    "\n    Did you hear? You can now make revisions to existing parsers! Follow the link to find "
    "out more:\n        https://")
LOGS = "\n    Try the following command to view your logs:\n        vornik logs view\n"


def test_builtin_tips():
    assert list(tips.TIPS) == ["abstraction", "logs"]
    assert tips.TIPS["logs"] == tips._LOGS == LOGS
    painted = tips.TIPS["abstraction"]
    assert painted.startswith(FgColour.YELLOW + ABSTRACTION)
    assert painted.endswith(
        "/media/vornik-development-guide/docs/writeparser/writeparser.html#revising-a-parser\n"
        + FgColour.RESET)
    assert tips.tips_regex.pattern == "_[A-Z]+"
    assert issubclass(tips.TipsPlugin, BasePlugin)
    assert tips.TipsPlugin.__module__ == "vornik.jobrig.plugins.tips"
    assert str(inspect.signature(tips.TipsPlugin.post_job)) == "(self, job)"
    assert str(inspect.signature(tips.TipsPlugin.print_tip)) == "(self)"


def plugin():
    return tips.TipsPlugin(SimpleNamespace(plugins=[], synchro=SimpleNamespace(dict=dict)))


def test_post_job_registers_print_tip_as_exit_hook(monkeypatch):
    registered = []
    monkeypatch.setattr(tips, "atexit", SimpleNamespace(register=registered.append))
    p = plugin()
    p.post_job(None)
    assert registered == [p.print_tip]


@pytest.mark.parametrize("table, expected", [
    ({"logs": LOGS},
     ["", "Pro Tip", "-------", "    Try the following command to view your logs:",
      "        vornik logs view", ""]),
    ({"answer": 42}, ["", "Pro Tip", "-------42"]),
])
def test_print_tip_output(monkeypatch, capsys, table, expected):
    monkeypatch.setattr(tips, "TIPS", table)
    plugin().print_tip()
    assert capsys.readouterr().out.split("\n")[:-1] == expected


def test_print_tip_picks_from_the_values_in_table_order(monkeypatch, capsys):
    offered = []
    monkeypatch.setattr(tips, "random", SimpleNamespace(
        choice=lambda values: offered.append(values) or values[-1]))
    monkeypatch.setattr(tips, "TIPS", {"a": "first", "b": "second"})
    plugin().print_tip()
    assert offered == [["first", "second"]]
    assert capsys.readouterr().out == "\nPro Tip\n-------second\n"


def import_with_entries(tmp_path, entries, module_text):
    """Imports the tips module afresh with one installed package offering `entries`."""
    dist = tmp_path / "tipsdist-1.0.dist-info"
    dist.mkdir()
    (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: tipsdist\nVersion: 1.0\n")
    (dist / "entry_points.txt").write_text(
        "[vornik_tips]\n" + "".join("%s = tipmod:%s\n" % (n, v) for n, v in entries))
    (tmp_path / "tipmod.py").write_text(textwrap.dedent(module_text))
    code = ("import json\nfrom vornik.jobrig.plugins import tips\n"
            "print(json.dumps(list(tips.TIPS.items())))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                                        str(tmp_path)]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=60)


@pytest.mark.parametrize("entries, expected", [
    ([("mine", "LOGS_ONLY")], [("abstraction", None), ("logs", "my logs tip")]),
    ([("mine", "ABSTRACT")], [("abstraction", "plain"), ("logs", LOGS), ("extra", "more")]),
    ([("one", "FIRST"), ("two", "SECOND")], [("abstraction", None), ("logs", LOGS),
                                             ("shared", "second wins")]),
    ([("pairs", "PAIRS")], [("abstraction", None), ("logs", LOGS), ("k", "from a pair")]),
])
def test_entry_point_tips_merge_into_the_table(tmp_path, entries, expected):
    res = import_with_entries(tmp_path, entries, '''
        LOGS_ONLY = {"logs": "my logs tip"}
        ABSTRACT = {"abstraction": "plain", "extra": "more"}
        FIRST = {"shared": "first"}
        SECOND = {"shared": "second wins"}
        PAIRS = [("k", "from a pair")]
    ''')
    assert res.returncode == 0, res.stderr
    table = [tuple(kv) for kv in json.loads(res.stdout)]
    assert [k for k, _ in table] == [k for k, _ in expected]
    for (key, got), (_, want) in zip(table, expected):
        if want is not None:
            assert got == want, key
    assert table[0][1].startswith(FgColour.YELLOW) == (expected[0][1] is None)


@pytest.mark.parametrize("entries, error", [
    ([("bad", "MISSING")], "AttributeError"),
    ([("bad", "NOT_A_MAPPING")], "TypeError"),
])
def test_an_entry_that_cannot_be_merged_fails_the_import(tmp_path, entries, error):
    res = import_with_entries(tmp_path, entries, "NOT_A_MAPPING = 7\n")
    assert res.returncode != 0
    assert res.stderr.splitlines()[-1].startswith(error + ":"), res.stderr
