#pragma once

// Parsing and printing shorthands shared by the rewriter tests. A text that does not parse is
// a test failure, never a silent empty tree.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/printer.h"

namespace quorvel::rewriter::testing {

// The text of a Remove policy on `source` under `constraint`.
inline std::string remove_policy(std::string_view source, std::string_view constraint) {
  return "SOURCES " + std::string(source) + " CONSTRAINT " + std::string(constraint) + " ON FAIL REMOVE";
}

inline sql_syntax::AstExpr expr(std::string_view text) {
  auto parsed = sql::parse_projection_expr(text, sql::constraint_dialect());
  if (!parsed.ok()) {
    ADD_FAILURE() << "does not parse: " << text << ": " << parsed.error().to_string();
    return sql_syntax::AstExpr();
  }
  return std::move(parsed).value();
}

inline sql_syntax::AstStatement statement(std::string_view text) {
  auto parsed = sql::parse_query(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "does not parse: " << text;
    return sql_syntax::AstStatement();
  }
  return std::move(parsed).value();
}

// The SELECT block of a query text whose body is one block.
inline sql_syntax::AstSelectBlock select(std::string_view text) {
  sql_syntax::AstStatement stmt = statement(text);
  if (auto* query = stmt.as<sql_syntax::AstQuery>()) {
    if (auto* block = query->body->as<sql_syntax::AstSelectBlock>()) return std::move(*block);
  }
  ADD_FAILURE() << "not a single SELECT block: " << text;
  return sql_syntax::AstSelectBlock();
}

inline std::string sql_text(const sql_syntax::AstExpr& e) { return sql::render_expr(e); }

template <class Node>
std::string sql_text(const Node& node) {
  return sql_syntax::to_sql(node);
}

inline std::vector<std::string> sql_texts(const std::vector<sql_syntax::AstExpr>& exprs) {
  std::vector<std::string> out;
  out.reserve(exprs.size());
  for (const auto& e : exprs) out.push_back(sql::render_expr(e));
  return out;
}

}  // namespace quorvel::rewriter::testing
