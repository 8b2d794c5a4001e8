/*
 * Reads an expression fragment by putting "SELECT " in front of it, parsing that, and moving the
 * first projection item's expression out of the tree. parse_projection_expr requires exactly one
 * statement in the given dialect and reports parser failures as Parse errors.
 * parse_policy_expr_duckdb parses with the constraint dialect's grammar directly, keeps the last
 * statement and turns parser failures into Unsupported errors. Both end in first_projection_expr,
 * and a Wording table picks its messages. parse_constraint_expr wraps the first path and turns its
 * error into text.
 */
#include "quorvel-core/sql/expr.h"

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"

namespace quorvel::sql {

using diagnostics::RewriteError;
using sql_syntax::AstExpr;
using sql_syntax::AstStatement;
using Result = sql_syntax::Expected<AstExpr, RewriteError>;

namespace {

// The three Unsupported messages first_projection_expr can report: for a statement that is no
// plain SELECT, for an empty projection, and the prefix put before a printed wildcard item.
struct Wording {
  const char* not_a_select;
  const char* no_item;
  const char* wildcard_prefix;
};

constexpr Wording kConstraintWording{"constraint expression", "empty constraint expression", "constraint projection "};
constexpr Wording kPolicyWording{"policy expression", "empty policy expression", "policy projection "};

// Reserves the seven bytes of "SELECT " plus the text up front, so "a + 1" becomes "SELECT a + 1"
// without growing the string during the appends.
std::string select_text(std::string_view text) {
  std::string sql;
  sql.reserve(text.size() + 7);
  sql.append("SELECT ");
  sql.append(text);
  return sql;
}

// The first projection expression of a plain SELECT statement, moved out of the statement.
Result first_projection_expr(AstStatement& statement, const Wording& wording) {
  auto* query = statement.as<sql_syntax::AstQuery>();
  if (query == nullptr || !query->body) return Result::failure(RewriteError::unsupported_statement(wording.not_a_select));
  auto* block = query->body->as<sql_syntax::AstSelectBlock>();
  if (block == nullptr) return Result::failure(RewriteError::unsupported_statement(wording.not_a_select));
  if (block->projection.empty()) return Result::failure(RewriteError::unsupported_statement(wording.no_item));
  // Only the front item is examined; its alias and any later items are never read.
  auto& item = block->projection.front();
  switch (item.kind) {
    case sql_syntax::AstSelectItemKind::UnnamedExpr:
    case sql_syntax::AstSelectItemKind::ExprWithAlias:
      // The expression is moved out, leaving the statement without it; both callers discard the
      // statement afterwards.
      return Result(std::move(item.expr));
    case sql_syntax::AstSelectItemKind::Wildcard:
    case sql_syntax::AstSelectItemKind::QualifiedWildcard:
      break;
  }
  return Result::failure(RewriteError::unsupported_statement(wording.wildcard_prefix + sql_syntax::to_sql(item)));
}

}  // namespace

Result parse_projection_expr(std::string_view text, const DialectContext& dialect) {
  auto parsed = parse_query_with_dialect(select_text(text), dialect.dialect());
  if (!parsed) return Result::failure(RewriteError::parse(std::move(parsed).error()));
  // parse_query_with_dialect rejects zero or several statements, so the text "x; SELECT 1" fails
  // here as two statements.
  return first_projection_expr(parsed.value(), kConstraintWording);
}

Result parse_policy_expr_duckdb(std::string_view text) {
  auto parsed = sql_syntax::parse_statements(select_text(text), constraint_dialect().grammar());
  if (!parsed) {
    return Result::failure(
        RewriteError::unsupported_statement(std::string("policy expression: ") + parsed.error().text()));
  }
  auto& statements = parsed.value();
  if (statements.empty()) return Result::failure(RewriteError::unsupported_statement(kPolicyWording.no_item));
  // Taking back() means "1; SELECT 2" reads as "SELECT 1; SELECT 2" and yields the expression 2.
  return first_projection_expr(statements.back(), kPolicyWording);
}

sql_syntax::Expected<AstExpr, std::string> parse_constraint_expr(std::string_view text) {
  auto parsed = parse_projection_expr(text, constraint_dialect());
  // Only the error's display text survives; its kind is lost.
  if (!parsed) return sql_syntax::Expected<AstExpr, std::string>::failure(parsed.error().to_string());
  return std::move(parsed).value();
}

}  // namespace quorvel::sql
