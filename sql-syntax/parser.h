#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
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

// Why a text did not parse, as fields; message() and text() give the display text.
struct SyntaxError {
  enum class Kind : uint8_t { Tokenizer, Parser, RecursionLimit };

  SyntaxError() = default;
  // An error without a position yet; the producer fills in the rest.
  explicit SyntaxError(Kind k, std::string what = {}) : kind(k), description(std::move(what)) {}

  Kind kind = Kind::Parser;
  // What is wrong, without its position ("Unterminated string literal"); empty when the parser
  // met a token it did not expect (then `expected` and `found` say it) and for RecursionLimit.
  std::string description;
  // Where, when known (line 0: no position, as for RecursionLimit): the byte offset into the
  // text, and the line and column counted from 1 (columns in characters).
  uint32_t offset = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  // For a token the parser did not expect: what it wanted ("an expression") and the token as
  // written, shortened when long, or "EOF" at the end of the text.
  std::string expected;
  std::string found;

  // "Expected: ..., found: ..." or the description, then " at Line: L, Column: C" when the
  // position is known.
  std::string message() const;
  // "sql parser error: " + message(), or "sql parser error: recursion limit exceeded".
  std::string text() const;
  // TokenizerError("..."), ParserError("..."), RecursionLimitExceeded
  std::string debug() const;
  bool operator==(const SyntaxError&) const = default;
};

// Parses every statement of the text (separated by ";"; empty statements between
// semicolons are skipped, a trailing ";" is allowed). Never throws; any byte sequence is
// accepted as input.
Expected<std::vector<AstStatement>, SyntaxError> parse_statements(std::string_view sql, Grammar grammar);

// What the parser notes about one statement while it builds it: where the statement's queries
// stand, so that a caller can find every one of them without walking the expressions they
// hide in. It describes the tree as parsed: once the tree is changed (a subquery replaced, the
// statement copied) it describes another tree, so it is read right after the parse or not at
// all.
struct StatementOutline {
  // Every query the parser built in a heap block of its own (CTE bodies, derived tables, INSERT
  // sources, subqueries wherever they stand in expressions), in the order they were completed.
  // Moving the statement moves none of them.
  absl::InlinedVector<const AstQuery*, 8> boxed_queries;
  // Every query the parser built: those above, the statement's own query and the parenthesised
  // operands of set operations. A walk that reaches fewer has missed one.
  uint32_t queries = 0;
};

// parse_statements, also giving one outline per statement, in the statements' order.
Expected<std::vector<AstStatement>, SyntaxError> parse_statements(std::string_view sql, Grammar grammar,
                                                                  std::vector<StatementOutline>& outlines);

}  // namespace sql_syntax
