"""What the end-to-end suites share: the catalog as DuckDB describes it and a planner holding
the given policies over it."""

import json


def catalog_of(con, dialect="duckdb"):
    """The catalog as the database describes it: columns in order, primary and unique keys."""
    tables, unique = {}, []
    for table, column in con.execute(
        "SELECT table_name, column_name FROM information_schema.columns "
        "WHERE table_schema = 'main' ORDER BY table_name, ordinal_position"
    ).fetchall():
        tables.setdefault(table, {"columns": []})["columns"].append(column)
    for table, columns in con.execute(
        "SELECT table_name, constraint_column_names FROM duckdb_constraints() "
        "WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1"
    ).fetchall():
        unique.append([table, columns[0]])
    return json.dumps({"dialect": dialect, "tables": tables, "unique_columns": unique})


def planner_for(q, con, policies):
    planner = q.PyPlanner()
    planner.sync_catalog(catalog_of(con))
    planner.register_policy_specs(json.dumps(policies))
    return planner
