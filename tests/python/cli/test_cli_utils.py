"""Mappings from the command line."""
import base64
import json

import pytest

from vornik.cli.utils import load_dict_from_cli


def test_every_form_merges_into_one_mapping(tmp_path):
    f = tmp_path / "m.yaml"
    f.write_text("from_file: {deep: 1}\n")
    b64 = base64.b64encode(json.dumps({"b64": True}).encode()).decode()
    got = load_dict_from_cli(['{"js": 1, "from_file": {"other": 2}}', b64, str(f), "k=v=w"])
    assert got == {"js": 1, "from_file": {"other": 2, "deep": 1}, "b64": True, "k": "v=w"}
    assert load_dict_from_cli("a=1") == {"a": "1"} and load_dict_from_cli(None) == {}


@pytest.mark.parametrize("bad", ["{not json", "plainword", "[1, 2]"])
def test_bad_text_is_named(bad):
    with pytest.raises(ValueError) as e:
        load_dict_from_cli([bad])
    assert repr(bad) in str(e.value) or bad in str(e.value)


@pytest.mark.parametrize("text,value", [
    ("n=3", 3), ("w=0.5", 0.5), ("on=true", True), ("s=a,b", "a,b"), ("l=[1, 2]", "[1, 2]"),
    ("e=", ""), ("bad=[x", "[x")])
def test_process_values_reads_scalars(text, value):
    got = load_dict_from_cli([text], process_values=True)
    assert got == {text.split("=")[0]: value} and type(got[text.split("=")[0]]) is type(value)
    assert load_dict_from_cli([text]) == {text.split("=")[0]: text.split("=", 1)[1]}
