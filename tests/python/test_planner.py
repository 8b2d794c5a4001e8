"""PyPlanner as Python sees it: its surface, argument conversions, borrow rules, the behaviour of
each method on its edge cases, and the statistics objects it hands out."""

import copy
import inspect
import json
import math
import pathlib
import pickle

import pytest

ORDERS_CATALOG = json.dumps(
    {
        "tables": {
            "orders": {"columns": ["id", "customer_id", "region", "status", "amount"]},
            "customers": {"columns": ["id", "name", "region", "vip"]},
        },
        "unique_columns": [["orders", "id"], ["customers", "id"]],
    }
)
CLOSED_ONLY = {"sources": ["orders"], "constraint": "orders.status = 'closed'", "on_fail": "REMOVE"}
SMALL_AMOUNTS = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "KILL"}
UI_REVIEW = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "UI"}
SELECT_IDS = "SELECT o.id FROM orders AS o"

METHOD_SIGNATURES = {
    "transform_query": "($self, query)",
    "register_policy_specs": "($self, policies_json)",
    "sync_catalog": "($self, catalog_json)",
    "register_aggregate_function_name": "($self, name, schema=None, classification=None)",
    "delete_policy": "($self, sources=None, sink=None, constraint=None, on_fail=None, description=None)",
    "transform_registered": "($self, query, use_partial_push=False, collect_stats=False, dialect=None, "
    "ui_stream_endpoint=None, ui_update_mode=None)",
    "last_rewrite_stats": "($self)",
    "last_ui_followup_sql": "($self)",
    "last_statement_rewrite_summary": "($self)",
    "explain_rewrite_registered": "($self, query)",
    "policies_json": "($self)",
    "has_registered_policies": "($self)",
    "explain_rewrite": "($self, query)",
}


def planner_with(q, *policies, catalog=ORDERS_CATALOG):
    planner = q.PyPlanner()
    if catalog is not None:
        planner.sync_catalog(catalog)
    planner.register_policy_specs(json.dumps(list(policies)))
    return planner


# ---- surface ----


def test_methods_in_table_order_with_exact_signatures(q):
    methods = [name for name in vars(q.PyPlanner) if not name.startswith("__")]
    assert methods == list(METHOD_SIGNATURES)
    for name, signature in METHOD_SIGNATURES.items():
        method = getattr(q.PyPlanner, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None, name
        parameters = list(inspect.signature(getattr(q.PyPlanner(), name)).parameters.values())
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters), name


def test_defaults_are_those_of_the_signature(q):
    parameters = inspect.signature(q.PyPlanner().transform_registered).parameters
    assert [p.default for p in parameters.values()] == [inspect.Parameter.empty, False, False, None, None, None]


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1})])
def test_constructor_takes_no_arguments(q, args, kwargs):
    with pytest.raises(TypeError):
        q.PyPlanner(*args, **kwargs)


def test_instances_take_no_attributes(q):
    with pytest.raises(AttributeError):
        q.PyPlanner().anything = 1


def test_a_wrong_self_is_refused(q):
    with pytest.raises(TypeError):
        q.PyPlanner.transform_query(object(), "SELECT 1")
    with pytest.raises(TypeError):
        q.PyPlanner.policies_json(object())


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, pickle.dumps])
def test_a_planner_cannot_be_copied_without_its_policies(q, copier):
    with pytest.raises(TypeError):
        copier(planner_with(q, CLOSED_ONLY))


# ---- conversions ----


class Exploding:
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise KeyError("own error")


