"""The manifest tool's argument handling."""
import shlex

import pytest

from vornik.manifest.manifest import (combine_cli_args_and_script_arguments,
                                      generate_argument_string, normalize_arguments,
                                      parse_cli_args)


@pytest.mark.parametrize("arguments, expected", [
    (None, ({}, [])),
    ({}, ({}, [])),
    ({"--suite-name": "s", "-loglevel": "DEBUG", "flag": True},
     ({"suite-name": "s", "loglevel": "DEBUG", "flag": True}, [])),
    ([{"a": 1}, "word one", {"b": 2, "a": 3}, "-w"], ({"a": 3, "b": 2}, ["word one", "-w"])),
])
def test_normalize_arguments(arguments, expected):
    assert normalize_arguments(arguments) == expected


@pytest.mark.parametrize("arguments, match", [
    (5, "must be a mapping or a list, not int"),
    ([3], "entry 3 is neither a mapping nor a word"),
    ({1: "x"}, "argument name 1 is not text"),
    ({"--": "x"}, "names nothing"),
])
def test_normalize_arguments_rejects(arguments, match):
    with pytest.raises((TypeError, ValueError), match=match):
        normalize_arguments(arguments)


def test_parse_cli_args():
    words = ["--a", "1", "-b", "--c=x=y", "--d", "two words", "--a", "last", "--flag"]
    assert parse_cli_args(words) == {"a": "last", "b": True, "c": "x=y", "d": "two words",
                                     "flag": True}
    assert parse_cli_args([]) == {}
    with pytest.raises(ValueError, match="unexpected command-line word 'stray'"):
        parse_cli_args(["--a", "1", "stray"])


def test_command_line_wins_and_text_is_shell_words():
    combined = combine_cli_args_and_script_arguments({"a": "cli", "n": "2"},
                                                     {"a": "manifest", "keep": "k"})
    assert combined == {"a": "cli", "keep": "k", "n": "2"}
    args = {"name": "it's $(x)", "on": True, "off": False, "none": None, "num": 3,
            "many": ["x", "y z"]}
    text = generate_argument_string(args, legacy_cli=False)
    assert shlex.split(text) == ["--name", "it's $(x)", "--on", "--num", "3", "--many", "x", "y z"]
    assert generate_argument_string({}) == ""


ARGS = {"dossier_dir": "d", "suite-name": "s", "no-archive": True}
LEGACY = ["-dossier_dir", "d", "-suite_name", "s", "-no_archive"]
CURRENT = ["--dossier-dir", "d", "--suite-name", "s", "--no-archive"]


@pytest.mark.parametrize("legacy_cli, environ, config, expected", [
    (None, None, None, LEGACY),              # the job command's default form
    (None, "0", None, CURRENT),
    (None, " Off ", None, CURRENT),
    (None, "", None, CURRENT),
    (None, None, False, CURRENT),
    (None, None, "no", CURRENT),
    (None, "1", False, LEGACY),              # the environment wins over the configuration
    (True, "0", None, LEGACY),               # a given setting wins over this process's
    (False, None, None, CURRENT),
    ("0", None, None, CURRENT),
    ("false", None, None, CURRENT),
    ("None", "0", None, LEGACY),             # any other text keeps the legacy form
    ("yes", None, False, LEGACY),
    (0, None, None, CURRENT),
])
def test_the_words_have_the_form_the_job_command_accepts(monkeypatch, legacy_cli, environ,
                                                        config, expected):
    from vornik.configuration import configuration
    monkeypatch.delenv("VORNIK_LEGACY_CLI", raising=False)
    if environ is not None:
        monkeypatch.setenv("VORNIK_LEGACY_CLI", environ)
    monkeypatch.delitem(configuration, "cli", raising=False)
    if config is not None:
        monkeypatch.setitem(configuration, "cli", {"legacy": config})
    words = (generate_argument_string(ARGS) if legacy_cli is None else
             generate_argument_string(ARGS, legacy_cli=legacy_cli))
    assert shlex.split(words) == expected
