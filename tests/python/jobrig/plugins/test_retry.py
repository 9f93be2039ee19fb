"""The retry plugin: the --retry words turned into the harness's checked retry settings."""
import argparse
import base64
import json
import logging
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins import retry
from vornik.jobrig.plugins.retry import RetryPlugin, format_value

LOGGER = "vornik.jobrig.plugins.retry"
DEFAULTS = {"retries": 3, "retry_wait": 10, "sections": None,
            "section_results": ["failed", "errored"]}


@pytest.fixture
def make(synchro):
    def factory(*words, legacy=True):
        parser = argparse.ArgumentParser()
        assert RetryPlugin.configure_parser(parser, legacy) is None
        rt = SimpleNamespace(plugins=[], synchro=synchro, args=parser.parse_args(list(words)))
        return RetryPlugin(rt)
    return factory


@pytest.mark.parametrize("value,expected", [
    ("a,b,", ["a", "b", ""]), (" 1, 2", [" 1", " 2"]), ("12", 12), ("٣", 3), ("-1", ["-1"]),
    ("1.5", ["1.5"]), ("", [""]), ("failed", ["failed"])])
def test_format_value(value, expected):
    got = format_value(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value", ["½", "²"])
def test_format_value_numeric_that_int_cannot_read(value):
    with pytest.raises(ValueError):
        format_value(value)


def test_option_forms_and_help():
    for legacy, word in ((True, "-retry"), (False, "--retry")):
        parser = argparse.ArgumentParser()
        RetryPlugin.configure_parser(parser, legacy_cli=legacy)
        assert parser.parse_args([]).retry is None
        assert parser.parse_args([word]).retry == []
        assert parser.parse_args([word, "a=1", "b"]).retry == ["a=1", "b"]
    group = [g for g in parser._action_groups if g.title == "Retry"][0]
    action = group._group_actions[0]
    assert action.metavar == "YAML, JSON, Key/value Pairs, Base64 encoded JSON"
    assert action.help.split("\n" + " " * 33) == [
        "Enable section retry, optionally specify retry options",
        "using either a YAML file, JSON formatted data,", "Key/Value Pairs or Base64 encoded JSON.",
        "Options: retries (default: 3), retry_wait (default: 10),", "sections, section_results."]


def test_absent_option_makes_no_loader(make, monkeypatch):
    monkeypatch.setattr(retry, "DatafileLoader", None)  # calling it would fail
    plugin = make()
    plugin.pre_job(None)
    assert not hasattr(plugin.runtime, "retry_data")


B64 = base64.b64encode(json.dumps({"retries": 2}).encode()).decode()


@pytest.mark.parametrize("words,settings", [
    ([], {}),
    (["retries=2", "retry_wait=5"], {"retries": 2, "retry_wait": 5}),
    (["sections=common_setup,test_one"], {"sections": ["common_setup", "test_one"]}),
    (["section_results=failed"], {"section_results": ["failed"]}),
    (["retries=2", "retries=4"], {"retries": 4}),
    (['{"retries": 2}'], {"retries": 2}),
    ([B64], {"retries": 2}),
], ids=["no-words", "key-values", "list", "one-element", "last-wins", "json",
        "base64"])
def test_settings(make, words, settings):
    plugin = make("-retry", *words)
    plugin.pre_job(None)
    assert plugin.runtime.retry_data == dict(DEFAULTS, **settings)


def test_yaml_file_word_is_read_and_taken_out(make, tmp_path, monkeypatch, caplog):
    (tmp_path / "retry.yaml").write_text("retries: 5\nsection_results: [failed]\n")
    (tmp_path / "second.yaml").write_text("retries: 9\n")
    monkeypatch.chdir(tmp_path)
    plugin = make("-retry", "retries=2", "retry.yaml", "second.yaml")
    words = plugin.runtime.args.retry
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.pre_job(None)
    assert plugin.runtime.retry_data == dict(DEFAULTS, retries=5, section_results=["failed"])
    assert plugin.runtime.args.retry is words and words == ["retries=2", "second.yaml"]
    assert caplog.messages == [
        "Invalid cli args to parse: not enough values to unpack (expected 2, got 1)"]


def test_yml_word_without_a_dot_counts_as_a_file(make, caplog):
    plugin = make("-retry", "noyml")
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.pre_job(None)
    assert plugin.runtime.args.retry == []
    assert not hasattr(plugin.runtime, "retry_data")
    assert caplog.messages[1].startswith("Invalid retry cli argument: ")


@pytest.mark.parametrize("word,first", [
    ("a=b=c", "Invalid cli args to parse: too many values to unpack (expected 2)"),
    ("retries=1,2", "Invalid cli args to parse: 'retries' must be an integer, got ['1', '2']"),
])
def test_both_readings_rejected(make, caplog, word, first):
    plugin = make("-retry", word)
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.pre_job(None)
    assert not hasattr(plugin.runtime, "retry_data")
    assert caplog.messages[0] == first
    assert caplog.messages[1].startswith("Invalid retry cli argument: ")
    assert len(caplog.messages) == 2


def test_base64_word_with_two_padding_marks_goes_to_the_cli_reader(make, caplog):
    word = base64.b64encode(json.dumps({"retries": 7}, separators=(",", ":")).encode()).decode()
    assert word.endswith("==")
    plugin = make("-retry", word)
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.pre_job(None)
    assert plugin.runtime.retry_data == dict(DEFAULTS, retries=7)
    assert caplog.messages == [
        "Invalid cli args to parse: too many values to unpack (expected 2)"]


def test_rejected_key_value_mapping_leaves_settings_untouched(make, caplog):
    plugin = make("-retry", "nosuch=1")
    plugin.runtime.retry_data = "before"
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.pre_job(None)
    assert plugin.runtime.retry_data == "before"
    assert "unknown key 'nosuch'" in caplog.messages[0]


def test_cli_reader_gets_the_words_with_process_values(make, monkeypatch):
    seen = []
    monkeypatch.setattr(retry, "load_dict_from_cli",
                        lambda words, process_values: seen.append((list(words), process_values))
                        or {"retries": 1})
    plugin = make("-retry", "x")
    plugin.pre_job(None)
    assert seen == [(["x"], True)] and plugin.runtime.retry_data["retries"] == 1


def test_a_bad_empty_mapping_fails_the_stage(make, monkeypatch):
    class Strict:
        def __init__(self, schema):
            pass

        def load(self, data):
            raise ValueError("no defaults here")

    monkeypatch.setattr(retry, "DatafileLoader", Strict)
    plugin = make("-retry")
    with pytest.raises(ValueError, match="no defaults here"):
        plugin.pre_job(None)
