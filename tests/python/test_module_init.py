"""A module whose set-up fails hands its importer the original error, every time it is imported."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Imports the module three times in a fresh interpreter: twice as the files leave it, then once
# more after `mend` has run. Prints one line per import.
PROBE = textwrap.dedent("""\
    import os, sys, types
    module, mend = sys.argv[1], sys.argv[2]
    for attempt in range(3):
        if attempt == 2:
            exec(mend)
        try:
            __import__(module)
        except BaseException as e:
            print("%s|%s|%s" % (type(e).__name__, e, e.__cause__ is None))
        else:
            print("imported")
    """)

# The clean plugin's optional modules, by package path.
TELEMETRY = "velmar/libs/halvern/telemetry.py"


def tips_files(value):
    return {
        "tipsdist-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: tipsdist\nVersion: 1.0\n",
        "tipsdist-1.0.dist-info/entry_points.txt": "[vornik_tips]\nmine = tipmod:%s\n" % value,
    }


CASES = [
    # (id, files on the path, environment, module, error type, message, mend, after mending)
    ("testbed-grapher-raises",
     {"plotvane.py": "raise RuntimeError('grapher broke')\n"}, {},
     "vornik.jobrig.plugins.testbed", "RuntimeError", "grapher broke",
     "sys.modules['plotvane'] = types.ModuleType('plotvane')", "imported"),
    ("clean-grapher-raises",
     {"plotvane.py": "raise ValueError('bad grapher settings')\n"}, {},
     "vornik.jobrig.plugins.purgo", "ValueError", "bad grapher settings",
     "sys.modules['plotvane'] = types.ModuleType('plotvane')", "imported"),
    ("clean-telemetry-raises",
     {"velmar/__init__.py": "", "velmar/libs/__init__.py": "", "velmar/libs/halvern/__init__.py": "",
      TELEMETRY: "raise ValueError('telemetry endpoint unset')\n"}, {},
     "vornik.jobrig.plugins.purgo", "ValueError", "telemetry endpoint unset",
     "sys.modules['velmar.libs.halvern.telemetry'] = None", "imported"),
    ("tips-entry-load-raises",
     dict(tips_files("TIPS"), **{"tipmod.py": "raise LookupError('no tip source')\n"}), {},
     "vornik.jobrig.plugins.tips", "LookupError", "no tip source",
     "sys.modules['tipmod'] = types.SimpleNamespace(TIPS={'x': 'y'})", "imported"),
    ("tips-entry-not-a-mapping",
     dict(tips_files("NOT_A_MAPPING"), **{"tipmod.py": "NOT_A_MAPPING = 7\n"}), {},
     "vornik.jobrig.plugins.tips", "TypeError", "'int' object is not iterable",
     "sys.modules['tipmod'].NOT_A_MAPPING = {}", "imported"),
    # A C++ exception becomes the error it becomes in any bound call.
    ("cpp-invalid-argument", {}, {"PYGLUE_PROBE_FAULT": "invalid_argument"},
     "vornik._pyglue_probe", "ValueError", "probe set-up refused",
     "del os.environ['PYGLUE_PROBE_FAULT']", "imported"),
    # An import error of the set-up stays the import error it is.
    ("import-error-stays", {}, {"PYGLUE_PROBE_FAULT": "no_such_probe_dependency"},
     "vornik._pyglue_probe", "ModuleNotFoundError", "No module named 'no_such_probe_dependency'",
     "del os.environ['PYGLUE_PROBE_FAULT']", "imported"),
]


@pytest.mark.parametrize("files, env, module, error, message, mend, mended",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_setup_error_reaches_the_importer_unchanged(tmp_path, files, env, module, error,
                                                     message, mend, mended):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    environ = dict(os.environ, **env)
    environ["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "python"), str(tmp_path)])
    res = subprocess.run([sys.executable, "-c", PROBE, module, mend], cwd=tmp_path, env=environ,
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    failed = "%s|%s|True" % (error, message)
    assert res.stdout.splitlines() == [failed, failed, mended], res.stderr


def test_setup_error_keeps_its_traceback(tmp_path):
    (tmp_path / "plotvane.py").write_text("def load():\n    raise RuntimeError('deep')\nload()\n")
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                                           str(tmp_path)]))
    res = subprocess.run([sys.executable, "-c", "import vornik.jobrig.plugins.testbed"],
                         cwd=tmp_path, env=environ, capture_output=True, text=True, timeout=60)
    assert res.returncode == 1
    lines = res.stderr.splitlines()
    assert lines[-1] == "RuntimeError: deep"
    assert any("plotvane.py\", line 2, in load" in line for line in lines), res.stderr
    assert "initialization failed" not in res.stderr and "direct cause" not in res.stderr


def test_setup_error_keeps_its_cause(tmp_path):
    (tmp_path / "plotvane.py").write_text("raise RuntimeError('deep') from KeyError('k')\n")
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                                           str(tmp_path)]))
    probe = textwrap.dedent("""\
        for attempt in range(2):
            try:
                import vornik.jobrig.plugins.testbed
            except Exception as e:
                print(type(e).__name__, e, repr(e.__cause__), e.__suppress_context__)
        """)
    res = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, env=environ,
                         capture_output=True, text=True, timeout=60)
    assert res.stdout.splitlines() == ["RuntimeError deep KeyError('k') True"] * 2, res.stderr


def test_no_module_keeps_the_wrapping_initialiser():
    # The wrapping form leaves its message in every module built with it.
    built = []
    for folder, _, names in os.walk(os.path.join(ROOT, "python", "vornik")):
        built += [os.path.join(folder, n) for n in names if n.endswith(".so")]
    assert len(built) > 50
    for path in built:
        with open(path, "rb") as fh:
            assert b"initialization failed" not in fh.read(), path
