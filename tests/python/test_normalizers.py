"""The list normalisers of policy records: a sequence of str in, the notation's reading out."""

import pytest

SOURCES = [
    ([], []),
    (["orders"], ["orders"]),
    (["orders o", "required customers AS c"], ["orders", "customers"]),
    (["required  Customers AS C"], ["Customers"]),
    (["a, b"], ["a", "b"]),  # the entries are joined and split again
    (["orders,"], ["orders"]),
    (["orders", ""], ["orders"]),  # the empty piece after the last comma is dropped
    (["orders AS"], ["orders"]),
    (["none"], []),
    (["NONE"], []),
    (["none", "x"], ["none", "x"]),  # "none" empties the list only as the whole text
    (["main.orders", "ORDERS"], ["main.orders", "ORDERS"]),
]

SOURCE_ALIASES = [
    ([], {}),
    (["orders"], {}),
    (["orders AS O"], {"o": "orders"}),
    (["orders o", "required customers AS c"], {"o": "orders", "c": "customers"}),
    (["Customers AS C"], {"c": "Customers"}),
    (["orders AS"], {"as": "orders"}),
    (["a x", "b X"], {"x": "b"}),  # a reused alias keeps the last table
]

SOURCE_ERRORS = [
    (["orders", "ORDERS"], "invalid policy syntax: duplicate source table 'ORDERS' in sources list"),
    (["orders,,items"], "invalid policy syntax: source entry must be non-empty"),
    (["", "orders"], "invalid policy syntax: source entry must be non-empty"),
    (["required"], "invalid policy syntax: source entry must be non-empty"),
    (["a b c"], "invalid policy syntax: invalid source entry: a b c"),
    (["a AS b c"], "invalid policy syntax: invalid source entry: a AS b c"),
]


@pytest.mark.parametrize("entries,expected", SOURCES)
def test_sources(q, entries, expected):
    assert q.normalize_policy_sources_py(entries) == expected


@pytest.mark.parametrize("entries,expected", SOURCE_ALIASES)
def test_source_aliases(q, entries, expected):
    result = q.normalize_policy_source_aliases_py(entries)
    assert type(result) is dict
    assert result == expected


@pytest.mark.parametrize("function", ["normalize_policy_sources_py", "normalize_policy_source_aliases_py"])
@pytest.mark.parametrize("entries,message", SOURCE_ERRORS)
def test_source_errors_are_value_errors(q, function, entries, message):
    with pytest.raises(ValueError) as info:
        getattr(q, function)(entries)
    assert type(info.value) is ValueError
    assert str(info.value) == message


SEQUENCE_FUNCTIONS = [
    ("normalize_policy_sources_py", "sources"),
    ("normalize_policy_source_aliases_py", "sources"),
]


class Entries:
    """A sequence that is neither list nor tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Exploding(Entries):
    def __getitem__(self, i):
        raise RuntimeError("no items today")


@pytest.mark.parametrize("function,parameter", SEQUENCE_FUNCTIONS)
def test_any_sequence_of_str_is_accepted(q, function, parameter):
    f = getattr(q, function)
    as_list = f(["orders o"])
    assert f(("orders o",)) == as_list
    assert f(Entries("orders o")) == as_list
    assert f(**{parameter: ["orders o"]}) == as_list


@pytest.mark.parametrize("function,parameter", SEQUENCE_FUNCTIONS)
def test_plain_str_is_refused(q, function, parameter):
    with pytest.raises(TypeError) as info:
        getattr(q, function)("orders")
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{parameter}': a str cannot be converted into a list of str"


@pytest.mark.parametrize("function,parameter", SEQUENCE_FUNCTIONS)
@pytest.mark.parametrize(
    "value,reason",
    [
        (None, "'NoneType' object cannot be converted to a sequence of str"),
        (5, "'int' object cannot be converted to a sequence of str"),
        ({"orders": 1}, "'dict' object cannot be converted to a sequence of str"),
        ((x for x in ["orders"]), "'generator' object cannot be converted to a sequence of str"),
        (["orders", 1], "item 1: 'int' object cannot be converted to 'str'"),
        ([b"orders"], "item 0: 'bytes' object cannot be converted to 'str'"),
    ],
)
def test_wrong_types_name_the_argument(q, function, parameter, value, reason):
    with pytest.raises(TypeError) as info:
        getattr(q, function)(value)
    assert str(info.value) == f"argument '{parameter}': {reason}"


@pytest.mark.parametrize("function,parameter", SEQUENCE_FUNCTIONS)
def test_errors_of_the_sequence_itself_pass_through(q, function, parameter):
    with pytest.raises(RuntimeError, match="^no items today$"):
        getattr(q, function)(Exploding("orders"))


def test_results_are_new_objects(q):
    entries = ["orders o"]
    first = q.normalize_policy_sources_py(entries)
    first.append("changed")
    assert q.normalize_policy_sources_py(entries) == ["orders"]
    assert entries == ["orders o"]
