/*
 * The tree edits every enforcement rewrite shares. Conjunct splitting walks AND nodes with an
 * explicit stack, of pointers for copies or of moved subtrees for takes. Joining goes through the
 * sql builders. add_filter links a new condition under an AND node in WHERE or HAVING, and
 * filter_table_factor puts a filtering wrapper in place of a named table. Every AND built here
 * parenthesises an OR operand so the printed text groups as the tree does.
 */
#include "quorvel-core/rewriter/conjuncts.h"

#include <utility>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"

namespace quorvel::rewriter {

using namespace sql_syntax;

namespace {

// False for any node that is not a binary operation, so callers need no type check of their own.
bool is_binary(const AstExpr& expr, AstBinaryOperator op) {
  const auto* binary = expr.as<AstBinaryOp>();
  return binary != nullptr && binary->op == op;
}

// Example: a OR b ANDed with c would print as a OR b AND c, which parses as a OR (b AND c);
// wrapping gives (a OR b) AND c. A node already nested is not an OR at the top and stays as it is.
AstExpr grouped_if_or(AstExpr expr) {
  if (!is_binary(expr, AstBinaryOperator::Or)) return expr;
  return AstNested{Box<AstExpr>(std::move(expr))};
}

}  // namespace

AstExpr and_expr(AstExpr left, AstExpr right) {
  return AstBinaryOp(grouped_if_or(std::move(left)), AstBinaryOperator::And, grouped_if_or(std::move(right)));
}

std::vector<AstExpr> flatten_and(const AstExpr& expr) {
  std::vector<AstExpr> out;
  std::vector<const AstExpr*> pending{&expr};
  while (!pending.empty()) {
    const AstExpr* next = pending.back();
    pending.pop_back();
    if (const auto* binary = next->as<AstBinaryOp>(); binary != nullptr && binary->op == AstBinaryOperator::And) {
      // Right pushed first so the left side comes out first.
      pending.push_back(binary->right.get());
      pending.push_back(binary->left.get());
    } else {
      out.push_back(*next);
    }
  }
  return out;
}

// The AND node itself is dropped once its two children are moved out; right is pushed before left
// so that conjuncts leave the stack in left-to-right order.
std::vector<AstExpr> take_and_conjuncts(AstExpr expr) {
  std::vector<AstExpr> out;
  std::vector<AstExpr> pending;
  pending.push_back(std::move(expr));
  while (!pending.empty()) {
    AstExpr next = std::move(pending.back());
    pending.pop_back();
    if (auto* binary = next.as<AstBinaryOp>(); binary != nullptr && binary->op == AstBinaryOperator::And) {
      AstExpr left = std::move(*binary->left);
      AstExpr right = std::move(*binary->right);
      pending.push_back(std::move(right));
      pending.push_back(std::move(left));
    } else {
      out.push_back(std::move(next));
    }
  }
  return out;
}

std::optional<AstExpr> rebuild_and(std::vector<AstExpr> conjuncts) {
  // The builder folds exactly as and_expr would, and without recursion.
  return sql::and_exprs(std::move(conjuncts));
}

AstExpr join_conjuncts(std::vector<AstExpr> conjuncts) {
  return sql::join_conjunct_chain(std::move(conjuncts));
}

Status add_filter(AstSelectBlock& select, AstExpr filter, bool having) {
  Box<AstExpr>& slot = having ? select.having : select.selection;
  if (slot) {
    // and_expr(existing, filter), with the existing condition kept in the node it has.
    AstBinaryOp link;
    link.op = AstBinaryOperator::And;
    // An existing OR condition is parenthesised by moving its box into an AstNested rather than
    // copying it. Example: WHERE a OR b plus filter p becomes (a OR b) AND p.
    link.left = is_binary(*slot, AstBinaryOperator::Or) ? Box<AstExpr>(AstExpr(AstNested{std::move(slot)}))
                                                        : std::move(slot);
    link.right = grouped_if_or(std::move(filter));
    slot = AstExpr(std::move(link));
  } else {
    slot = std::move(filter);
  }
  return ok_status();
}

Status filter_table_factor(AstTableSource& source, AstExpr filter) {
  const auto* named = source.as<AstNamedTable>();
  // A table-valued call (read_csv('x')) reads no table a policy names.
  if (named == nullptr || named->args) return ok_status();
  // The wrapper takes the name the block reads the table by, as written: a quoted alias stays
  // quoted, so no alias text can become a different name or more than one.
  sql_syntax::AstIdent name;
  if (named->alias) {
    name = named->alias->name;
  } else if (!named->name.parts.empty()) {
    name = named->name.parts.back();
  } else {
    return Status::failure(diagnostics::RewriteError::unsupported_statement("table without name"));
  }
  // The wrapper is built from a copy and then assigned over `source`, so `source` stays intact
  // until the wrapper exists.
  AstTableSource copy = source;
  source = sql::wrap_table_with_filter(std::move(copy), std::move(filter), std::move(name));
  return ok_status();
}

const AstExpr* first_function_arg(const AstFunctionCall& call) {
  const AstFunctionArgList* list = call.arg_list();
  if (list == nullptr || list->args.empty()) return nullptr;
  return list->args.front().expr();
}

std::optional<AstExpr> first_function_expr(const AstFunctionCall& call) {
  const AstExpr* first = first_function_arg(call);
  if (first == nullptr) return std::nullopt;
  return *first;
}

AstExpr parse_expr_or_identity(std::string_view text) {
  auto parsed = sql::parse_projection_expr(text, sql::constraint_dialect());
  if (parsed) return std::move(parsed).value();
  // A projection that does not parse yields TRUE; a failure to parse "true" itself goes through
  // check_invariant rather than being returned.
  auto identity = sql::parse_projection_expr("true", sql::constraint_dialect());
  diagnostics::check_invariant(identity.ok(), "true should parse");
  return std::move(identity).value();
}

std::optional<TableFactorBaseAlias> table_factor_base_and_alias(const AstTableSource& source) {
  const auto* named = source.as<AstNamedTable>();
  if (named == nullptr) return std::nullopt;
  TableFactorBaseAlias out;
  // The base keeps each part's quotes through TableName's text, while the alias is stored as its
  // bare value.
  out.base = names::TableName::from_object_name(named->name).text();
  if (named->alias) out.alias = named->alias->name.value;
  return out;
}

}  // namespace quorvel::rewriter
