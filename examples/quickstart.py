"""A first look at tessaline from Python.

A policy says which data may flow where and what happens when a result would break it. Here
we write one in the policy notation, look at the record the engine reads from it, check a
constraint on its own, and see how the engine reports a constraint it cannot accept.
"""

import json

from tessaline import _quorvel as quorvel

POLICY = """
SOURCES orders o, required customers AS c
CONSTRAINT count(DISTINCT o.customer_id) >= 3
ON FAIL REMOVE
DESCRIPTION every result row stands for at least three customers
"""


def section(title):
    print()
    print(f"== {title}")


section("1. A policy text becomes a policy record (JSON)")
print(POLICY.strip())
record = quorvel.parse_policy_to_json(POLICY)
print("->")
print(record)
fields = json.loads(record)["Zvk"]
print(f"sources {fields['sources']}, required {fields['required_sources']}, on fail {fields['on_fail']}")

section("2. Checking a constraint on its own")
constraint = "sum(o.amount) < 10000"
quorvel.validate_constraint_expression_py(constraint, "constraint")
print(f"{constraint!r} is a valid constraint")

section("3. Normalising a list of sources as a form would send it")
entries = ["orders o", "required customers AS c", "line_items"]
print(f"{entries} -> tables {quorvel.normalize_policy_sources_py(entries)}")
print(f"{' ' * len(repr(entries))} -> aliases {quorvel.normalize_policy_source_aliases_py(entries)}")

section("4. A constraint the engine refuses")
bad = "count(customer_id) >= 3"
try:
    quorvel.validate_constraint_expression_py(bad, "constraint")
except quorvel.QuorvelRewriteError as error:
    print(f"{bad!r} was refused")
    print(f"  kind:    {error.kind}")
    print(f"  message: {error}")
