"""The framework configuration."""
import os
import subprocess
import sys

import pytest

from vornik.configuration import Configuration, configuration


def test_dotted_get_set_and_load(tmp_path):
    c = Configuration()
    assert c.get("report.xml", True) is True and c.get("report.xml") is None
    c.set("report.xml", False)
    assert c.get("report.xml", True) is False and c["report"] == {"xml": False}
    f = tmp_path / "c.yaml"
    f.write_text("report:\n  sections: testcase\nemail:\n  subject: hi\n")
    c.load(str(f))
    assert c.get("report.xml") is False and c.get("report.sections") == "testcase"
    assert c.get("email", {}).get("subject") == "hi" and c.files == [str(f)]
    c.reset()
    assert c.get("email") is None


@pytest.mark.parametrize("text, match", [("a: [1\n", "expected"), ("- 1\n", "does not hold a mapping")])
def test_bad_file_names_the_file(tmp_path, text, match):
    f = tmp_path / "bad.yaml"
    f.write_text(text)
    with pytest.raises(ValueError, match=match) as e:
        Configuration().load(str(f))
    assert str(f) in str(e.value)


def test_loaded_from_the_environment(tmp_path):
    f = tmp_path / "v.yaml"
    f.write_text("reporter:\n  plugin:\n    passx_on_fail: true\n")
    env = dict(os.environ, VORNIK_CONFIGURATION=str(f))
    out = subprocess.run([sys.executable, "-c",
                          "from vornik.configuration import configuration as c;"
                          "print(c.get('reporter.plugin.passx_on_fail'))"],
                         env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
    assert isinstance(configuration, Configuration)


DEFAULT_HIDE = "(?i).*(PASSWORD|PASSWD|TOKEN|SECRET|KEY|CREDENTIAL|AUTH)"


@pytest.mark.parametrize("text, pattern", [
    (None, DEFAULT_HIDE),                                        # no file: the built-in pattern
    ("secrets:\n  string:\n    key: k1\n", DEFAULT_HIDE),        # merged key by key
    ("secrets:\n  env:\n    hide_pattern: X_\n", "X_"),         # the user's replaces it
    ("secrets:\n  env:\n    hide_pattern: ''\n", ""),           # empty: every value shown
])
def test_default_hide_pattern_under_the_users_file(tmp_path, text, pattern):
    env = dict(os.environ)
    env.pop("VORNIK_CONFIGURATION", None)
    if text is not None:
        f = tmp_path / "v.yaml"
        f.write_text(text)
        env["VORNIK_CONFIGURATION"] = str(f)
    out = subprocess.run([sys.executable, "-c",
                          "from vornik.configuration import configuration as c;"
                          "print(repr(c.get('secrets.env.hide_pattern')))"],
                         env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == repr(pattern)
