#pragma once

// Expression identity by printed text: two expressions are the same when the printer writes
// them byte for byte alike. A key holds only the text, never the expression.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

class ExprKey {
 public:
  explicit ExprKey(std::string text) : text_(std::move(text)) {}

  static ExprKey from_expr(const sql_syntax::AstExpr& expr);

  const std::string& text() const { return text_; }

  friend bool operator==(const ExprKey& a, const ExprKey& b) { return a.text_ == b.text_; }

  template <class H>
  friend H AbslHashValue(H state, const ExprKey& key) {
    return H::combine(std::move(state), key.text_);
  }

 private:
  std::string text_;
};

// True when both expressions print to the same text. Callers comparing one expression against
// many should keep its ExprKey instead of printing it again for every comparison.
bool expr_keys_equal(const sql_syntax::AstExpr& a, const sql_syntax::AstExpr& b);

// True when the expression prints exactly as `text` (no trimming, no case folding).
bool expr_key_matches_str(const sql_syntax::AstExpr& expr, std::string_view text);

}  // namespace quorvel::sql

template <>
struct std::hash<quorvel::sql::ExprKey> {
  size_t operator()(const quorvel::sql::ExprKey& key) const noexcept { return std::hash<std::string>{}(key.text()); }
};
