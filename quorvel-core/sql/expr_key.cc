/*
 * Builds keys and equality checks from render_expr's text, printing each expression again on every
 * call.
 */
#include "quorvel-core/sql/expr_key.h"

#include "quorvel-core/sql/render.h"

namespace quorvel::sql {

ExprKey ExprKey::from_expr(const sql_syntax::AstExpr& expr) { return ExprKey(render_expr(expr)); }

bool expr_keys_equal(const sql_syntax::AstExpr& a, const sql_syntax::AstExpr& b) {
  return render_expr(a) == render_expr(b);
}

bool expr_key_matches_str(const sql_syntax::AstExpr& expr, std::string_view text) { return render_expr(expr) == text; }

}  // namespace quorvel::sql
