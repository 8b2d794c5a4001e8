"""parse_policy_to_json: a policy in the notation, back as the pretty JSON of its record."""

import json

import pytest

FULL_POLICY = (
    "SOURCES orders o, required customers AS c\n"
    "SINK results r\n"
    "DIMENSIONS (SELECT id, region FROM regions) R, dim_date d\n"
    "CONSTRAINT count(DISTINCT o.customer_id) >= 3\n"
    "ON FAIL REMOVE\n"
    "DESCRIPTION at least three customers behind every row"
)

FULL_POLICY_JSON = """{
  "Zvk": {
    "sources": [
      "orders",
      "customers"
    ],
    "required_sources": [
      "customers"
    ],
    "dimension_tables": [
      "dim_date"
    ],
    "dimension_aliases": {
      "r": "R",
      "d": "dim_date"
    },
    "dimension_queries": {
      "r": "(SELECT id, region FROM regions)"
    },
    "sink": "results",
    "sink_alias": "r",
    "source_aliases": {
      "o": "orders",
      "c": "customers"
    },
    "constraint": "count(DISTINCT o.customer_id) >= 3",
    "on_fail": "Remove",
    "description": "at least three customers behind every row"
  }
}"""


def parse(q, text):
    return json.loads(q.parse_policy_to_json(text))["Zvk"]


def test_full_policy_in_the_pretty_layout(q):
    assert q.parse_policy_to_json(FULL_POLICY) == FULL_POLICY_JSON


def test_minimal_policy(q):
    assert q.parse_policy_to_json(policy_text="CONSTRAINT count(*) > 10 ON FAIL KILL") == """{
  "Zvk": {
    "sources": [],
    "required_sources": [],
    "dimension_tables": [],
    "dimension_aliases": {},
    "dimension_queries": {},
    "sink": null,
    "sink_alias": null,
    "source_aliases": {},
    "constraint": "count(*) > 10",
    "on_fail": "Kill",
    "description": null
  }
}"""


FIELDS = [
    ("SOURCES none SINK none DIMENSIONS NONE CONSTRAINT t.a > 1 ON FAIL REMOVE",
     {"sources": [], "sink": None, "dimension_tables": []}),
    ("SINK None AS n CONSTRAINT t.a > 1 ON FAIL REMOVE", {"sink": "None", "sink_alias": "n"}),
    ("SINK results AS R CONSTRAINT t.a > 1 ON FAIL REMOVE", {"sink": "results", "sink_alias": "R"}),
    ("SOURCES orders, CONSTRAINT t.a > 1 ON FAIL REMOVE", {"sources": ["orders"]}),
    ("DIMENSIONS dim, dim CONSTRAINT t.a > 1 ON FAIL REMOVE", {"dimension_tables": ["dim", "dim"]}),
    ("DIMENSIONS (SELECT 1) AS q extra CONSTRAINT t.a > 1 ON FAIL REMOVE",
     {"dimension_queries": {"q": "(SELECT 1)"}, "dimension_aliases": {"q": "q"}}),
    ("CONSTRAINT t.a > 1 ON FAIL udf   Fix_Rows", {"on_fail": {"Udf": "Fix_Rows"}}),
    ("CONSTRAINT t.a > 1 ON FAIL RELATION  UDF f", {"on_fail": {"RelationUdf": "f"}}),
    ("constraint t.a > 1 on fail ui", {"constraint": "t.a > 1", "on_fail": "Ui"}),
    ("CONSTRAINT t.a > 1\n\tON   FAIL REMOVE", {"constraint": "t.a > 1", "on_fail": "Remove"}),
    ("CONSTRAINT t.a > 1 ON FAIL REMOVE DESCRIPTION 'small groups'", {"description": "'small groups'"}),
]


@pytest.mark.parametrize("text,expected", FIELDS)
def test_fields(q, text, expected):
    policy = parse(q, text)
    for key, value in expected.items():
        assert policy[key] == value, key


ERRORS = [
    ("", "policy text is empty"),
    ("   \n\t ", "policy text is empty"),
    ("SOURCES a ON FAIL REMOVE", "missing required clause: CONSTRAINT"),
    ("CONSTRAINT(x) > 1 ON FAIL REMOVE", "missing required clause: CONSTRAINT"),
    ("CONSTRAINT x > 1 REMOVE", "missing required clause: ON FAIL"),
    ("CONSTRAINT t.a > 1 ON FAIL REMOVE ALL", "invalid resolution: REMOVE ALL"),
    ("CONSTRAINT c ON FAIL", "invalid policy syntax: unexpected EOI"),
    ("SINK a b c CONSTRAINT t.a > 1 ON FAIL REMOVE", "invalid policy syntax: invalid aliased name: a b c"),
    ("SOURCES orders, ORDERS CONSTRAINT t.a > 1 ON FAIL REMOVE",
     "invalid policy syntax: duplicate source table 'ORDERS' in sources list"),
    ("SOURCES a b c CONSTRAINT t.a > 1 ON FAIL REMOVE", "invalid policy syntax: invalid source entry: a b c"),
    ("DIMENSIONS a, , b CONSTRAINT t.a > 1 ON FAIL REMOVE", "invalid policy syntax: invalid dimension list: a, , b"),
    ("DIMENSIONS (SELECT 1) CONSTRAINT t.a > 1 ON FAIL REMOVE",
     "invalid policy syntax: dimension subquery requires an alias"),
]


@pytest.mark.parametrize("text,message", ERRORS)
def test_notation_errors_are_value_errors(q, text, message):
    with pytest.raises(ValueError) as info:
        q.parse_policy_to_json(text)
    # A ValueError, not QuorvelRewriteError: these are errors of the notation itself.
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_constraint_that_is_no_sql_expression(q):
    with pytest.raises(ValueError) as info:
        q.parse_policy_to_json("CONSTRAINT t.a >>> ( ON FAIL REMOVE")
    assert type(info.value) is ValueError
    assert str(info.value).startswith("invalid policy syntax: invalid constraint SQL expression 't.a >>> (': ")


def test_wrong_argument_type(q):
    with pytest.raises(TypeError) as info:
        q.parse_policy_to_json(b"CONSTRAINT t.a > 1 ON FAIL REMOVE")
    assert str(info.value) == "argument 'policy_text': 'bytes' object cannot be converted to 'str'"
