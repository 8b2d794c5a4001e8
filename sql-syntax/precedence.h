#pragma once

// Operator binding strength, shared by the parser (which reads text with it: each binary
// operator at binary_precedence(op), the other forms at the levels named here, set operations
// at set_operator_precedence) and the printer (which adds parentheses to built trees exactly
// where the text would otherwise be read back differently). One table, so the two sides agree:
// otherwise a printed tree could parse into another tree.
//
// From loosest to tightest (the DuckDB / PostgreSQL order):
//   lambda body < OR < AND < prefix NOT < IS [NOT] NULL / TRUE / DISTINCT FROM
//      < comparison (= <> < > <= >= <=>, op ANY / ALL) < IN / BETWEEN / LIKE family
//      < other operators (||, ->, ~, &, |, <<, >>, #, @>, ...) < + - < * / // % < ^
//      < AT TIME ZONE < COLLATE < prefix - + ~ < postfix :: and [ ] < atoms
// DuckDB reads `->` outside this order: below everything, left-associative among itself, with
// all that follows (up to the next `->`) as its right side; other grammars read it at the level
// of the other operators. The printer parenthesises a `->` operand of any other operator, which
// reads the same in both.
// Every binary level is left-associative for reading. The printer treats the comparison and
// IN / BETWEEN / LIKE levels as non-associative (`a = b = c` is not SQL), so an operand at the
// same level there is always parenthesised.

#include <cstdint>

#include "sql-syntax/ast.h"

namespace sql_syntax {

enum class Precedence : uint8_t {
  Lambda = 0,          // x -> body: the body extends as far as possible
  Or = 1,
  And = 2,
  Not = 3,             // prefix NOT (and NOT EXISTS); its operand is read at level Is
  Is = 4,              // IS [NOT] NULL / TRUE / FALSE / UNKNOWN / DISTINCT FROM, ISNULL, NOTNULL
  Comparison = 5,      // = <> < > <= >= <=>, op ANY / ALL
  Like = 6,            // [NOT] IN, BETWEEN, LIKE, ILIKE, SIMILAR TO, GLOB, RLIKE
  Other = 7,           // || and the remaining symbolic operators
  Additive = 8,        // + -
  Multiplicative = 9,  // * / // %
  Exponent = 10,       // ^ **
  AtTimeZone = 11,
  Collate = 12,
  Prefix = 13,         // unary - + ~ (and a number literal written with a leading sign)
  Postfix = 14,        // x::T, x[i]
  Atom = 15,           // names, literals, calls, parenthesised forms, CASE, CAST(...), ...
};

inline constexpr Precedence binary_precedence(AstBinaryOperator op) {
  switch (op) {
    case AstBinaryOperator::Or:
      return Precedence::Or;
    case AstBinaryOperator::And:
      return Precedence::And;
    case AstBinaryOperator::Eq:
    case AstBinaryOperator::NotEq:
    case AstBinaryOperator::Lt:
    case AstBinaryOperator::LtEq:
    case AstBinaryOperator::Gt:
    case AstBinaryOperator::GtEq:
    case AstBinaryOperator::NullSafeEq:
      return Precedence::Comparison;
    case AstBinaryOperator::Plus:
    case AstBinaryOperator::Minus:
      return Precedence::Additive;
    case AstBinaryOperator::Multiply:
    case AstBinaryOperator::Divide:
    case AstBinaryOperator::IntegerDivide:
    case AstBinaryOperator::Modulo:
      return Precedence::Multiplicative;
    case AstBinaryOperator::Exponent:
      return Precedence::Exponent;
    case AstBinaryOperator::StringConcat:
    case AstBinaryOperator::BitwiseAnd:
    case AstBinaryOperator::BitwiseOr:
    case AstBinaryOperator::BitwiseXor:
    case AstBinaryOperator::ShiftLeft:
    case AstBinaryOperator::ShiftRight:
    case AstBinaryOperator::RegexMatch:
    case AstBinaryOperator::RegexIMatch:
    case AstBinaryOperator::RegexNotMatch:
    case AstBinaryOperator::RegexNotIMatch:
    case AstBinaryOperator::JsonArrow:
    case AstBinaryOperator::JsonLongArrow:
    case AstBinaryOperator::Contains:
    case AstBinaryOperator::ContainedBy:
    case AstBinaryOperator::Overlaps:
      return Precedence::Other;
  }
  return Precedence::Other;
}

// True for the levels whose operators do not chain (an operand at the same level needs
// parentheses on either side).
inline constexpr bool is_non_associative(Precedence p) {
  return p == Precedence::Comparison || p == Precedence::Like;
}

// The next tighter level.
inline constexpr Precedence next_level(Precedence p) {
  return p == Precedence::Atom ? p : static_cast<Precedence>(static_cast<uint8_t>(p) + 1);
}

// AND and OR are associative: `x AND (y AND z)` means the same as `x AND y AND z`, so a
// same-operator operand on the right needs no parentheses either.
inline constexpr bool is_associative(AstBinaryOperator op) {
  return op == AstBinaryOperator::And || op == AstBinaryOperator::Or;
}

// The binding strength the left operand of `op` needs to stand without parentheses.
inline constexpr Precedence left_min(AstBinaryOperator op) {
  const Precedence p = binary_precedence(op);
  return is_non_associative(p) ? next_level(p) : p;
}

// Whether `child`, the left operand of `parent`, prints without parentheses. `->` chains to
// the left (`a -> b -> c` is `(a -> b) -> c` in every grammar that has it) but stands in
// parentheses under any other operator.
inline constexpr bool bare_left_operand(AstBinaryOperator parent, AstBinaryOperator child) {
  if (child == AstBinaryOperator::JsonArrow) return parent == AstBinaryOperator::JsonArrow;
  return binary_precedence(child) >= left_min(parent);
}

// Set operations: INTERSECT binds tighter than UNION and EXCEPT; all are left-associative.
inline constexpr int set_operator_precedence(AstSetOperator op) { return op == AstSetOperator::Intersect ? 2 : 1; }

// The binding strength of an expression node as an operand.
Precedence expr_precedence(const AstExpr& expr);

}  // namespace sql_syntax
