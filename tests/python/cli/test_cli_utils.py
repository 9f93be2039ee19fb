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
