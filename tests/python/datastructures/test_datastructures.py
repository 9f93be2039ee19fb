"""Mappings, the class factory and logic strings."""
import pickle

import pytest

from vornik.datastructures import AttrDict, MetaClassFactory, NestedAttrDict, OrderableDict
from vornik.datastructures.logic import logic_str


def test_orderable_dict_insert():
    d = OrderableDict()
    d["Jobrig Report"] = "body"
    d.insert("B", "b", 0)
    d.insert("A", "a", 0)
    d.insert("Z", "z", 99)
    assert list(d) == ["A", "B", "Jobrig Report", "Z"]
    d.insert("Z", "z2", 1)  # an existing key moves
    assert list(d.items())[1] == ("Z", "z2") and len(d) == 4
    c = d.copy()
    assert isinstance(c, OrderableDict) and c == d and c is not d


def test_attr_dicts():
    a = AttrDict(x=1)
    a.y = 2
    assert a == {"x": 1, "y": 2} and a.x == 1
    with pytest.raises(AttributeError):
        a.nope
    n = NestedAttrDict({"a": {"b": {"c": 3}}})
    assert n.a.b.c == 3 and isinstance(n.a, NestedAttrDict)
    n.d = {"e": 1}
    assert n.d.e == 1


def test_metaclass_factory_makes_classes():
    class K(metaclass=MetaClassFactory):
        pass
    assert isinstance(K, type) and type(K) is MetaClassFactory


@pytest.mark.parametrize("text, yes, no", [
    ("Or('Task-[12]')", ["Task-1", "Task-2"], ["Task-3", "Task-10"]),
    ("And('Task-.*', Not('Task-3'))", ["Task-1", "Task-33"], ["Task-3", "other"]),
    ("Not(Or(\"a\", 'b'))", ["c"], ["a", "b"]),
    ("Task-7", ["Task-7"], ["Task-70"]),
])
def test_logic_strings(text, yes, no):
    pred = logic_str(text)
    assert all(pred(v) for v in yes) and not any(pred(v) for v in no)
    assert pickle.loads(pickle.dumps(pred)) == pred


def test_logic_text_form_and_errors():
    assert str(logic_str('Or( "Task-[12]" ,"x")')) == "Or('Task-[12]', 'x')"
    for bad in ["Or('a'", "Xor('a')", "Not('a', 'b')", "Or()", "", "Or('[')"]:
        with pytest.raises(Exception):
            logic_str(bad)
