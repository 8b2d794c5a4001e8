"""Policy records in JSON, as register_policy_specs reads them, through the binding layer."""

import json

import pytest

MINIMAL = {"sources": ["orders"], "constraint": "count(*) > 5", "on_fail": "REMOVE"}


def read(probe, records):
    text = records if isinstance(records, str) else json.dumps(records)
    return [json.loads(document)["Zvk"] for document in probe.read_policy_records(text)]


def test_minimal_record_takes_defaults(probe):
    assert read(probe, [MINIMAL]) == [
        {
            "sources": ["orders"],
            "required_sources": [],
            "dimension_tables": [],
            "dimension_aliases": {},
            "dimension_queries": {},
            "sink": None,
            "sink_alias": None,
            "source_aliases": {},
            "constraint": "count(*) > 5",
            "on_fail": "Remove",
            "description": None,
        }
    ]


def test_every_field_is_copied_as_written(probe):
    record = {
        "sources": [" Orders ", "c"],
        "required_sources": ["c"],
        "dimensions": ["dim", "dim"],
        "dimension_aliases": {"D": "dim"},
        "dimension_queries": {"q": "(SELECT 1)"},
        "sink": "Results",
        "sink_alias": "R",
        "source_aliases": {"O": " Orders "},
        "constraint": "  COUNT(DISTINCT orders.id) > 5 ",
        "on_fail": " udf  Fix ",
        "description": "why",
    }
    (policy,) = read(probe, [record])
    assert policy["dimension_tables"] == ["dim", "dim"]
    assert policy["on_fail"] == {"Udf": "Fix"}
    for key in ("sources", "required_sources", "dimension_aliases", "dimension_queries", "sink",
                "sink_alias", "source_aliases", "constraint", "description"):
        assert policy[key] == record[key]


ACCEPTED = [
    ("[]", 0),
    (" \n [ ] \n", 0),
    ([MINIMAL, {**MINIMAL, "on_fail": "kill"}], 2),
    ([{**MINIMAL, "id": 7, "name": {"nested": [1, None]}}], 1),
    ([{**MINIMAL, "sink": None, "sink_alias": None, "description": None}], 1),
    ([[["s"], [], [], {}, {}, None, None, {}, "c", "UI", None]], 1),
]


@pytest.mark.parametrize("records,count", ACCEPTED)
def test_accepted(probe, records, count):
    assert len(read(probe, records)) == count


def without(*keys):
    return {k: v for k, v in MINIMAL.items() if k not in keys}


REJECTED = [
    ([without("sources")], "missing field `sources`"),
    ([without("constraint", "on_fail")], "missing field `constraint`"),
    ([without("on_fail")], "missing field `on_fail`"),
    ([{**without("sources"), "Sources": ["orders"]}], "missing field `sources`"),
    ('[{"sources": [], "sources": [], "constraint": "c", "on_fail": "KILL"}]', "duplicate field `sources`"),
    ([{**MINIMAL, "sources": None}], "invalid type: null, expected a sequence"),
    ([{**MINIMAL, "sink": 3}], "invalid type: integer `3`, expected a string"),
    ([[["orders"], [], []]], "invalid length 5, expected struct PolicySpec with 11 elements"),
    ([[]], "invalid length 0, expected struct PolicySpec with 11 elements"),
    ([1], "invalid type: integer `1`, expected struct PolicySpec"),
    (json.dumps(MINIMAL), "invalid type: map, expected a sequence"),
]


@pytest.mark.parametrize("records,message", REJECTED)
def test_rejected_with_the_readers_text(probe, records, message):
    with pytest.raises(ValueError) as info:
        read(probe, records)
    assert type(info.value) is ValueError
    text = str(info.value)
    assert text.startswith(message + " at line 1 column "), text


def test_error_position_names_line_and_column(probe):
    text = '[\n  {"sources": ["a"], "constraint": "c", "on_fail": "KILL"} x'
    with pytest.raises(ValueError) as info:
        probe.read_policy_records(text)
    assert str(info.value).endswith(" at line 2 column 60"), str(info.value)


@pytest.mark.parametrize("text", ["", "not json", "[", '[{"sources": ["a"],}]', "[] []"])
def test_malformed_json(probe, text):
    with pytest.raises(ValueError, match=r" at line \d+ column \d+$"):
        probe.read_policy_records(text)


def test_bad_on_fail_fails_the_whole_list(probe):
    records = [MINIMAL, {**MINIMAL, "on_fail": "explode"}]
    with pytest.raises(ValueError) as info:
        read(probe, records)
    assert str(info.value) == "invalid resolution: explode"
