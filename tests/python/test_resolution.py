"""resolution_to_python_py: a resolution in JSON form or in the notation, back as its label."""

import pytest

LABELS = [
    # notation text
    ("kill", "KILL"),
    ("  Kill\t", "KILL"),
    ("REMOVE", "REMOVE"),
    ("ui", "UI"),
    ("UDF my_fn", "UDF my_fn"),
    ("udf   my_fn ", "UDF my_fn"),
    ("udf F", "UDF F"),
    ("RELATION UDF check_batch", "RELATION UDF check_batch"),
    ("relation udf check_batch", "RELATION UDF check_batch"),
    # JSON form, tried first
    ('"Remove"', "REMOVE"),
    (' "Kill" ', "KILL"),
    ('"Ui"', "UI"),
    ('{"Udf": "f"}', "UDF f"),
    ('{"Udf": " spaced "}', "UDF  spaced "),
    ('{"RelationUdf": "f"}', "RELATION UDF f"),
    ('{"Remove": null}', "REMOVE"),
]


@pytest.mark.parametrize("value,label", LABELS)
def test_label(q, value, label):
    assert q.resolution_to_python_py(value) == label


def test_keyword_argument(q):
    assert q.resolution_to_python_py(value="kill") == "KILL"


INVALID = [
    ("bogus", "invalid resolution: bogus"),
    ("REMOVE ALL", "invalid resolution: REMOVE ALL"),
    ("Udf my_fn", "invalid resolution: Udf my_fn"),
    ("UDF", "invalid resolution: UDF"),
    ("UDF\tf", "invalid resolution: UDF\tf"),
    ("Relation Udf x", "invalid resolution: Relation Udf x"),
    ("RELATION  UDF x", "invalid resolution: RELATION  UDF x"),
    # Not the JSON form (variant names are case-sensitive), and no notation either.
    ('"kill"', 'invalid resolution: "kill"'),
    ('{"Udf": 1}', 'invalid resolution: {"Udf": 1}'),
    ("", "invalid resolution: "),
    ("   ", "invalid resolution: "),
]


@pytest.mark.parametrize("value,message", INVALID)
def test_invalid_resolution_is_a_value_error(q, value, message):
    with pytest.raises(ValueError) as info:
        q.resolution_to_python_py(value)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_wrong_argument_type(q):
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        q.resolution_to_python_py(1)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        q.resolution_to_python_py(None)


def test_argument_binding_errors(q):
    with pytest.raises(TypeError):
        q.resolution_to_python_py()
    with pytest.raises(TypeError):
        q.resolution_to_python_py("kill", "kill")
    with pytest.raises(TypeError):
        q.resolution_to_python_py("kill", value="kill")
    with pytest.raises(TypeError):
        q.resolution_to_python_py(text="kill")


def test_str_subclass_is_accepted(q):
    class Text(str):
        pass

    assert q.resolution_to_python_py(Text("remove")) == "REMOVE"


def test_nul_character_survives_in_the_message(q):
    with pytest.raises(ValueError) as info:
        q.resolution_to_python_py("bad\x00text")
    assert str(info.value) == "invalid resolution: bad\x00text"
