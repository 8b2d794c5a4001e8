#pragma once

// Joining a policy's dimension tables and dimension subqueries into the SELECT block where the
// policy is enforced, so that the constraint's dimension columns exist there. The join plan
// (which equality links which dimension) is compiled once at registration (policy/
// dimension_plan.h); this is the half that runs per scope: choosing each join, placing it,
// warning about what it may do to the result, and reporting the dimensions left out.
//
// Every dimension is joined with LEFT JOIN. An inner join would drop a row whose link key is
// NULL or unmatched before the policy ever saw it, so the row would neither count toward nor
// fail the constraint; kept by the outer join, it fails the link equality and with it the
// policy. A dimension without an equality joins ON true, which keeps the rows even when the
// table is empty at run time.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/dimension_plan.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// What to do with one dimension: join it (ON the equality, or ON true without one), with the
// warnings the join gives, or leave it for a later pass.
struct PlannedDimensionJoin {
  struct Join {
    std::optional<sql_syntax::AstExpr> on;
    std::vector<std::string> warnings;
  };
  struct Skip {};
  std::variant<Join, Skip> value;

  // Built in place: converting a Skip would try Join's expression member first.
  static PlannedDimensionJoin skip() { return PlannedDimensionJoin{std::variant<Join, Skip>(std::in_place_type<Skip>)}; }

  bool is_join() const { return std::holds_alternative<Join>(value); }
};

// Joins the policy's dimensions that the block does not read yet and returns those it could
// not join (table names as written and subquery aliases, in the order given up); warnings go
// to `warnings`. `plan` is the policy's compiled plan; without one the constraint is parsed
// here (a parse counted in `stats`). Dimension tables are joined in passes while a pass makes
// progress, each on its link to a source or to a dimension already joined; then dimension
// subqueries, in the policy's order. On an error the joins made so far stay in the block.
Result<std::vector<std::string>> inject_policy_dimensions(sql_syntax::AstSelectBlock& select,
                                                          const policy::PolicyIr& policy,
                                                          const policy::TableCatalog& catalog,
                                                          std::vector<std::string>& warnings,
                                                          const policy::DimensionJoinPlan* plan,
                                                          diagnostics::RewriteStatsCell* stats = nullptr);

// With an equality: Join ON it, warning first when neither side is a unique key of the
// dimension. Without: Join ON true when the catalog counts exactly one row for the alias or the
// name, else Skip.
PlannedDimensionJoin plan_dimension_join(std::string_view name, std::optional<std::string_view> alias,
                                         std::optional<sql_syntax::AstExpr> equality,
                                         const policy::TableCatalog& catalog, const policy::TextMap& aliases);

// Appends `source` as a LEFT JOIN ON `on` (ON true without it) to the FROM entry holding a
// table the condition names, else to the last entry; a block without FROM gets the source as
// its FROM. PostgreSQL rejects a join whose ON names a table of an earlier comma-separated
// entry, hence the placement.
void append_dimension_join(sql_syntax::AstSelectBlock& select, sql_syntax::AstTableSource source,
                           std::optional<sql_syntax::AstExpr> on);

// The block reads the dimension already: by its name, under an alias of it, or under one of the
// policy's aliases for it (tables inside derived tables count).
bool dimension_table_in_scope(std::string_view name, const policy::TextMap& aliases, const sql::TableScope& scope);

// `side` is a column of the dimension `name` (directly or through one of its aliases) that the
// catalog marks unique.
bool dimension_side_is_unique_key(const sql_syntax::AstExpr& side, std::string_view name,
                                  const policy::TextMap& aliases, const policy::TableCatalog& catalog);

// a = b becomes b = a; anything else is copied unchanged.
sql_syntax::AstExpr reverse_equality(const sql_syntax::AstExpr& expr);

// The keys under which a constraint may name the given dimensions: their table keys and the
// aliases the policy gives them. With expr_references_dimension_keys it checks a constraint
// that is already parsed, so that a registered policy is not parsed again.
policy::TableKeySet skipped_dimension_keys(std::span<const std::string> skipped, const policy::TextMap& aliases);

// The constraint needs a dimension that was not joined. An empty list gives false; a constraint
// that does not parse gives true.
bool constraint_references_skipped_dimensions(std::string_view constraint, std::span<const std::string> skipped,
                                              const policy::TextMap& aliases);

// `expr` names a column of one of `keys`, looking through operators (NOT included),
// parentheses, IS [NOT] NULL and call arguments with FILTER; nothing else is looked into.
bool expr_references_dimension_keys(const sql_syntax::AstExpr& expr, const policy::TableKeySet& keys);

}  // namespace quorvel::rewriter
