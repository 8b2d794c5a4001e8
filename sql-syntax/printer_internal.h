#pragma once

// Internal to the printer: the writer that appends SQL text for every node kind into one
// caller-owned buffer. Split over printer_expr.cc (expressions, identifiers, literals) and
// printer_query.cc (queries, table sources, statements).

#include <string>
#include <string_view>
#include <vector>

#include "sql-syntax/ast.h"
#include "sql-syntax/precedence.h"

namespace sql_syntax::printer_detail {

// True when `text` can be printed without quotes as a (possibly dotted) name: every segment
// is a plain word [A-Za-z_][A-Za-z0-9_$]* (bytes of non-ASCII characters count as letters) or
// a double-quoted segment with inner quotes doubled. `allow_reserved` lets plain words be
// reserved keywords: function names such as CURRENT_DATE or left(...) are read as names.
bool is_well_formed_name(std::string_view text, bool allow_reserved);

// The words the grammars reserve: an unquoted identifier spelled like one of these would be
// read as the keyword, so the printer quotes it. Compared ASCII case-insensitively.
bool is_reserved_for_unquoted_name(std::string_view word);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Expressions
  void expr(const AstExpr& e);
  // Prints `e` as an operand that needs binding strength `min` (parenthesised when weaker).
  void operand(const AstExpr& e, Precedence min);
  void ident(const AstIdent& id);
  // A part of a function name; `leading` for the first part, the one a reserved word could
  // turn into an operator or a keyword.
  void function_name_part(const AstIdent& id, bool leading);
  void qualified_name(const AstQualifiedName& name);
  void data_type(const AstDataType& t);
  // A keyword-like text kept in the tree (date part, interval unit, INSERT OR action); any
  // other text is printed between `quote` characters.
  void word_text(std::string_view text, char quote);
  void order_by_list(const std::vector<AstOrderByExpr>& items);
  void order_by_item(const AstOrderByExpr& item);
  void window_spec(const AstWindowSpec& spec);
  void function_arg(const AstFunctionArg& arg);
  void expr_list(const std::vector<AstExpr>& list);

  // Queries and statements
  void statement(const AstStatement& s);
  void query(const AstQuery& q);
  void body(const AstQueryBody& b);
  void select_block(const AstSelectBlock& s);
  void select_item(const AstSelectListItem& item);
  void from_entry(const AstFromEntry& entry);
  void table_source(const AstTableSource& source);

  std::string& out() { return out_; }

 private:
  void binary_chain(const AstBinaryOp& top);
  void unary(const AstUnaryOp& u);
  void literal(const AstLiteral& lit);
  void quoted(std::string_view text, char open, char close);
  void function_call(const AstFunctionCall& call);
  void case_expr(const AstCase& c);
  void subscript(const AstSubscript& s);
  void frame_bound(const AstFrameBound& b);

  void with_clause(const AstWith& w);
  void set_operand(const AstQueryBody& b, bool parenthesise);
  void table_alias(const std::optional<AstTableAlias>& alias);
  void ident_list(const std::vector<AstIdent>& ids);
  void join(const AstJoin& j);
  void wildcard_options(const AstWildcardOptions& o);
  void select_items(const std::vector<AstSelectListItem>& items);
  void from_entries(const std::vector<AstFromEntry>& entries);
  void assignment(const AstAssignment& a);
  void assignments(const std::vector<AstAssignment>& list);
  void returning(const std::vector<AstSelectListItem>& items);

  std::string& out_;
};

// Operator spellings.
std::string_view binary_operator_sql(AstBinaryOperator op);

}  // namespace sql_syntax::printer_detail
