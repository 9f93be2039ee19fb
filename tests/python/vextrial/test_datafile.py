"""The datafile loader and the retry schema."""
import pytest

from vornik.vextrial.datafile.loader import DatafileLoader
from vornik.vextrial.datafile.schema import retry_datafile_schema

DEFAULTS = {"retries": 3, "retry_wait": 10, "sections": None,
            "section_results": ["failed", "errored"]}


@pytest.mark.parametrize("given, want", [
    ({}, DEFAULTS),
    (None, DEFAULTS),
    ({"retries": 2, "retry_wait": 5}, dict(DEFAULTS, retries=2, retry_wait=5)),
    ({"retry_wait": 0.5}, dict(DEFAULTS, retry_wait=0.5)),
    ({"sections": ["common_setup", "test_one"]}, dict(DEFAULTS, sections=["common_setup", "test_one"])),
    ({"section_results": ["FAILED"]}, dict(DEFAULTS, section_results=["FAILED"])),
])
def test_load_validates_and_fills_defaults(given, want):
    assert DatafileLoader(retry_datafile_schema).load(given) == want


def test_defaults_are_fresh_copies():
    loader = DatafileLoader(retry_datafile_schema)
    loader.load({})["section_results"].append("passed")
    assert loader.load({})["section_results"] == ["failed", "errored"]


@pytest.mark.parametrize("given, error, text", [
    ({"retries": ["1", "2"]}, ValueError, "'retries' must be an integer"),
    ({"retries": True}, ValueError, "'retries' must be an integer"),
    ({"retries": -1}, ValueError, "'retries' must be at least 0"),
    ({"retry_wait": "10"}, ValueError, "'retry_wait' must be a number"),
    ({"sections": "test_one"}, ValueError, "'sections' must be a list"),
    ({"sections": [1]}, ValueError, "'sections' must hold texts only"),
    ({"section_results": ["nope"]}, ValueError, "'section_results' may hold only"),
    ({"eyJyZXRyaWVzIjogMn0": [""]}, ValueError, "unknown key 'eyJyZXRyaWVzIjogMn0'"),
    (["retries"], TypeError, "data must be a mapping"),
])
def test_load_rejects_what_the_schema_does_not_allow(given, error, text):
    with pytest.raises(error, match=text):
        DatafileLoader(retry_datafile_schema).load(given)