@pytest.mark.parametrize(
    "method,args,kwargs,message",
    [
        ("transform_registered", ("SELECT 1",), {"use_partial_push": 1}, "argument 'use_partial_push': 'int' object cannot be converted to 'bool'"),
        ("transform_registered", ("SELECT 1",), {"collect_stats": None}, "argument 'collect_stats': 'NoneType' object cannot be converted to 'bool'"),
        ("delete_policy", (), {"sources": "orders"}, "argument 'sources': a str cannot be converted into a list of str"),
        ("delete_policy", (), {"sources": ["orders", 3]}, "argument 'sources': item 1: 'int' object cannot be converted to 'str'"),
        ("delete_policy", (), {"sources": 5}, "argument 'sources': 'int' object cannot be converted to a sequence of str"),
        ("transform_query", (b"SELECT 1",), {}, "argument 'query': 'bytes' object cannot be converted to 'str'"),
        ("transform_registered", (1,), {"use_partial_push": 1}, "argument 'query': 'int' object cannot be converted to 'str'"),
        ("register_aggregate_function_name", ("f",), {"schema": 1}, "argument 'schema': 'int' object cannot be converted to 'str'"),
        ("sync_catalog", (None,), {}, "argument 'catalog_json': 'NoneType' object cannot be converted to 'str'"),
    ],
)
def test_conversion_errors_name_the_argument(q, method, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(planner_with(q, CLOSED_ONLY), method)(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("sources", [("orders",), ["orders"]])
def test_sources_take_any_sequence_of_str(q, sources):
    planner = planner_with(q, CLOSED_ONLY)
    assert planner.delete_policy(sources=sources) is True
    assert planner.has_registered_policies() is False


def test_a_custom_sequence_error_passes_through(q):
    planner = planner_with(q, CLOSED_ONLY)
    with pytest.raises(KeyError, match="own error"):
        planner.delete_policy(sources=Exploding())
    assert planner.has_registered_policies()


def test_lone_surrogate_raises_the_encoding_error(q):
    with pytest.raises(UnicodeEncodeError):
        q.PyPlanner().transform_query("SELECT '\ud800'")


# ---- borrow rules ----


class CallingBack:
    """A sources sequence whose item access calls back into the planner."""

    def __init__(self, call, swallow):
        self.call, self.swallow, self.errors = call, swallow, []

    def __len__(self):
        return 1

    def __getitem__(self, index):
        try:
            self.call()
        except RuntimeError as error:
            self.errors.append(str(error))
            if not self.swallow:
                raise
        return "orders"


@pytest.mark.parametrize(
    "inner,text",
    [
        (lambda p: p.has_registered_policies(), "Already mutably borrowed"),
        (lambda p: p.transform_query(SELECT_IDS), "Already mutably borrowed"),
        (lambda p: p.sync_catalog("{}"), "Already borrowed"),
        (lambda p: p.register_policy_specs("[]"), "Already borrowed"),
    ],
)
def test_a_call_back_into_a_changing_planner_is_refused(q, inner, text):
    planner = planner_with(q, CLOSED_ONLY)
    swallowing = CallingBack(lambda: inner(planner), swallow=True)
    assert planner.delete_policy(sources=swallowing) is True  # the outer call completes
    assert swallowing.errors == [text]

    planner = planner_with(q, CLOSED_ONLY)
    propagating = CallingBack(lambda: inner(planner), swallow=False)
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        planner.delete_policy(sources=propagating)
    assert planner.has_registered_policies()  # nothing deleted, and the planner answers


@pytest.mark.parametrize("exclusive", [False, True], ids=["shared", "exclusive"])
def test_an_invariant_failure_under_a_borrow_leaves_the_planner_usable(q, probe, exclusive):
    import tessaline

    planner = planner_with(q, CLOSED_ONLY)
    before = planner.transform_query(SELECT_IDS)
    for _ in range(2):
        with pytest.raises(tessaline.InvariantViolation, match="^scope plan lost its block$"):
            probe.fail_invariant_under_borrow(planner, exclusive, "scope plan lost its block")
    # The borrow went back with the failure: both kinds of call are served again.
    assert planner.transform_query(SELECT_IDS) == before
    planner.register_policy_specs(json.dumps([SMALL_AMOUNTS]))
    assert json.loads(planner.policies_json())[1]["Zvk"]["constraint"] == "orders.amount < 1000"
    assert planner.delete_policy(constraint="orders.amount < 1000") is True
    assert planner.transform_query(SELECT_IDS) == before


def test_the_probe_takes_the_borrow_a_method_would_refuse(q, probe):
    # The probe's borrow is the planner's own: inside a call that holds it exclusively, the probe
    # is refused like any method, so the test above watches the real flag.
    planner = planner_with(q, CLOSED_ONLY)
    seen = CallingBack(lambda: probe.fail_invariant_under_borrow(planner, False, "unreached"), swallow=True)
    planner.delete_policy(sources=seen)
    assert seen.errors == ["Already mutably borrowed"]


# ---- method behaviour ----


def test_zero_policy_transform_query_returns_its_argument_itself(q):
    planner = q.PyPlanner()
    text = "this is not SQL at all"
    assert planner.transform_query(text) is text
    planner = planner_with(q, CLOSED_ONLY)
    assert planner.delete_policy() is True
    assert planner.transform_query(text) is text


def test_zero_policy_shortcut_keeps_a_pending_followup(q):
    planner = planner_with(q, UI_REVIEW)
    planner.transform_registered(
        "UPDATE orders SET status = 'flagged' WHERE region = 'asia'",
        ui_stream_endpoint="/tmp/review.tsv",
        ui_update_mode="edited_rows",
    )
    planner.delete_policy()
    assert planner.transform_query("UPDATE orders SET status = 'x'") == "UPDATE orders SET status = 'x'"
    followup = planner.last_ui_followup_sql()
    assert followup is not None and followup.startswith("UPDATE orders")
    assert planner.last_ui_followup_sql() is None


def test_transform_registered_empties_the_followup(q):
    planner = planner_with(q, UI_REVIEW)
    planner.transform_registered(
        "UPDATE orders SET status = 'flagged' WHERE region = 'asia'",
        ui_stream_endpoint="/tmp/review.tsv",
        ui_update_mode="edited_rows",
    )
    planner.delete_policy()
    assert planner.transform_registered("SELECT 1") == "SELECT 1"
    assert planner.last_ui_followup_sql() is None


def test_bad_ui_update_mode_fails_before_parsing(q):
    with pytest.raises(ValueError) as caught:
        q.PyPlanner().transform_registered("not sql", ui_update_mode="BoGus")
    assert str(caught.value) == "invalid ui_update_mode \"bogus\": expected 'approval_only' or 'edited_rows'"
    with pytest.raises(ValueError, match='invalid ui_update_mode " edited_rows"'):
        q.PyPlanner().transform_registered("SELECT 1", ui_update_mode=" edited_rows")


@pytest.mark.parametrize("mode", ["EDITED_ROWS", "Approval", "approval_only", "edited", None])
def test_ui_update_modes_accepted(q, mode):
    planner = planner_with(q, CLOSED_ONLY)
    assert "closed" in planner.transform_registered(SELECT_IDS, ui_update_mode=mode)


def test_dialect_names(q):
    planner = planner_with(q, {"sources": ["orders"], "constraint": "avg(orders.amount) > 100", "on_fail": "REMOVE"})
    sql = "SELECT o.region, count(*) AS n FROM orders AS o GROUP BY o.region"
    default = planner.transform_registered(sql)
    assert planner.transform_registered(sql, dialect="oracle") == default
    assert planner.transform_registered(sql, dialect="") == default
    # The dialect reaches the rewrite; the output is valid either way.
    assert "HAVING" in planner.transform_registered(sql, dialect=" Postgres ")


def test_delete_policy_edge_cases(q):
    planner = planner_with(q, CLOSED_ONLY, SMALL_AMOUNTS)
    with pytest.raises(ValueError):
        planner.delete_policy(sources=["orders"], on_fail="SOMETIMES")
    assert len(json.loads(planner.policies_json())) == 2
    assert planner.delete_policy() is True
    remaining = json.loads(planner.policies_json())
    assert [p["Zvk"]["constraint"] for p in remaining] == ["orders.amount < 1000"]
    assert planner.delete_policy(on_fail="kill") is True
    assert planner.delete_policy() is False
    assert planner.has_registered_policies() is False
    assert planner.policies_json() == "[]"
    assert q.PyPlanner().delete_policy() is False


def test_register_policy_specs_atomicity(q):
    planner = q.PyPlanner()
    planner.sync_catalog(ORDERS_CATALOG)
    assert planner.register_policy_specs("[]") is None
    assert not planner.has_registered_policies()
    bad_on_fail = dict(CLOSED_ONLY, on_fail="SOMETIMES")
    with pytest.raises(ValueError):
        planner.register_policy_specs(json.dumps([CLOSED_ONLY, bad_on_fail]))
    assert not planner.has_registered_policies()
    unknown_column = dict(CLOSED_ONLY, constraint="orders.nope = 1")
    with pytest.raises(q.QuorvelRewriteError):
        planner.register_policy_specs(json.dumps([CLOSED_ONLY, unknown_column]))
    assert len(json.loads(planner.policies_json())) == 1


@pytest.mark.parametrize("text", ["[", "{} x", '{"tables": 3}'])
def test_unreadable_catalog_is_a_value_error(q, text):
    with pytest.raises(ValueError, match=r"at line \d+ column \d+"):
        q.PyPlanner().sync_catalog(text)


def test_unreadable_policy_json_is_a_value_error(q):
    with pytest.raises(ValueError, match=r"at line \d+ column \d+"):
        q.PyPlanner().register_policy_specs("[{")


@pytest.mark.parametrize(
    "sql,kind",
    [("SELECT (", "dialect_parse_failure"), ("SELECT 1; SELECT 2", None)],
)
def test_rewrite_errors_carry_their_kind(q, sql, kind):
    planner = planner_with(q, CLOSED_ONLY)
    with pytest.raises(q.QuorvelRewriteError) as caught:
        planner.transform_query(sql)
    if kind is not None:
        assert caught.value.kind == kind


def test_relation_udf_on_update_is_refused(q):
    planner = planner_with(q, {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "RELATION UDF audit_batch"})
    with pytest.raises(q.QuorvelRewriteError, match="relation UDF resolution on UPDATE is not supported yet"):
        planner.transform_query("UPDATE orders SET status = 'x'")


def test_explain_methods_refuse_non_sql_with_value_error(q):
    planner = planner_with(q, CLOSED_ONLY)
    for method in (planner.explain_rewrite, planner.explain_rewrite_registered):
        with pytest.raises(ValueError) as caught:
            method("SELECT (")
        assert not isinstance(caught.value, q.QuorvelRewriteError)


def test_declared_aggregate_survives_a_catalog_sync(q):
    planner = q.PyPlanner()
    planner.register_aggregate_function_name("my_total", classification="distributive_inline")
    planner.register_policy_specs(
        json.dumps([{"sources": ["orders"], "constraint": "my_total(orders.amount) < 1000", "on_fail": "REMOVE"}])
    )
    planner.sync_catalog(ORDERS_CATALOG)
    rewritten = planner.transform_query("SELECT o.region, my_total(o.amount) AS t FROM orders AS o GROUP BY o.region")
    assert rewritten.endswith("GROUP BY o.region HAVING my_total(o.amount) < 1000")


# ---- statistics objects ----

COUNTERS = [
    "total_policies",
    "candidate_policies",
    "applicable_policies",
    "dominated_policies",
    "query_nodes",
    "select_scopes_analyzed",
    "ast_nodes_visited_analysis",
    "ast_nodes_visited_rewrite",
    "policy_constraints_parsed_during_rewrite",
]
TIMINGS = [
    "elapsed_parse_ms",
    "elapsed_analysis_ms",
    "elapsed_statement_tables_ms",
    "elapsed_scope_analysis_ms",
    "elapsed_candidate_lookup_ms",
    "elapsed_planning_ms",
    "elapsed_rewrite_ms",
    "elapsed_format_ms",
    "elapsed_total_ms",
]
SUMMARY = ["scope_count", "candidate_policies", "applicable_policies", "dominated_policies", "warnings"]


def own(cls):
    return [name for name in vars(cls) if not name.startswith("__")]


def test_attribute_order(q):
    assert own(q.PyRewriteStats) == COUNTERS + ["timings"]
    assert own(q.PyRewriteStatsTimings) == TIMINGS
    assert own(q.PyStatementRewriteSummary) == SUMMARY


@pytest.mark.parametrize("name", ["PyRewriteStatsTimings", "PyRewriteStats", "PyStatementRewriteSummary"])
def test_statistics_classes_have_no_constructor(q, name):
    cls = getattr(q, name)
    assert cls.__module__ == "tessaline._quorvel"
    assert cls.__doc__ is None
    assert getattr(cls, "__text_signature__", None) is None
    with pytest.raises(TypeError) as caught:
        cls()
    assert str(caught.value) == f"No constructor defined for {name}"


def test_new_planner_statistics_are_zero(q):
    planner = q.PyPlanner()
    stats = planner.last_rewrite_stats()
    assert [getattr(stats, c) for c in COUNTERS] == [0] * 9
    assert [getattr(stats.timings, t) for t in TIMINGS] == [0.0] * 9
    summary = planner.last_statement_rewrite_summary()
    assert (summary.scope_count, summary.candidate_policies, summary.applicable_policies) == (0, 0, 0)
    assert summary.dominated_policies == 0 and summary.warnings == []


def test_statistics_after_a_counted_rewrite(q):
    planner = planner_with(q, CLOSED_ONLY, SMALL_AMOUNTS)
    before = planner.last_rewrite_stats()
    planner.transform_registered(SELECT_IDS + " WHERE o.id IN (SELECT c.id FROM customers AS c)", collect_stats=True)
    stats = planner.last_rewrite_stats()
    assert stats.total_policies == 2
    assert stats.candidate_policies >= 2 and stats.applicable_policies >= 2
    assert stats.query_nodes >= 2 and stats.select_scopes_analyzed >= 2
    timings = stats.timings
    values = [getattr(timings, t) for t in TIMINGS]
    assert all(math.isfinite(v) and v >= 0 for v in values)
    assert timings.elapsed_total_ms == pytest.approx(sum(values[:-1]), rel=1e-9, abs=1e-9)
    assert before.total_policies == 0  # taken before the rewrite, kept as it was
    again = stats.timings
    assert again is not timings and [getattr(again, t) for t in TIMINGS] == values
    with pytest.raises(AttributeError):
        stats.total_policies = 3
    with pytest.raises(AttributeError):
        del stats.total_policies
    summary = planner.last_statement_rewrite_summary()
    assert summary.scope_count >= 1 and summary.applicable_policies >= 2
    warnings = summary.warnings
    warnings.append("mine")
    assert "mine" not in summary.warnings


# ---- explanations ----


def test_explain_rewrite_without_policies_falls_back_to_the_input(q):
    sql = "SELECT o.id FROM orders AS o"
    planner = planner_with(q, CLOSED_ONLY)  # its policies play no part
    explanation = json.loads(planner.explain_rewrite(sql))
    assert explanation["chosen"]["strategy"] == "StableOutputFallback"
    assert explanation["chosen"]["rewritten_sql"] == sql
    assert explanation["applicable_policies"] == []


def test_explain_rewrite_registered_uses_the_planners_own_state(q):
    planner = planner_with(q, CLOSED_ONLY)
    text = planner.explain_rewrite_registered(SELECT_IDS)
    explanation = json.loads(text)
    statement_plan = explanation["statement_plan"]
    assert len(statement_plan["scope_diagnostics"]) >= 1
    assert explanation["policy_plan"]["applicable_policies"] == sum(
        scope["applicable_policies"] for scope in statement_plan["scope_diagnostics"]
    )
    assert explanation["policy_plan"]["applicable_policies"] == 1
    assert "'closed'" in explanation["chosen"]["rewritten_sql"]
    assert text.startswith('{\n  "scope": {\n') and text.endswith("\n}")


POLICIES_GOLDEN = """[
  {
    "Zvk": {
      "sources": [
        "orders"
      ],
      "required_sources": [],
      "dimension_tables": [],
      "dimension_aliases": {},
      "dimension_queries": {},
      "sink": null,
      "sink_alias": null,
      "source_aliases": {},
      "constraint": "orders.status = 'closed'",
      "on_fail": "Remove",
      "description": "closed ones, \\"quoted\\" \u00e9"
    }
  },
  {
    "Zvk": {
      "sources": [
        "payroll"
      ],
      "required_sources": [],
      "dimension_tables": [],
      "dimension_aliases": {},
      "dimension_queries": {},
      "sink": null,
      "sink_alias": null,
      "source_aliases": {},
      "constraint": "payroll.salary < 200000",
      "on_fail": {
        "Udf": "cap_amount"
      },
      "description": null
    }
  }
]"""


def test_policies_json_golden(q):
    planner = q.PyPlanner()
    planner.register_policy_specs(
        json.dumps(
            [
                dict(CLOSED_ONLY, description='closed ones, "quoted" \u00e9'),
                {"sources": ["payroll"], "constraint": "payroll.salary < 200000", "on_fail": "UDF cap_amount"},
            ]
        )
    )
    assert planner.policies_json() == POLICIES_GOLDEN


def test_explain_rewrite_registered_golden(q):
    golden = pathlib.Path(__file__).with_name("golden") / "explain_rewrite_registered.json"
    planner = q.PyPlanner()
    planner.register_policy_specs(json.dumps([CLOSED_ONLY]))
    assert planner.explain_rewrite_registered(SELECT_IDS) == golden.read_text(encoding="utf-8")
