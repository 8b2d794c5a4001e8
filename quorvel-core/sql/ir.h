#pragma once

// The query model: a flat, text-based summary of one statement for the planner and its
// explanation. Every expression and name is kept as the printer's text; everything below a
// SELECT block's own clauses survives only as printed text or not at all. Rewrites never work
// on this model, only on the syntax tree.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/parse.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/box.h"

namespace quorvel::sql {

// The printed text of an expression.
struct ExprRef {
  std::string sql;
  bool operator==(const ExprRef&) const = default;
};

struct ProjectionItem {
  // The printed expression, or the printed wildcard item.
  ExprRef expr;
  // The alias without quotes; absent without alias and for wildcards.
  std::optional<std::string> alias;
  bool operator==(const ProjectionItem&) const = default;
};

struct TableRef {
  // A named table's dotted name as written (quotes kept), or "(" + subquery + ")".
  std::string name;
  // The alias without quotes (alias column lists are dropped).
  std::optional<std::string> alias;
  bool operator==(const TableRef&) const = default;
};

struct JoinRef {
  // The joined source printed in full, alias included.
  std::string relation;
  std::optional<std::string> constraint;
  bool operator==(const JoinRef&) const = default;
};

// One entry of a FROM list.
struct FromItem {
  std::string relation;
  std::optional<std::string> alias;
  // The base table first, then the joined sources that could be lowered, in join order.
  std::vector<TableRef> tables;
  // One per join, in order, whatever its source.
  std::vector<JoinRef> joins;
  bool operator==(const FromItem&) const = default;
};

// One SET item of an UPDATE.
struct Assignment {
  std::string target;
  ExprRef value;
  bool operator==(const Assignment&) const = default;
};

struct QuorvelSelect {
  std::vector<ProjectionItem> projection;
  std::vector<FromItem> from;
  std::optional<ExprRef> selection;
  std::optional<ExprRef> having;
  // Empty for GROUP BY ALL and without GROUP BY; grouping modifiers are dropped.
  std::vector<ExprRef> group_by;
  // The whole ORDER BY clause, keyword included, or nothing.
  std::vector<std::string> order_by;
  // The LIMIT expression only.
  std::optional<ExprRef> limit;
  // The CTE names without quotes; their bodies are dropped.
  std::vector<std::string> ctes;
  // The statement text given to the lowering.
  std::string sql;
  // SELECT DISTINCT or SELECT DISTINCT ON (...).
  bool distinct = false;

  // Each lowered table's alias when it has one, else its name; repeats stay.
  std::vector<std::string> visible_tables() const;
  // Each lowered table's name (a derived table's "(...)" text).
  std::vector<std::string> direct_base_tables() const;
  // A GROUP BY list, or an aggregate call in a projection text that parses back. HAVING,
  // DISTINCT and GROUP BY ALL alone do not make a select aggregating.
  bool is_aggregation_with(const AggregateRegistry& registry) const;

  bool operator==(const QuorvelSelect&) const = default;
};

struct QueryIr {
  struct Select {
    QuorvelSelect select;
    bool operator==(const Select&) const = default;
  };
  struct InsertSelect {
    TableRef table;
    std::vector<std::string> columns;
    sql_syntax::Box<QuorvelSelect> source;
    std::string sql;
    bool operator==(const InsertSelect&) const = default;
  };
  struct Update {
    TableRef target;
    std::vector<Assignment> assignments;
    std::vector<FromItem> from;
    std::optional<ExprRef> selection;
    std::string sql;
    bool operator==(const Update&) const = default;
  };
  struct Passthrough {
    // "insert", "copy", "delete", "create_table", "drop", "explain", "other", or "query::" with
    // a dump of a query body that is no plain SELECT.
    std::string kind;
    std::string sql;
    bool operator==(const Passthrough&) const = default;
  };
  std::variant<Select, InsertSelect, Update, Passthrough> value;

  // Select: the select's; InsertSelect: the source's, then the target; Update: the target, then
  // every table of the FROM entries; Passthrough: none.
  std::vector<std::string> direct_base_tables() const;
  // The statement text every variant carries.
  const std::string& sql() const;

  bool operator==(const QueryIr&) const = default;
};

// Parses with the DuckDB grammar (exactly one statement) and lowers with the text unchanged.
Expected<QueryIr, ParseError> parse_query_to_ir(std::string_view sql);

Expected<QueryIr, ParseError> lower_statement(const sql_syntax::AstStatement& statement, std::string_view sql);
// A Select, or a "query::" Passthrough when the body is no plain SELECT block.
Expected<QueryIr, ParseError> lower_query(const sql_syntax::AstQuery& query, std::string_view sql);
ProjectionItem lower_projection(const sql_syntax::AstSelectListItem& item);
// Fails with Unsupported "table factor {dump}" for a source that is neither a named nor a
// derived table.
Expected<TableRef, ParseError> lower_table_factor(const sql_syntax::AstTableSource& source);
// Fails when the base source does not lower; a joined source that does not lower only misses
// from `tables`.
Expected<FromItem, ParseError> lower_table_with_joins(const sql_syntax::AstFromEntry& entry);
// ON e -> the printed e; USING (a, b) -> "USING (a, b)" without quotes; NATURAL -> "NATURAL";
// none for CROSS JOIN, APPLY and joins without condition.
std::optional<std::string> join_constraint_sql(const sql_syntax::AstJoinKind& kind);
Assignment lower_assignment(const sql_syntax::AstAssignment& assignment);
ExprRef expr_to_ref(const sql_syntax::AstExpr& expr);

}  // namespace quorvel::sql
