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
    text = generate_argument_string(args)
    assert shlex.split(text) == ["--name", "it's $(x)", "--on", "--num", "3", "--many", "x", "y z"]
    assert generate_argument_string({}) == ""
