#pragma once

// The printer: every tree prints as one line of SQL with single spaces, keywords upper case,
// `true`/`false`, identifiers with their quote style, numbers as written. Parsed trees print
// faithfully (parentheses only where the tree has a Nested node); built trees get exactly the
// parentheses needed for the text to mean the tree. Printing never fails.

#include <string>
#include <string_view>

#include "sql-syntax/ast.h"

namespace sql_syntax {

// Append the SQL text of a node to `out`.
void print(const AstExpr& expr, std::string& out);
void print(const AstStatement& stmt, std::string& out);
void print(const AstQuery& query, std::string& out);
void print(const AstQueryBody& body, std::string& out);
void print(const AstSelectBlock& block, std::string& out);
void print(const AstSelectListItem& item, std::string& out);
void print(const AstTableSource& source, std::string& out);
void print(const AstFromEntry& entry, std::string& out);
void print(const AstFunctionArg& arg, std::string& out);
void print(const AstOrderByExpr& order_by, std::string& out);
void print(const AstIdent& ident, std::string& out);
void print(const AstQualifiedName& name, std::string& out);

// The same, returned as a new string.
template <class Node>
std::string to_sql(const Node& node) {
  std::string out;
  print(node, out);
  return out;
}

// Whether the printer writes the unquoted name `word` between double quotes, its spelling kept:
// a word some grammar reserves. `leading_function_name` for the first part of a called function's
// name, which prints bare where the reserved word is also a function (left, current_date, ...).
// A grammar that folds unquoted names to lower case reads such a quoted spelling as another name
// unless it is lower case already.
bool quotes_unquoted_name(std::string_view word, bool leading_function_name);

// A diagnostic dump of a node (structure and kinds); for error texts, not SQL.
std::string debug_dump(const AstQueryBody& body);
std::string debug_dump(const AstTableSource& source);

}  // namespace sql_syntax
