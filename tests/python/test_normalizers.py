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


DIMENSION_RESULTS = [
    # entries, tables, aliases, queries
    ([], [], {}, {}),
    (["none"], [], {}, {}),
    (["dim_date d", "regions"], ["dim_date", "regions"], {"d": "dim_date"}, {}),
    (["dim_date AS D"], ["dim_date"], {"d": "dim_date"}, {}),
    (
        ["(SELECT id, region FROM regions) R", "dim_date d"],
        ["dim_date"],
        {"r": "R", "d": "dim_date"},
        {"r": "(SELECT id, region FROM regions)"},
    ),
    (["(SELECT 1) AS q extra"], [], {"q": "q"}, {"q": "(SELECT 1)"}),
    (["a x", "b X"], ["a", "b"], {"x": "b"}, {}),
]


@pytest.mark.parametrize("entries,tables,aliases,queries", DIMENSION_RESULTS)
def test_dimensions(q, entries, tables, aliases, queries):
    assert q.normalize_policy_dimensions_py(entries) == tables
    assert q.normalize_policy_dimension_aliases_py(entries) == aliases
    assert q.normalize_policy_dimension_queries_py(entries) == queries


DIMENSION_ERRORS = [
    (["a", "", "b"], "invalid policy syntax: invalid dimension list: a, , b"),
    (["(SELECT 1"], "invalid policy syntax: unbalanced parentheses in dimension entry: (SELECT 1"),
    (["(SELECT 1) q extra"], "invalid policy syntax: invalid dimension alias: q extra"),
    (["(SELECT 1)"], "invalid policy syntax: dimension subquery requires an alias"),
    (["(SELECT 1) AS"], "invalid policy syntax: dimension subquery requires an alias"),
]


@pytest.mark.parametrize(
    "function",
    ["normalize_policy_dimensions_py", "normalize_policy_dimension_aliases_py",
     "normalize_policy_dimension_queries_py"],
)
@pytest.mark.parametrize("entries,message", DIMENSION_ERRORS)
def test_dimension_errors_are_value_errors(q, function, entries, message):
    with pytest.raises(ValueError) as info:
        getattr(q, function)(entries)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_dimension_subquery_must_be_sql(q):
    with pytest.raises(ValueError) as info:
        q.normalize_policy_dimension_queries_py(["(SELECT FROM WHERE) w"])
    assert str(info.value).startswith(
        "invalid policy syntax: invalid dimension query SQL expression '(SELECT FROM WHERE)': "
    )


def test_repeated_dimension_table_is_refused_only_by_the_table_list(q):
    entries = ["dim", "DIM d"]
    with pytest.raises(ValueError) as info:
        q.normalize_policy_dimensions_py(entries)
    assert str(info.value) == "invalid policy syntax: Duplicate dimension table 'DIM' in dimensions list"
    assert q.normalize_policy_dimension_aliases_py(entries) == {"d": "DIM"}


SEQUENCE_FUNCTIONS = [
    ("normalize_policy_sources_py", "sources"),
    ("normalize_policy_source_aliases_py", "sources"),
    ("normalize_policy_dimensions_py", "dimensions"),
    ("normalize_policy_dimension_aliases_py", "dimensions"),
    ("normalize_policy_dimension_queries_py", "dimensions"),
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
