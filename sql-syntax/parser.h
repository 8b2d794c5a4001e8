#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"
#include "sql-syntax/grammar.h"

namespace sql_syntax {

// One level per entry into a nested operand (parenthesis, function argument, unary operand,
// subquery), per nested query and per nested table source. Operator chains and lists are
// parsed iteratively and cost no depth.
inline constexpr int kMaxNestingDepth = 50;
// Operands of one operator chain (a AND b AND ...); longer chains are refused.
inline constexpr int kMaxChainOperands = 100000;

struct SyntaxError {
  enum class Kind : uint8_t { Tokenizer, Parser, RecursionLimit };
  Kind kind = Kind::Parser;
  std::string message;  // "Expected: ..., found: ... at Line: L, Column: C"; empty for RecursionLimit

  // "sql parser error: " + message, or "sql parser error: recursion limit exceeded".
  std::string text() const;
  // TokenizerError("..."), ParserError("..."), RecursionLimitExceeded
  std::string debug() const;
  bool operator==(const SyntaxError&) const = default;
};

// Parses every statement of the text (separated by ";"; empty statements between
// semicolons are skipped, a trailing ";" is allowed). Never throws; any byte sequence is
// accepted as input.
Expected<std::vector<AstStatement>, SyntaxError> parse_statements(std::string_view sql, Grammar grammar);

}  // namespace sql_syntax
