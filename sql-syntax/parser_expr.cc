// Expressions: precedence climbing over the infix operators, recursive descent below them.

#include <array>
#include <cstdint>

#include "sql-syntax/parser_internal.h"
#include "sql-syntax/printer.h"

namespace sql_syntax::detail {

namespace {

struct InfixBinary {
  AstBinaryOperator op;
  int precedence;
};

// The plain binary operators by token kind: one table read per token after an operand
// instead of a multi-way branch. `needs` names the grammar switch the operator depends on.
enum class InfixNeeds : uint8_t {
  Nothing, Regex, JsonArrow, IntegerDivide, DuckDbLiterals, DoubleEquals, Spaceship, Caret, Containment
};

struct InfixEntry {
  AstBinaryOperator op = AstBinaryOperator::And;
  int8_t precedence = kNoInfix;  // a level, or kNoInfix: no binary operator
  InfixNeeds needs = InfixNeeds::Nothing;
};

constexpr std::array<InfixEntry, 256> kInfixByKind = [] {
  using Op = AstBinaryOperator;
  std::array<InfixEntry, 256> t{};
  // Every entry is given its member initializers here: built with GCC 12, the entries after
  // the last kind assigned below were found zeroed (precedence 0: an operator).
  for (InfixEntry& e : t) e = InfixEntry{};
  // Each operator binds at the level the printer gives it (precedence.h), so the two agree.
  auto set = [&t](TokenKind k, Op op, InfixNeeds needs = InfixNeeds::Nothing) {
    t[static_cast<uint8_t>(k)] = InfixEntry{op, static_cast<int8_t>(level(binary_precedence(op))), needs};
  };
  set(TokenKind::Eq, Op::Eq);
  set(TokenKind::EqEq, Op::Eq, InfixNeeds::DoubleEquals);
  set(TokenKind::LtGt, Op::NotEq);
  set(TokenKind::BangEq, Op::NotEq);
  set(TokenKind::Lt, Op::Lt);
  set(TokenKind::LtEq, Op::LtEq);
  set(TokenKind::Gt, Op::Gt);
  set(TokenKind::GtEq, Op::GtEq);
  set(TokenKind::Spaceship, Op::NullSafeEq, InfixNeeds::Spaceship);
  set(TokenKind::Concat, Op::StringConcat);
  set(TokenKind::Ampersand, Op::BitwiseAnd);
  set(TokenKind::Pipe, Op::BitwiseOr);
  set(TokenKind::Hash, Op::BitwiseXor);
  set(TokenKind::ShiftLeft, Op::ShiftLeft);
  set(TokenKind::ShiftRight, Op::ShiftRight);
  set(TokenKind::AtGt, Op::Contains, InfixNeeds::Containment);
  set(TokenKind::LtAt, Op::ContainedBy, InfixNeeds::Containment);
  set(TokenKind::AmpAmp, Op::Overlaps, InfixNeeds::Containment);
  set(TokenKind::Tilde, Op::RegexMatch, InfixNeeds::Regex);
  set(TokenKind::TildeStar, Op::RegexIMatch, InfixNeeds::Regex);
  set(TokenKind::BangTilde, Op::RegexNotMatch, InfixNeeds::Regex);
  set(TokenKind::BangTildeStar, Op::RegexNotIMatch, InfixNeeds::Regex);
  set(TokenKind::Arrow, Op::JsonArrow, InfixNeeds::JsonArrow);
  set(TokenKind::LongArrow, Op::JsonLongArrow, InfixNeeds::JsonArrow);
  set(TokenKind::Plus, Op::Plus);
  set(TokenKind::Minus, Op::Minus);
  set(TokenKind::Star, Op::Multiply);
  set(TokenKind::Slash, Op::Divide);
  set(TokenKind::Percent, Op::Modulo);
  set(TokenKind::DoubleSlash, Op::IntegerDivide, InfixNeeds::IntegerDivide);
  set(TokenKind::Caret, Op::Exponent, InfixNeeds::Caret);
  set(TokenKind::DoubleStar, Op::Exponent, InfixNeeds::DuckDbLiterals);
  return t;
}();

// The plain binary operator a token spells in this grammar, if any.
std::optional<InfixBinary> binary_operator(const Token& t, const GrammarFeatures& f) {
  using Op = AstBinaryOperator;
  if (t.kind == TokenKind::Word) {
    if (t.keyword == Keyword::OR) return InfixBinary{Op::Or, level(binary_precedence(Op::Or))};
    if (t.keyword == Keyword::AND) return InfixBinary{Op::And, level(binary_precedence(Op::And))};
    return std::nullopt;
  }
  const InfixEntry& e = kInfixByKind[static_cast<uint8_t>(t.kind)];
  if (e.precedence < 0) return std::nullopt;
  if (t.kind == TokenKind::EqEq && !f.double_equals) return std::nullopt;
  // Still the equality node: printed as =, it gets the parentheses the tighter grouping needs.
  if (t.kind == TokenKind::EqEq && f.double_equals_binds_as_operator) {
    return InfixBinary{Op::Eq, level(Precedence::Other)};
  }
  switch (e.needs) {
    case InfixNeeds::Nothing:
    case InfixNeeds::DoubleEquals:
      break;
    case InfixNeeds::Regex:
      if (!f.regex_operators) return std::nullopt;
      break;
    case InfixNeeds::JsonArrow:
      if (!f.json_arrow_operators) return std::nullopt;
      break;
    case InfixNeeds::IntegerDivide:
      if (!f.integer_divide_operator) return std::nullopt;
      break;
    case InfixNeeds::DuckDbLiterals:
      if (!f.duckdb_literals) return std::nullopt;
      break;
    case InfixNeeds::Spaceship:
      if (!f.spaceship_operator) return std::nullopt;
      break;
    case InfixNeeds::Caret:
      if (!f.caret_operator) return std::nullopt;
      break;
    case InfixNeeds::Containment:
      if (!f.containment_operators) return std::nullopt;
      break;
  }
  return InfixBinary{e.op, e.precedence};
}

// What a word after an operand does, by keyword: the level of the operator it starts, or
// kNoInfix. NOT and AT start an operator only together with the words after them.
constexpr int kInfixNot = 100;  // NOT IN / NOT LIKE ...: the like level, else nothing
constexpr int kInfixAt = 101;   // AT TIME ZONE, else nothing
constexpr int kInfixLikeGated = 102;  // ILIKE, SIMILAR, GLOB, RLIKE, REGEXP: the like level where the grammar has it

constexpr size_t kKeywordCount = 1
#define SQL_SYNTAX_KEYWORD_COUNT(k) +1
    SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_COUNT)
#undef SQL_SYNTAX_KEYWORD_COUNT
    ;
static_assert(kKeywordCount <= 256, "keyword tables are indexed by one byte");

constexpr std::array<int8_t, 256> kInfixByKeyword = [] {
  std::array<int8_t, 256> t{};
  t.fill(kNoInfix);
  auto set = [&t](Keyword k, int precedence) { t[static_cast<uint8_t>(k)] = static_cast<int8_t>(precedence); };
  set(Keyword::OR, level(binary_precedence(AstBinaryOperator::Or)));
  set(Keyword::AND, level(binary_precedence(AstBinaryOperator::And)));
  set(Keyword::IS, level(Precedence::Is));
  set(Keyword::ISNULL, level(Precedence::Is));
  set(Keyword::NOTNULL, level(Precedence::Is));
  for (Keyword k : {Keyword::IN, Keyword::BETWEEN, Keyword::LIKE}) set(k, level(Precedence::Like));
  for (Keyword k : {Keyword::ILIKE, Keyword::SIMILAR, Keyword::GLOB, Keyword::RLIKE, Keyword::REGEXP})
    set(k, kInfixLikeGated);
  set(Keyword::COLLATE, level(Precedence::Collate));
  set(Keyword::NOT, kInfixNot);
  set(Keyword::AT, kInfixAt);
  return t;
}();

bool is_like_keyword(Keyword k, const GrammarFeatures& f) {
  switch (k) {
    case Keyword::IN: case Keyword::BETWEEN: case Keyword::LIKE:
      return true;
    case Keyword::ILIKE: return f.ilike_operator;
    case Keyword::SIMILAR: return f.similar_to;
    case Keyword::GLOB: return f.glob_operator;
    case Keyword::RLIKE: case Keyword::REGEXP: return f.rlike_operators;
    default:
      return false;
  }
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Interval units as DuckDB and PostgreSQL spell them (singular and plural).
bool is_interval_unit_word(std::string_view word) {
  static constexpr std::string_view kUnits[] = {
      "YEAR",   "YEARS",   "MONTH",       "MONTHS",       "DAY",         "DAYS",         "HOUR",
      "HOURS",  "MINUTE",  "MINUTES",     "SECOND",       "SECONDS",     "MILLISECOND",  "MILLISECONDS",
      "MICROSECOND", "MICROSECONDS", "WEEK", "WEEKS", "QUARTER", "QUARTERS", "DECADE", "DECADES",
      "CENTURY", "CENTURIES", "MILLENNIUM", "MILLENNIA"};
  if (word.size() > 12) return false;
  for (std::string_view u : kUnits)
    if (equals_ascii_upper(word, u)) return true;
  return false;
}

// Type words printed in upper case; anything else (user types, ClickHouse's case-sensitive
// names such as Nullable or DateTime64) keeps its spelling.
bool is_standard_type_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "ARRAY", "BIGINT", "BINARY", "BIT", "BLOB", "BOOL", "BOOLEAN", "BPCHAR", "BYTEA", "CHAR",
      "CHARACTER", "DATE", "DATETIME", "DEC", "DECIMAL", "DOUBLE", "ENUM", "FLOAT", "FLOAT4", "FLOAT8",
      "HUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "INTEGER", "INTERVAL", "JSON", "JSONB", "LIST",
      "LONG", "MAP", "NATIONAL", "NUMERIC", "NVARCHAR", "PRECISION", "REAL", "ROW", "SIGNED",
      "SMALLINT", "STRUCT", "TEXT", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "TIMETZ", "TINYINT", "UBIGINT",
      "UHUGEINT", "UINTEGER", "UNION", "UNSIGNED", "USMALLINT", "UTINYINT", "UUID", "VARBINARY",
      "VARCHAR", "VARYING", "VARINT", "ZONE", "WITH", "WITHOUT"};
  if (word.size() > 11) return false;
  for (std::string_view w : kWords)
    if (equals_ascii_upper(word, w)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operators


void Parser::parse_expr_into(AstExpr& slot) {
  // The fresh expression in `slot` is replaced by one built right there, rather than by a
  // temporary moved in and destroyed. Should parsing fail, the slot gets a fresh expression
  // back, so whatever holds it can still be destroyed.
  slot.~AstExpr();
  try {
    ::new (static_cast<void*>(&slot)) AstExpr(parse_expr());
  } catch (...) {
    ::new (static_cast<void*>(&slot)) AstExpr();
    throw;
  }
}

void Parser::parse_expr_into(Box<AstExpr>& slot) {
  // Built in its heap block: no temporary node to move and destroy.
  slot.build([&] { return parse_expr(); });
}

// The level of the infix operator the token `ahead` starts after an operand, or kNoInfix: one
// table read for nearly every token, so the operator loop ends cheaply after most operands.
[[gnu::always_inline]] inline int Parser::infix_precedence(size_t ahead) const {
  const Token& t = peek(ahead);
  if (t.kind == TokenKind::Word) {
    const int p = kInfixByKeyword[static_cast<uint8_t>(t.keyword)];
    if (p == kNoInfix && t.keyword == Keyword::None && f_.operator_keyword && at_operator_keyword(ahead)) {
      return level(Precedence::Other);
    }
    if (p < kInfixNot) return p;
    if (p == kInfixNot) {
      const Token& next = peek(ahead + 1);
      return next.kind == TokenKind::Word && is_like_keyword(next.keyword, f_) ? level(Precedence::Like) : kNoInfix;
    }
    if (p == kInfixLikeGated) return is_like_keyword(t.keyword, f_) ? level(Precedence::Like) : kNoInfix;
    return at_kw(Keyword::TIME, ahead + 1) && at_kw(Keyword::ZONE, ahead + 2) ? level(Precedence::AtTimeZone) : kNoInfix;
  }
  const InfixEntry& e = kInfixByKind[static_cast<uint8_t>(t.kind)];
  if (e.needs == InfixNeeds::Nothing) return e.precedence;
  // DuckDB reads "->" below every other operator (see parse_binary).
  if (t.kind == TokenKind::Arrow && f_.duckdb_literals) return level(Precedence::Lambda);
  const auto bin = binary_operator(t, f_);
  return bin ? bin->precedence : kNoInfix;
}

[[gnu::always_inline]] inline bool Parser::at_parameterless_call_word() const {
  // Their lengths rule out nearly every other word at once.
  const size_t length = peek().length;
  constexpr uint32_t kLengths = 1u << 4 | 1u << 12 | 1u << 14 | 1u << 15;
  if (length > 15 || !(kLengths >> length & 1)) return false;
  return at_word("USER") || at_word("CURRENT_ROLE") || at_word("CURRENT_SCHEMA") || at_word("CURRENT_CATALOG");
}

[[gnu::always_inline]] inline bool Parser::at_prefix_operator() const {
  const Token& t = peek();
  if (t.kind == TokenKind::Word) {
    return t.keyword == Keyword::NOT || (t.keyword == Keyword::None && f_.operator_keyword && at_operator_keyword(0));
  }
  return t.kind == TokenKind::Minus || t.kind == TokenKind::Plus || t.kind == TokenKind::Tilde ||
         t.kind == TokenKind::NamedOperator;
}

bool Parser::at_operator_keyword(size_t ahead) const {
  return at(TokenKind::LParen, ahead + 1) && at_word("OPERATOR", ahead);
}

void Parser::parse_named_operator_symbol(AstNamedOperator& op) {
  if (at(TokenKind::NamedOperator)) {
    op.symbol = std::string(advance().text(sql_));
    return;
  }
  // OPERATOR ( [schema .]* op )
  op.operator_keyword = true;
  advance();
  advance();
  while (at_ident() && at(TokenKind::Dot, 1)) {
    fill_ident(op.schema.emplace_back(), advance());
    advance();
  }
  const Token& t = peek();
  // Every token kind from = on is an operator (tokenizer.h lists them last).
  if (t.kind < TokenKind::Eq) fail_expected("an operator");
  op.symbol = std::string(advance().text(sql_));
  expect(TokenKind::RParen, ")");
}

[[gnu::always_inline]] inline AstExpr Parser::parse_primary() {
  // Names and literals, by far the most frequent primaries, are told apart here; everything
  // else is read by parse_other_primary.
  const Token& t = peek();
  if ((t.kind == TokenKind::Word && t.keyword == Keyword::None && !at_parameterless_call_word()) ||
      t.kind == TokenKind::QuotedIdent) {
    return parse_name_expr();
  }
  if (t.kind == TokenKind::Number || t.kind == TokenKind::String) return parse_literal();
  return parse_other_primary();
}

[[gnu::always_inline]] inline AstExpr Parser::parse_postfixed_primary() {
  // One named result on every path, so it is built in the caller's slot, never moved.
  AstExpr expr = parse_primary();
  if (at(TokenKind::DoubleColon) || at(TokenKind::LBracket) || at(TokenKind::Dot)) {
    int wraps = 0;
    parse_postfix(expr, wraps);
  }
  return expr;
}

[[gnu::always_inline]] inline AstExpr Parser::parse_operand_and_operators(Precedence min_precedence) {
  AstExpr lhs = at_prefix_operator() ? parse_prefix() : parse_postfixed_primary();
  // Most operands stand alone: the operator loop, with all it keeps track of, is entered
  // only when an operator binding tightly enough follows.
  if (infix_precedence(0) >= level(min_precedence)) parse_infix_operators(lhs, min_precedence);
  return lhs;
}

AstExpr Parser::parse_binary(Precedence min_precedence) { return parse_operand_and_operators(min_precedence); }

AstExpr Parser::parse_expr() {
  DepthGuard guard(*this);
  return parse_operand_and_operators(Precedence::Lambda);
}

namespace {

// Moves `from` into a new block in `box`. The kinds a left operand mostly has (names, calls,
// literals, an operation of a tighter level) are moved by their type after tests of the kind:
// the move of the variant itself dispatches through a table of calls, whose target follows
// the text and predicts poorly.
template <class Kind>
[[gnu::always_inline]] inline void move_kind_into_box(Box<AstExpr>& box, AstExpr& from) {
  box.build([&] { return AstExpr(std::move(*std::get_if<Kind>(&from.node))); });
}

void move_into_box(Box<AstExpr>& box, AstExpr& from) {
  const AstExprKind kind = from.kind();
  if (kind == AstExprKind::CompoundIdentifier) return move_kind_into_box<AstCompoundIdent>(box, from);
  if (kind == AstExprKind::Identifier) return move_kind_into_box<AstIdent>(box, from);
  if (kind == AstExprKind::FunctionCall) return move_kind_into_box<AstFunctionCall>(box, from);
  if (kind == AstExprKind::Literal) return move_kind_into_box<AstLiteral>(box, from);
  if (kind == AstExprKind::BinaryOp) return move_kind_into_box<AstBinaryOp>(box, from);
  box.build([&] { return std::move(from); });
}

}  // namespace

void Parser::parse_infix_operators(AstExpr& lhs, Precedence min_precedence) {
  size_t operands = 1;
  // Nodes other than binary operations that wrap the left operand (IS NULL, IN, BETWEEN ...)
  // nest the tree like parentheses do, so they count against the nesting limit.
  int wraps = 0;
  auto wrap = [&] {
    if (depth_ + ++wraps > kMaxNestingDepth) fail_recursion();
  };
  // Makes `lhs` the left operand of a binary operation whose right operand comes next.
  auto binary = [&](AstBinaryOperator op, int precedence) {
    step();  // the operator
    // Both operands go straight into their heap blocks; the node is built where it stays.
    Box<AstExpr> right;
    right.build([&] { return parse_binary(next_level(static_cast<Precedence>(precedence))); });
    check_chain(++operands);
    Box<AstExpr> left;
    move_into_box(left, lhs);
    AstBinaryOp& node = lhs.node.emplace<AstBinaryOp>();
    node.op = op;
    node.left = std::move(left);
    node.right = std::move(right);
  };
  while (true) {
    const Token& t = peek();
    const int precedence = infix_precedence(0);
    if (precedence < level(min_precedence)) break;
    if (t.kind != TokenKind::Word) {
      if (t.kind == TokenKind::Arrow && f_.duckdb_literals) {
        // DuckDB reads "->" below every other operator, with everything to its right up to the
        // next "->" as the right side: x -> x + 1 is a lambda, t.j -> 'a' = 'x' means
        // t.j -> ('a' = 'x'), and t.j -> 'a' -> 'b' means (t.j -> 'a') -> 'b'.
        advance();
        check_chain(++operands);
        lhs = parse_arrow(std::move(lhs));
        continue;
      }
      const InfixEntry& e = kInfixByKind[static_cast<uint8_t>(t.kind)];
      const AstBinaryOperator op = e.needs == InfixNeeds::Nothing ? e.op : binary_operator(t, f_)->op;
      if (f_.quantified_comparisons &&
          (precedence == level(Precedence::Comparison) || t.kind == TokenKind::EqEq) && peek(1).kind == TokenKind::Word &&
          (peek(1).keyword == Keyword::ANY || peek(1).keyword == Keyword::SOME ||
           peek(1).keyword == Keyword::ALL) &&
          peek(2).kind == TokenKind::LParen) {
        advance();
        Keyword q = advance().keyword;
        wrap();
        AstAnyAll any;
        any.op = op;
        any.quantifier = q == Keyword::ANY ? AstQuantifier::Any : q == Keyword::SOME ? AstQuantifier::Some
                                                                                     : AstQuantifier::All;
        any.left = std::move(lhs);
        any.right = parse_paren_expr();
        lhs = std::move(any);
        continue;
      }
      binary(op, precedence);
      continue;
    }
    const Keyword kw = t.keyword;
    if (kw == Keyword::None) {  // OPERATOR(schema.op), as infix_precedence found
      wrap();
      check_chain(++operands);
      AstNamedOperator op;
      op.left = std::move(lhs);
      parse_named_operator_symbol(op);
      op.right = parse_binary(next_level(Precedence::Other));
      lhs = std::move(op);
      continue;
    }
    if (kw == Keyword::OR || kw == Keyword::AND) {
      binary(kw == Keyword::OR ? AstBinaryOperator::Or : AstBinaryOperator::And, precedence);
      continue;
    }
    if (kw == Keyword::IS || kw == Keyword::ISNULL || kw == Keyword::NOTNULL) {
      advance();
      wrap();
      if (kw == Keyword::ISNULL || kw == Keyword::NOTNULL) {
        lhs = AstIsNull{std::move(lhs), kw == Keyword::NOTNULL};
        continue;
      }
      bool negated = eat_kw(Keyword::NOT);
      if (eat_kw(Keyword::NULL_)) {
        lhs = AstIsNull{std::move(lhs), negated};
      } else if (eat_kw(Keyword::TRUE)) {
        lhs = AstIsBool{std::move(lhs), AstTruthValue::True, negated};
      } else if (eat_kw(Keyword::FALSE)) {
        lhs = AstIsBool{std::move(lhs), AstTruthValue::False, negated};
      } else if (eat_kw(Keyword::UNKNOWN)) {
        lhs = AstIsBool{std::move(lhs), AstTruthValue::Unknown, negated};
      } else if (eat_kw(Keyword::DISTINCT)) {
        expect_kw(Keyword::FROM);
        AstExpr rhs = parse_binary(next_level(Precedence::Is));
        lhs = AstIsDistinctFrom{std::move(lhs), std::move(rhs), negated};
      } else if (f_.is_comparison) {
        // a IS b: whether the two are not distinct; a IS NOT b: whether they are.
        AstExpr rhs = parse_binary(next_level(Precedence::Is));
        lhs = AstIsDistinctFrom{std::move(lhs), std::move(rhs), !negated, true};
      } else {
        fail_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM");
      }
      continue;
    }
    if (kw == Keyword::AT) {  // AT TIME ZONE, as infix_precedence found
      advance();
      advance();
      advance();
      wrap();
      AstExpr zone = parse_binary(next_level(Precedence::AtTimeZone));
      lhs = AstAtTimeZone{std::move(lhs), std::move(zone)};
      continue;
    }
    if (kw == Keyword::COLLATE) {
      advance();
      wrap();
      AstCollate collate;
      collate.expr = std::move(lhs);
      if (at(TokenKind::String)) {
        // COLLATE 'name' is kept as a quoted name.
        collate.collation.parts.push_back(AstIdent{string_literal(advance()).text, '"', {}});
      } else {
        collate.collation = parse_qualified_name("a collation name");
      }
      lhs = std::move(collate);
      continue;
    }
    // [NOT] IN / BETWEEN / LIKE ..., as infix_precedence found.
    const bool negated = kw == Keyword::NOT;
    const Keyword op_kw = negated ? peek(1).keyword : kw;
    if (negated) advance();
    advance();
    wrap();
    switch (op_kw) {
      case Keyword::IN: {
        if (!at(TokenKind::LParen)) fail_expected("(");
        if (paren_is_subquery(pos())) {
          advance();
          AstInSubquery in;
          in.expr = std::move(lhs);
          parse_query_into(in.subquery);
          in.negated = negated;
          expect(TokenKind::RParen, ")");
          lhs = std::move(in);
        } else {
          advance();
          AstInList in;
          in.expr = std::move(lhs);
          in.list = parse_expr_list();
          in.negated = negated;
          expect(TokenKind::RParen, ")");
          lhs = std::move(in);
        }
        break;
      }
      case Keyword::BETWEEN: {
        AstBetween between;
        between.expr = std::move(lhs);
        between.negated = negated;
        // Each operand is built in its block, not made aside and moved in.
        between.low.build([&] { return parse_binary(next_level(Precedence::Like)); });
        expect_kw(Keyword::AND);
        between.high.build([&] { return parse_binary(next_level(Precedence::Like)); });
        lhs = std::move(between);
        break;
      }
      default: {
        AstLike like;
        like.negated = negated;
        switch (op_kw) {
          case Keyword::LIKE: like.kind = AstLikeKind::Like; break;
          case Keyword::ILIKE: like.kind = AstLikeKind::ILike; break;
          case Keyword::GLOB: like.kind = AstLikeKind::Glob; break;
          case Keyword::SIMILAR:
            expect_kw(Keyword::TO);
            like.kind = AstLikeKind::SimilarTo;
            break;
          default: like.kind = AstLikeKind::RLike; break;
        }
        like.expr = std::move(lhs);
        // LIKE ANY (...) is a quantified form, not a call of a function named any.
        if (f_.any_some_reserved && (at_kw(Keyword::ANY) || at_kw(Keyword::SOME) || at_kw(Keyword::ALL)))
          fail_expected("a pattern");
        like.pattern.build([&] { return parse_binary(next_level(Precedence::Like)); });
        if (eat_kw(Keyword::ESCAPE)) like.escape.build([&] { return parse_binary(next_level(Precedence::Like)); });
        lhs = std::move(like);
        break;
      }
    }
  }
}

AstExpr Parser::parse_prefix() {
  const Token& t = peek();
  if (t.kind == TokenKind::NamedOperator ||
      (t.kind == TokenKind::Word && t.keyword == Keyword::None && f_.operator_keyword && at_operator_keyword(0))) {
    // |/ x, ||/ x, @ x, OPERATOR(s.op) x: the operand runs on over every operator that binds
    // tighter than the other operators (|/ 4 + 5 is |/ (4 + 5)), also where a tighter operator
    // takes this as its operand: 2 * |/ 4 + 5 is 2 * (|/ (4 + 5)), as the databases read it.
    // The printer puts such an operand in parentheses.
    DepthGuard guard(*this);
    AstNamedOperator op;
    parse_named_operator_symbol(op);
    op.right = parse_binary(next_level(Precedence::Other));
    return op;
  }
  if (t.kind == TokenKind::Word && t.keyword == Keyword::NOT) {
    DepthGuard guard(*this);
    advance();
    if (at_kw(Keyword::EXISTS) && at(TokenKind::LParen, 1)) {
      advance();
      advance();
      AstExists exists;
      parse_query_into(exists.subquery);
      exists.negated = true;
      expect(TokenKind::RParen, ")");
      return exists;
    }
    AstExpr operand = parse_binary(Precedence::Is);
    return AstUnaryOp{AstUnaryOperator::Not, std::move(operand)};
  }
  if (t.kind == TokenKind::Minus || t.kind == TokenKind::Plus || t.kind == TokenKind::Tilde) {
    DepthGuard guard(*this);
    AstUnaryOperator op = t.kind == TokenKind::Minus ? AstUnaryOperator::Minus
                          : t.kind == TokenKind::Plus ? AstUnaryOperator::Plus
                                                      : AstUnaryOperator::BitwiseNot;
    advance();
    AstExpr operand = parse_prefix();
    return AstUnaryOp{op, std::move(operand)};
  }
  return parse_postfixed_primary();
}

namespace {

// The operands PostgreSQL subscripts: names, parameters, parenthesised forms and subqueries, and
// subscripts and fields of those.
bool takes_subscript(const AstExpr& e) {
  switch (e.kind()) {
    case AstExprKind::Identifier:
    case AstExprKind::CompoundIdentifier:
    case AstExprKind::Nested:
    case AstExprKind::ScalarSubquery:
    case AstExprKind::Subscript:
    case AstExprKind::FieldAccess:
      return true;
    case AstExprKind::Literal:
      return e.as<AstLiteral>()->kind == AstLiteralKind::Placeholder;
    default:
      return false;
  }
}

}  // namespace

void Parser::parse_postfix(AstExpr& expr, int& wraps) {
  while (true) {
    if (at(TokenKind::DoubleColon) && f_.double_colon_cast) {
      advance();
      if (depth_ + ++wraps > kMaxNestingDepth) fail_recursion();
      AstCast cast;
      cast.kind = AstCastKind::DoubleColon;
      cast.expr = std::move(expr);
      cast.type = parse_data_type();
      expr = std::move(cast);
      continue;
    }
    if (at(TokenKind::LBracket)) {
      if (!f_.subscript_after_any_operand && !takes_subscript(expr)) return;
      if (depth_ + ++wraps > kMaxNestingDepth) fail_recursion();
      expr = parse_subscript(std::move(expr));
      continue;
    }
    if (at(TokenKind::Dot) && f_.field_selection && at_ident(1)) {
      // (expr).field: after parentheses, a subquery, or another field or subscript of one, and
      // where the grammar has it after a call. A name's dots were read with the name.
      const AstExprKind kind = expr.kind();
      if (kind != AstExprKind::Nested && kind != AstExprKind::ScalarSubquery && kind != AstExprKind::FieldAccess &&
          kind != AstExprKind::Subscript && !(kind == AstExprKind::FunctionCall && f_.call_field_selection)) {
        return;
      }
      // A field spelled like a reserved word would print quoted, keeping its case: another name
      // where quoted names keep their case. Refused rather than read.
      if (peek(1).kind == TokenKind::Word && quotes_unquoted_name(peek(1).text(sql_), false)) return;
      // CURRENT_DATE.x is no field of a call written without parentheses.
      if (kind == AstExprKind::FunctionCall && std::holds_alternative<AstFunctionArgsNone>(expr.as<AstFunctionCall>()->args))
        return;
      advance();
      if (depth_ + ++wraps > kMaxNestingDepth) fail_recursion();
      AstFieldAccess field;
      fill_ident(field.field, advance());
      field.expr = std::move(expr);
      expr = std::move(field);
      continue;
    }
    return;
  }
}

AstExpr Parser::parse_subscript(AstExpr base) {
  expect(TokenKind::LBracket, "[");
  AstSubscript sub;
  sub.expr = std::move(base);
  Box<AstExpr> first;
  if (!at(TokenKind::Colon)) first = parse_expr();
  if (eat(TokenKind::Colon)) {
    sub.is_slice = true;
    sub.lower = std::move(first);
    if (!at(TokenKind::Colon) && !at(TokenKind::RBracket)) sub.upper = parse_expr();
    if (f_.slice_stride && eat(TokenKind::Colon)) {
      if (!at(TokenKind::RBracket)) sub.stride = parse_expr();
    }
  } else {
    sub.index = std::move(first);
  }
  expect(TokenKind::RBracket, "]");
  return sub;
}

// ---------------------------------------------------------------------------------------------
// Primaries

AstLiteral Parser::string_literal(const Token& token) const {
  AstLiteral lit;
  fill_string_literal(lit, token);
  return lit;
}

void Parser::fill_string_literal(AstLiteral& lit, const Token& token) const {
  auto undouble = [&](std::string_view body, bool backslashes) {
    // Most strings hold no quote or escape: one copy.
    if (body.find('\'') == std::string_view::npos && (!backslashes || body.find('\\') == std::string_view::npos)) {
      lit.text.append(body.data(), body.size());  // the literal is fresh: append is the cheap assign
      return;
    }
    std::string& out = lit.text;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      if (backslashes && body[i] == '\\' && i + 1 < body.size()) {
        if (body[i + 1] == '\'') {
          out.push_back('\'');
        } else {
          out.push_back(body[i]);
          out.push_back(body[i + 1]);
        }
        ++i;
        continue;
      }
      out.push_back(body[i]);
      if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
    }
  };
  const std::string_view text = token.text(sql_);
  switch (token.kind) {
    case TokenKind::String:
      lit.kind = AstLiteralKind::String;
      undouble(text.substr(1, text.size() - 2), f_.backslash_string_escapes);
      break;
    case TokenKind::NationalString:
      lit.kind = AstLiteralKind::NationalString;
      undouble(text.substr(2, text.size() - 3), false);
      break;
    case TokenKind::EscapeString:
      lit.kind = AstLiteralKind::EscapeString;
      lit.text = std::string(text.substr(2, text.size() - 3));
      break;
    case TokenKind::HexString:
      lit.kind = AstLiteralKind::HexString;
      undouble(text.substr(2, text.size() - 3), false);
      break;
    case TokenKind::DollarString: {
      size_t tag_end = text.find('$', 1);
      std::string_view tag = text.substr(1, tag_end - 1);
      lit.kind = AstLiteralKind::DollarString;
      lit.type_name = std::string(tag);
      lit.text = std::string(text.substr(tag_end + 1, text.size() - 2 * (tag_end + 1)));
      break;
    }
    default:
      break;
  }
}

AstExpr Parser::parse_literal() {
  // Built in the node it returns.
  AstExpr e(std::in_place_type<AstLiteral>);
  AstLiteral& lit = std::get<AstLiteral>(e.node);
  const Token& t = advance();
  if (t.kind == TokenKind::Number) {
    lit.kind = AstLiteralKind::Number;
    lit.text.append(sql_.data() + t.offset, t.length);
  } else {
    fill_string_literal(lit, t);
  }
  return e;
}

AstExpr Parser::parse_other_primary() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Number:
      advance();
      return AstLiteral::number(std::string(t.text(sql_)));
    case TokenKind::String:
    case TokenKind::NationalString:
    case TokenKind::EscapeString:
    case TokenKind::HexString:
    case TokenKind::DollarString:
      advance();
      return string_literal(t);
    case TokenKind::Placeholder: {
      const std::string_view text = t.text(sql_);
      if ((text[0] == '?' && !f_.question_placeholders) ||
          (text[0] == '$' && text.size() > 1 && !(text[1] >= '0' && text[1] <= '9') &&
           !f_.named_dollar_placeholders))
        fail_expected("an expression");
      advance();
      AstLiteral lit;
      lit.kind = AstLiteralKind::Placeholder;
      lit.text = std::string(text);
      return lit;
    }
    case TokenKind::LParen:
      return parse_paren_expr();
    case TokenKind::LBracket:
      if (f_.bare_list_literals) return parse_array_literal(false);
      break;
    case TokenKind::LBrace:
      if (f_.duckdb_literals) return parse_struct_literal();
      break;
    case TokenKind::QuotedIdent:
      return parse_name_expr();
    case TokenKind::Word:
      break;
    default:
      fail_expected("an expression");
  }
  if (t.kind != TokenKind::Word) fail_expected("an expression");
  switch (t.keyword) {
    case Keyword::TRUE: advance(); return AstLiteral::boolean_value(true);
    case Keyword::FALSE: advance(); return AstLiteral::boolean_value(false);
    case Keyword::NULL_: advance(); return AstLiteral::null();
    case Keyword::CASE: return parse_case();
    case Keyword::CAST:
      if (at(TokenKind::LParen, 1)) return parse_cast(AstCastKind::Cast);
      break;
    case Keyword::TRY_CAST:
      if (f_.try_cast && at(TokenKind::LParen, 1)) return parse_cast(AstCastKind::TryCast);
      break;
    case Keyword::EXISTS:
      if (at(TokenKind::LParen, 1)) {
        advance();
        advance();
        AstExists exists;
        parse_query_into(exists.subquery);
        expect(TokenKind::RParen, ")");
        return exists;
      }
      break;
    case Keyword::INTERVAL:
      if (f_.interval_literals) return parse_interval();
      break;
    case Keyword::EXTRACT:
      if (f_.extract_from && at(TokenKind::LParen, 1)) return parse_extract();
      break;
    case Keyword::ANY:
    case Keyword::SOME:
      if (f_.any_some_reserved && at(TokenKind::LParen, 1)) fail_expected("an expression");
      break;
    case Keyword::ARRAY:
      if (f_.array_constructor && at(TokenKind::LBracket, 1)) {
        advance();
        return parse_array_literal(true);
      }
      break;
    case Keyword::ROW:
      if (at(TokenKind::LParen, 1)) {
        advance();
        advance();
        AstTuple tuple;
        tuple.row_keyword = true;
        if (!at(TokenKind::RParen)) tuple.elements = parse_expr_list();
        expect(TokenKind::RParen, ")");
        return tuple;
      }
      break;
    case Keyword::MAP:
      if (f_.duckdb_literals && at(TokenKind::LBrace, 1)) return parse_map_literal();
      break;
    case Keyword::GROUPING:
      if (f_.grouping_sets && at_kw(Keyword::SETS, 1)) return parse_grouping_sets();
      break;
    case Keyword::LAMBDA:
      if (f_.duckdb_literals && at(TokenKind::Word, 1) &&
          (at(TokenKind::Colon, 2) || at(TokenKind::Comma, 2))) {
        advance();
        std::vector<AstIdent> params;
        do {
          params.push_back(parse_ident("a lambda parameter"));
        } while (eat(TokenKind::Comma));
        expect(TokenKind::Colon, ":");
        DepthGuard guard(*this);
        AstLambda lambda;
        lambda.params = std::move(params);
        lambda.body = parse_binary(Precedence::Lambda);
        lambda.keyword_form = true;
        return lambda;
      }
      break;
    case Keyword::DATE:
    case Keyword::TIME:
    case Keyword::TIMESTAMP:
    case Keyword::TIMESTAMPTZ:
      if (f_.typed_string_literals && at(TokenKind::String, 1)) {
        advance();
        AstLiteral lit = string_literal(advance());
        lit.kind = AstLiteralKind::TypedString;
        lit.type_name = std::string(keyword_text(t.keyword));
        return lit;
      }
      break;
    case Keyword::CURRENT_DATE:
    case Keyword::CURRENT_TIME:
    case Keyword::CURRENT_TIMESTAMP:
    case Keyword::LOCALTIME:
    case Keyword::LOCALTIMESTAMP:
    case Keyword::CURRENT_USER:
    case Keyword::SESSION_USER:
      if (!at(TokenKind::LParen, 1)) {
        AstFunctionCall call;
        fill_word(call.name.parts.emplace_back(), advance());
        call.args = AstFunctionArgsNone{};
        return call;
      }
      break;
    default:
      break;
  }
  if (t.keyword != Keyword::None && is_reserved_for_expression(t.keyword)) fail_expected("an expression");
  if (f_.function_only_keywords && !at(TokenKind::LParen, 1) && is_function_only_keyword(t.keyword))
    fail_expected("an expression");
  // Words that PostgreSQL and DuckDB read as parameterless calls: kept as calls, so a column
  // of the same name is never what they turn into.
  if (at_parameterless_call_word() && !at(TokenKind::LParen, 1) && !at(TokenKind::Dot, 1)) {
    AstFunctionCall call;
    fill_word(call.name.parts.emplace_back(), advance());
    call.args = AstFunctionArgsNone{};
    return call;
  }
  return parse_name_expr();
}

AstExpr Parser::parse_name_expr() {
  // The name's shape is read ahead (name (. name)*, then maybe "("), so its parts are built
  // in place in the node that keeps them, stepping over tokens seen to be names and dots.
  size_t parts = 1;
  while (at(TokenKind::Dot, 2 * parts - 1) && at_ident(2 * parts)) ++parts;
  auto fill_parts = [&](auto& out) {
    out.reserve(parts);
    for (size_t i = 0; i < parts; ++i) {
      if (i > 0) step();  // the dot
      fill_ident(out.emplace_back(), step());
    }
  };
  // One named result on every path, so the node is built in the caller's slot.
  const bool call = at(TokenKind::LParen, 2 * parts - 1);
  // A called function's name prints its reserved words bare but for a leading one that is no
  // function name.
  auto fill_call_parts = [&](auto& out) {
    out.reserve(parts);
    for (size_t i = 0; i < parts; ++i) {
      if (i > 0) step();  // the dot
      const Token& t = step();
      if (t.kind != TokenKind::Word) {
        fill_ident(out.emplace_back(), t);
        continue;
      }
      if (i == 0 && f_.case_folded_names) check_folded_name(t, true);
      fill_word(out.emplace_back(), t);
    }
  };
  AstExpr e = call         ? AstExpr(std::in_place_type<AstFunctionCall>)
              : parts == 1 ? AstExpr(std::in_place_type<AstIdent>)
                           : AstExpr(std::in_place_type<AstCompoundIdent>);
  if (call) {
    AstFunctionCall& c = std::get<AstFunctionCall>(e.node);
    fill_call_parts(c.name.parts);
    parse_function_call(c);
  } else if (parts == 1) {
    // Most names are one plain column reference: no list needed.
    fill_ident(std::get<AstIdent>(e.node), step());
  } else {
    fill_parts(std::get<AstCompoundIdent>(e.node).parts);
  }
  return e;
}

namespace {

// Whether an arrow (`->`, `->>` or a lambda) stands at the left edge of the text of `e`: `e`
// itself or, through every node written with its first operand on the left, that operand.
bool left_edge_has_arrow(const AstExpr& e) {
  const AstExpr* at = &e;
  while (at) {
    const AstExpr::Node& n = at->node;
    const Box<AstExpr>* next = nullptr;
    if (std::holds_alternative<AstLambda>(n)) return true;
    if (auto* b = std::get_if<AstBinaryOp>(&n)) {
      if (b->op == AstBinaryOperator::JsonArrow || b->op == AstBinaryOperator::JsonLongArrow) return true;
      next = &b->left;
    } else if (auto* x = std::get_if<AstIsNull>(&n)) {
      next = &x->operand;
    } else if (auto* x = std::get_if<AstIsBool>(&n)) {
      next = &x->operand;
    } else if (auto* x = std::get_if<AstIsDistinctFrom>(&n)) {
      next = &x->left;
    } else if (auto* x = std::get_if<AstInList>(&n)) {
      next = &x->expr;
    } else if (auto* x = std::get_if<AstInSubquery>(&n)) {
      next = &x->expr;
    } else if (auto* x = std::get_if<AstBetween>(&n)) {
      next = &x->expr;
    } else if (auto* x = std::get_if<AstLike>(&n)) {
      next = &x->expr;
    } else if (auto* x = std::get_if<AstAnyAll>(&n)) {
      next = &x->left;
    } else if (auto* x = std::get_if<AstCast>(&n)) {
      if (x->kind == AstCastKind::DoubleColon) next = &x->expr;
    } else if (auto* x = std::get_if<AstAtTimeZone>(&n)) {
      next = &x->timestamp;
    } else if (auto* x = std::get_if<AstCollate>(&n)) {
      next = &x->expr;
    } else if (auto* x = std::get_if<AstSubscript>(&n)) {
      next = &x->expr;
    }
    at = next && *next ? &**next : nullptr;
  }
  return false;
}

}  // namespace

AstExpr Parser::parse_arrow(AstExpr lhs) {
  DepthGuard guard(*this);
  // Every operator but a further "->", which then takes this whole arrow as its left side.
  const Token& rhs_start = peek();
  AstExpr rhs = parse_binary(Precedence::Or);
  // Parameters: one name, or names in parentheses. DuckDB takes quoted names as parameters
  // too (`"x" -> "x" > 1` filters a list), and the printer quotes a parameter spelled like a
  // keyword (`filter -> ...` prints `"filter" -> ...`), which must read back as the same lambda.
  auto plain = [](const AstExpr& e) { return e.as<AstIdent>() != nullptr; };
  std::vector<AstIdent> params;
  bool parenthesized = false;
  if (plain(lhs)) {
    params.push_back(std::move(*lhs.as<AstIdent>()));
  } else if (auto* nested = lhs.as<AstNested>(); nested && plain(*nested->inner)) {
    params.push_back(std::move(*nested->inner->as<AstIdent>()));
    parenthesized = true;
  } else if (auto* tuple = lhs.as<AstTuple>(); tuple && !tuple->row_keyword) {
    bool all_plain = true;
    for (const AstExpr& e : tuple->elements) all_plain = all_plain && plain(e);
    if (all_plain) {
      for (AstExpr& e : tuple->elements) params.push_back(std::move(*e.as<AstIdent>()));
      parenthesized = true;
    }
  }
  if (params.empty()) {
    // DuckDB regroups `t.j -> 'a' -> 'b'` (and `t.j -> 'a' ->> 'b' = 'x'`) as a left-to-right
    // path, (t.j -> 'a') -> 'b', not as the right side read here. Its regrouping rules are not
    // ours to guess, and printing our reading would hand DuckDB another query: such chains
    // must be written with parentheses.
    if (left_edge_has_arrow(rhs)) fail_at(rhs_start, "A chain of -> and ->> operators needs parentheses");
    return AstBinaryOp(std::move(lhs), AstBinaryOperator::JsonArrow, std::move(rhs));
  }
  AstLambda lambda;
  lambda.params = std::move(params);
  lambda.parenthesized = parenthesized;
  lambda.body = std::move(rhs);
  return lambda;
}

AstExpr Parser::parse_paren_expr() {
  size_t open = pos();
  expect(TokenKind::LParen, "(");
  if (paren_is_subquery(open)) {
    AstScalarSubquery sub;
    parse_query_into(sub.query);
    expect(TokenKind::RParen, ")");
    return sub;
  }
  // The first expression is built in a block of its own, where a parenthesised expression,
  // the usual case, keeps it: made aside, it would be moved in with a dispatch on its kind.
  Box<AstExpr> first;
  first.build([&] { return parse_expr(); });
  if (at(TokenKind::Comma)) {
    AstTuple tuple;
    tuple.elements.push_back(std::move(*first));
    while (eat(TokenKind::Comma)) {
      tuple.elements.push_back(parse_expr());
    }
    expect(TokenKind::RParen, ")");
    return tuple;
  }
  expect(TokenKind::RParen, ")");
  AstNested nested;
  nested.inner = std::move(first);
  return nested;
}

std::vector<AstExpr> Parser::parse_expr_list() {
  std::vector<AstExpr> out;
  // A long list right after "(" (IN, VALUES, DISTINCT ON, ...) in a large text fills the
  // parentheses: the tokenizer counted its items. Others are estimated from their tokens.
  size_t items = 0;
  if (!parens_.empty() && cur_ != tok_ && cur_[-1].kind == TokenKind::LParen) items = items_in_parens(pos() - 1);
  out.reserve(items != 0 ? items : estimate_list_items());
  do {
    parse_expr_into(out.emplace_back());
  } while (eat(TokenKind::Comma));
  return out;
}

AstExpr Parser::parse_case() {
  DepthGuard guard(*this);
  expect_kw(Keyword::CASE);
  AstCase c;
  if (!at_kw(Keyword::WHEN)) parse_expr_into(c.operand);
  if (!at_kw(Keyword::WHEN)) fail_expected("WHEN");
  while (eat_kw(Keyword::WHEN)) {
    // Built in their list slots: an expression made aside is moved in and its emptied shell
    // destroyed, each a dispatch on its kind.
    parse_expr_into(c.conditions.emplace_back());
    expect_kw(Keyword::THEN);
    parse_expr_into(c.results.emplace_back());
  }
  if (eat_kw(Keyword::ELSE)) parse_expr_into(c.else_result);
  expect_kw(Keyword::END);
  return c;
}

AstExpr Parser::parse_cast(AstCastKind kind) {
  advance();
  expect(TokenKind::LParen, "(");
  AstCast cast;
  cast.kind = kind;
  parse_expr_into(cast.expr);
  expect_kw(Keyword::AS);
  cast.type = parse_data_type();
  expect(TokenKind::RParen, ")");
  return cast;
}

bool Parser::at_interval_unit(size_t ahead) const {
  const Token& t = peek(ahead);
  return t.kind == TokenKind::Word && is_interval_unit_word(t.text(sql_));
}

AstExpr Parser::parse_interval() {
  expect_kw(Keyword::INTERVAL);
  DepthGuard guard(*this);
  AstInterval interval;
  if (!f_.interval_expression_values && !at(TokenKind::String) && !at(TokenKind::EscapeString) &&
      !at(TokenKind::DollarString)) {
    fail_expected("a string");  // INTERVAL '1' DAY: the value is a string constant
  }
  if (at(TokenKind::Minus) || at(TokenKind::Plus)) {
    interval.value = parse_prefix();
  } else {
    interval.value = parse_primary();
  }
  if (at_interval_unit()) {
    interval.leading_unit = upper_ascii(advance().text(sql_));
    if (at_kw(Keyword::TO) && at_interval_unit(1)) {
      advance();
      interval.trailing_unit = upper_ascii(advance().text(sql_));
    }
  }
  return interval;
}

AstExpr Parser::parse_extract() {
  advance();
  expect(TokenKind::LParen, "(");
  AstExtract extract;
  if (at(TokenKind::Word)) {
    extract.field = upper_ascii(advance().text(sql_));
  } else if (at(TokenKind::String)) {
    extract.field = upper_ascii(string_literal(advance()).text);
  } else {
    fail_expected("a date part");
  }
  expect_kw(Keyword::FROM);
  parse_expr_into(extract.expr);
  expect(TokenKind::RParen, ")");
  return extract;
}

AstExpr Parser::parse_array_literal(bool named) {
  DepthGuard guard(*this);
  expect(TokenKind::LBracket, "[");
  if (!named && f_.list_comprehensions && !at(TokenKind::RBracket)) {
    AstExpr first = parse_expr();
    if (!at_kw(Keyword::FOR)) {
      AstArrayLiteral array;
      array.elements.push_back(std::move(first));
      while (eat(TokenKind::Comma)) {
        if (at(TokenKind::RBracket)) break;  // trailing comma
        array.elements.push_back(parse_expr());
      }
      expect(TokenKind::RBracket, "]");
      return array;
    }
    // [result FOR x [, i] IN list [IF condition]]
    advance();
    AstListComprehension comprehension;
    comprehension.result = std::move(first);
    do {
      comprehension.variables.push_back(parse_ident("a variable name"));
    } while (eat(TokenKind::Comma));
    expect_kw(Keyword::IN);
    parse_expr_into(comprehension.list);
    if (at_word("IF")) {
      advance();
      parse_expr_into(comprehension.condition);
    }
    expect(TokenKind::RBracket, "]");
    return comprehension;
  }
  AstArrayLiteral array;
  array.named = named;
  if (!at(TokenKind::RBracket)) {
    do {
      if (at(TokenKind::RBracket)) break;  // trailing comma
      array.elements.push_back(parse_expr());
    } while (eat(TokenKind::Comma));
  }
  expect(TokenKind::RBracket, "]");
  return array;
}

AstExpr Parser::parse_struct_literal() {
  DepthGuard guard(*this);
  expect(TokenKind::LBrace, "{");
  AstStructLiteral s;
  if (!at(TokenKind::RBrace)) {
    do {
      if (at(TokenKind::RBrace)) break;
      AstStructField field;
      if (at(TokenKind::String)) {
        const Token& k = advance();
        field.key = AstIdent{string_literal(k).text, '\'', AstSpan(k.line, k.column)};
      } else {
        field.key = parse_ident("a struct field name");
      }
      expect(TokenKind::Colon, ":");
      field.value = parse_expr();
      s.fields.push_back(std::move(field));
    } while (eat(TokenKind::Comma));
  }
  expect(TokenKind::RBrace, "}");
  return s;
}

AstExpr Parser::parse_map_literal() {
  DepthGuard guard(*this);
  advance();  // MAP
  expect(TokenKind::LBrace, "{");
  AstMapLiteral m;
  if (!at(TokenKind::RBrace)) {
    do {
      if (at(TokenKind::RBrace)) break;
      AstMapEntry entry;
      entry.key = parse_expr();
      expect(TokenKind::Colon, ":");
      entry.value = parse_expr();
      m.entries.push_back(std::move(entry));
    } while (eat(TokenKind::Comma));
  }
  expect(TokenKind::RBrace, "}");
  return m;
}

AstExpr Parser::parse_grouping_sets() {
  DepthGuard guard(*this);
  advance();  // GROUPING
  advance();  // SETS
  expect(TokenKind::LParen, "(");
  AstGroupingSets sets;
  do {
    std::vector<AstExpr> set;
    if (eat(TokenKind::LParen)) {
      if (!at(TokenKind::RParen)) set = parse_expr_list();
      expect(TokenKind::RParen, ")");
    } else {
      set.push_back(parse_expr());
    }
    sets.sets.push_back(std::move(set));
  } while (eat(TokenKind::Comma));
  expect(TokenKind::RParen, ")");
  return sets;
}

// ---------------------------------------------------------------------------------------------
// Function calls

void Parser::parse_function_arg(AstFunctionArg& arg, bool table_function) {
  const Token& t = peek();
  if (t.kind == TokenKind::Star) {
    advance();
    arg.value = AstWildcardArg{};
    return;
  }
  if (t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent) {
    // Only a name followed by "." can start `t.*`, and only one followed by an assignment
    // sign is a named argument: most arguments are told apart by the token after the first.
    const TokenKind next = peek(1).kind;
    size_t star_ahead = 0;
    if (next == TokenKind::Dot && at_qualified_wildcard(star_ahead)) {
      AstQualifiedWildcardArg w;
      w.qualifier = parse_qualified_name();
      expect(TokenKind::Dot, ".");
      expect(TokenKind::Star, "*");
      arg.value = std::move(w);
      return;
    }
    AstArgOperator op = AstArgOperator::None;
    if (next == TokenKind::Assign && f_.named_arg_assign) op = AstArgOperator::Assign;
    if (next == TokenKind::FatArrow && f_.named_arg_arrow) op = AstArgOperator::Arrow;
    // DuckDB reads `name == value` as the named parameter too, like `name = value`.
    // Where == is no operator (PostgreSQL), `name == value` is some other operator's call.
    if ((next == TokenKind::Eq || (next == TokenKind::EqEq && f_.double_equals)) && table_function)
      op = AstArgOperator::Equals;
    if (op != AstArgOperator::None && !(t.kind == TokenKind::Word && is_reserved_for_expression(t.keyword))) {
      arg.kind = AstFunctionArgKind::Named;
      fill_ident(arg.name, advance());
      arg.arg_operator = op;
      advance();
      parse_expr_into(std::get<Box<AstExpr>>(arg.value));
      return;
    }
  }
  // A fresh argument holds an empty expression slot.
  parse_expr_into(std::get<Box<AstExpr>>(arg.value));
}

std::vector<AstFunctionArg> Parser::parse_table_function_args() {
  expect(TokenKind::LParen, "(");
  std::vector<AstFunctionArg> args;
  if (!at(TokenKind::RParen)) {
    do {
      parse_function_arg(args.emplace_back(), true);
    } while (eat(TokenKind::Comma));
  }
  expect(TokenKind::RParen, ")");
  return args;
}

bool Parser::keyword_in_parens(std::string_view upper) {
  const size_t close = matching_paren(pos() - 1);
  int depth = 0;
  for (size_t k = pos(); k < close; ++k) {
    const TokenKind kind = token_at(k).kind;
    if (kind == TokenKind::LParen || kind == TokenKind::LBracket || kind == TokenKind::LBrace) {
      ++depth;
    } else if (kind == TokenKind::RParen || kind == TokenKind::RBracket || kind == TokenKind::RBrace) {
      --depth;
    } else if (depth == 0 && kind == TokenKind::Word && at_word(upper, k - pos())) {
      return true;
    }
  }
  return false;
}

bool Parser::parse_standard_call(AstFunctionCall& call) {
  const AstIdent& name = call.name.parts.front();
  if (name.quote_style != 0 || name.value.size() < 4 || name.value.size() > 9) return false;
  const std::string_view spelled = name.value;
  AstFunctionArgList& list = std::get<AstFunctionArgList>(call.args);
  auto arg = [&](auto&& parse) {
    std::get<Box<AstExpr>>(list.args.emplace_back().value).build(parse);
  };
  auto expr_arg = [&] { arg([&] { return parse_expr(); }); };
  DepthGuard guard(*this);
  if (equals_ascii_upper(spelled, "SUBSTRING")) {
    if (!keyword_in_parens("FROM") && !keyword_in_parens("FOR")) return false;
    expr_arg();
    if (eat_kw(Keyword::FROM)) {
      call.syntax = AstCallSyntax::SubstringFrom;
      expr_arg();
      if (eat_kw(Keyword::FOR)) expr_arg();
    } else {
      expect_kw(Keyword::FOR);
      call.syntax = AstCallSyntax::SubstringFor;
      expr_arg();
    }
  } else if (equals_ascii_upper(spelled, "POSITION")) {
    if (!keyword_in_parens("IN")) return false;
    call.syntax = AstCallSyntax::Position;
    // The first operand stops before IN, which would otherwise start an IN test.
    arg([&] { return parse_binary(next_level(Precedence::Like)); });
    expect_kw(Keyword::IN);
    expr_arg();
  } else if (equals_ascii_upper(spelled, "OVERLAY")) {
    if (!keyword_in_parens("PLACING")) return false;
    call.syntax = AstCallSyntax::Overlay;
    expr_arg();
    if (!at_word("PLACING")) fail_expected("PLACING");
    advance();
    expr_arg();
    expect_kw(Keyword::FROM);
    expr_arg();
    if (eat_kw(Keyword::FOR)) expr_arg();
  } else if (equals_ascii_upper(spelled, "TRIM")) {
    AstTrimSide side = AstTrimSide::None;
    if (at_word("BOTH")) side = AstTrimSide::Both;
    if (at_word("LEADING")) side = AstTrimSide::Leading;
    if (at_word("TRAILING")) side = AstTrimSide::Trailing;
    // The side words are reserved where these forms are read: `trim(both (x))` trims x.
    if (side != AstTrimSide::None && (at(TokenKind::RParen, 1) || at(TokenKind::Comma, 1))) side = AstTrimSide::None;
    if (side == AstTrimSide::None && !keyword_in_parens("FROM")) return false;
    if (side != AstTrimSide::None) advance();
    call.trim_side = side;
    call.syntax = AstCallSyntax::TrimFrom;
    if (!eat_kw(Keyword::FROM)) {
      expr_arg();
      if (side != AstTrimSide::None && !at_kw(Keyword::FROM)) {
        call.syntax = AstCallSyntax::TrimSide;
        while (eat(TokenKind::Comma)) expr_arg();
        expect(TokenKind::RParen, ")");
        return true;
      }
      expect_kw(Keyword::FROM);
    }
    expr_arg();
  } else {
    return false;
  }
  expect(TokenKind::RParen, ")");
  return true;
}

bool Parser::is_array_call(const AstFunctionCall& call) const {
  if (!f_.array_constructor || call.name.parts.size() != 1) return false;
  const AstIdent& name = call.name.parts.front();
  return name.quote_style == 0 && equals_ascii_upper(name.value, "ARRAY");
}

void Parser::parse_function_call(AstFunctionCall& call) {
  expect(TokenKind::LParen, "(");
  if (f_.standard_call_forms && call.name.parts.size() == 1 && parse_standard_call(call)) {
    // No clause follows these calls.
    return;
  }
  if (is_query_start(pos()) && (f_.query_arguments_in_any_call || is_array_call(call))) {
    AstFunctionArgsSubquery sub;
    parse_query_into(sub.query);
    call.args = std::move(sub);
    expect(TokenKind::RParen, ")");
  } else {
    auto parse_list = [&](AstFunctionArgList& list) {
      if (eat_kw(Keyword::DISTINCT)) {
        list.duplicate_treatment = AstDuplicateTreatment::Distinct;
        if (at(TokenKind::RParen)) fail_expected("an expression");
      } else if (at_kw(Keyword::ALL) && !at(TokenKind::RParen, 1) && !at(TokenKind::Comma, 1)) {
        advance();
        list.duplicate_treatment = AstDuplicateTreatment::All;
      }
      if (!at(TokenKind::RParen)) {
        // Room for the one or two arguments most calls have, taken at once.
        list.args.reserve(2);
        do {
          parse_function_arg(list.args.emplace_back(), false);
        } while (eat(TokenKind::Comma));
      }
      if (at(TokenKind::Word)) {  // most lists end at ")"
        if (f_.aggregate_order_by && at_kw(Keyword::ORDER) && at_kw(Keyword::BY, 1)) {
          advance();
          advance();
          call.extras().order_by = parse_order_by_list();
        }
        if (f_.null_treatment_in_arguments && (at_kw(Keyword::IGNORE) || at_kw(Keyword::RESPECT)) &&
            at_kw(Keyword::NULLS, 1)) {
          call.null_treatment =
              advance().keyword == Keyword::IGNORE ? AstNullTreatment::IgnoreNulls : AstNullTreatment::RespectNulls;
          advance();
        }
      }
      expect(TokenKind::RParen, ")");
    };
    // The call's argument list starts out as an empty plain list: filled where it stays.
    AstFunctionArgList& list = std::get<AstFunctionArgList>(call.args);
    parse_list(list);
    if (f_.parametric_calls && at(TokenKind::LParen)) {
      // quantile(0.9)(x): the first list holds the parameters.
      std::vector<AstExpr> params;
      for (auto& a : list.args) {
        AstExpr* e = a.expr();
        if (a.kind != AstFunctionArgKind::Unnamed || !e) fail_expected("a function parameter");
        params.push_back(std::move(*e));
      }
      // The first list's ORDER BY goes with it, as its other parts do.
      AstCallExtras& extras = call.extras();
      extras.parameters = std::move(params);
      extras.order_by.clear();
      advance();
      list = AstFunctionArgList{};
      parse_list(list);
    }
  }
  // The clauses after the list all start with a word; most calls have none.
  if (!at(TokenKind::Word)) return;
  if (f_.within_group && at_kw(Keyword::WITHIN) && at_kw(Keyword::GROUP, 1)) {
    advance();
    advance();
    expect(TokenKind::LParen, "(");
    expect_kw(Keyword::ORDER);
    expect_kw(Keyword::BY);
    call.extras().within_group = parse_order_by_list();
    expect(TokenKind::RParen, ")");
  }
  if (f_.filter_clause && at_kw(Keyword::FILTER) && at(TokenKind::LParen, 1)) {
    advance();
    advance();
    eat_kw(Keyword::WHERE);
    parse_expr_into(call.extras().filter);
    expect(TokenKind::RParen, ")");
  }
  if (f_.null_treatment_after_call && (at_kw(Keyword::IGNORE) || at_kw(Keyword::RESPECT)) &&
      at_kw(Keyword::NULLS, 1)) {
    call.null_treatment =
        advance().keyword == Keyword::IGNORE ? AstNullTreatment::IgnoreNulls : AstNullTreatment::RespectNulls;
    advance();
  }
  if (eat_kw(Keyword::OVER)) {
    if (at(TokenKind::LParen)) {
      parse_window_spec(std::get<AstWindowSpec>(call.extras().over.emplace()));
    } else {
      if (at_reserved_name_word()) fail_expected("a window name or (");
      call.extras().over = parse_ident("a window name or (");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Windows and ORDER BY

void Parser::parse_window_spec(AstWindowSpec& spec) {
  DepthGuard guard(*this);
  expect(TokenKind::LParen, "(");
  if (at_ident() && !at_kw(Keyword::PARTITION) && !at_kw(Keyword::ORDER) && !at_kw(Keyword::ROWS) &&
      !at_kw(Keyword::RANGE) && !at_kw(Keyword::GROUPS) && !at_reserved_name_word()) {
    spec.base_window = parse_ident("a window name");
  }
  if (at_kw(Keyword::PARTITION)) {
    advance();
    expect_kw(Keyword::BY);
    spec.partition_by = parse_expr_list();
  }
  if (at_kw(Keyword::ORDER)) {
    advance();
    expect_kw(Keyword::BY);
    spec.order_by = parse_order_by_list();
  }
  if (at_kw(Keyword::ROWS) || at_kw(Keyword::RANGE) || at_kw(Keyword::GROUPS)) {
    AstWindowFrame frame;
    Keyword units = advance().keyword;
    frame.units = units == Keyword::ROWS ? AstFrameUnits::Rows
                  : units == Keyword::RANGE ? AstFrameUnits::Range
                                            : AstFrameUnits::Groups;
    if (eat_kw(Keyword::BETWEEN)) {
      frame.start = parse_frame_bound();
      expect_kw(Keyword::AND);
      frame.end = parse_frame_bound();
    } else {
      frame.start = parse_frame_bound();
    }
    if (f_.frame_exclude && at_kw(Keyword::EXCLUDE)) {
      advance();
      if (at_kw(Keyword::CURRENT) && at_kw(Keyword::ROW, 1)) {
        advance();
        frame.exclude = AstFrameExclude::CurrentRow;
      } else if (at_kw(Keyword::GROUP)) {
        frame.exclude = AstFrameExclude::Group;
      } else if (at_kw(Keyword::TIES)) {
        frame.exclude = AstFrameExclude::Ties;
      } else if (at_word("NO") && at_word("OTHERS", 1)) {
        advance();
        frame.exclude = AstFrameExclude::NoOthers;
      } else {
        fail_expected("CURRENT ROW, GROUP, TIES or NO OTHERS");
      }
      advance();
    }
    spec.frame = std::move(frame);
  }
  expect(TokenKind::RParen, ")");
}

AstFrameBound Parser::parse_frame_bound() {
  AstFrameBound bound;
  if (eat_kw(Keyword::UNBOUNDED)) {
    if (eat_kw(Keyword::PRECEDING)) {
      bound.kind = AstFrameBoundKind::UnboundedPreceding;
    } else {
      expect_kw(Keyword::FOLLOWING);
      bound.kind = AstFrameBoundKind::UnboundedFollowing;
    }
    return bound;
  }
  if (at_kw(Keyword::CURRENT) && at_kw(Keyword::ROW, 1)) {
    advance();
    advance();
    bound.kind = AstFrameBoundKind::CurrentRow;
    return bound;
  }
  bound.offset.build([&] { return parse_binary(next_level(Precedence::And)); });
  if (eat_kw(Keyword::PRECEDING)) {
    bound.kind = AstFrameBoundKind::Preceding;
  } else {
    expect_kw(Keyword::FOLLOWING);
    bound.kind = AstFrameBoundKind::Following;
  }
  return bound;
}

std::vector<AstOrderByExpr> Parser::parse_order_by_list() {
  std::vector<AstOrderByExpr> out;
  do {
    parse_order_by_item(out.emplace_back());
  } while (eat(TokenKind::Comma));
  return out;
}

void Parser::parse_order_by_item(AstOrderByExpr& item) {
  parse_expr_into(item.expr);
  if (eat_kw(Keyword::ASC)) {
    item.asc = true;
  } else if (eat_kw(Keyword::DESC)) {
    item.asc = false;
  } else if (f_.order_by_using && at_kw(Keyword::USING)) {
    advance();
    auto bin = binary_operator(peek(), f_);
    if (!bin || bin->precedence != level(Precedence::Comparison)) fail_expected("a comparison operator");
    advance();
    item.using_op = bin->op;
  }
  if (at_kw(Keyword::NULLS)) {
    advance();
    if (eat_kw(Keyword::FIRST)) {
      item.nulls_first = true;
    } else {
      expect_kw(Keyword::LAST);
      item.nulls_first = false;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Data types

AstDataType Parser::parse_data_type() {
  DepthGuard guard(*this);
  return AstDataType{parse_type_text()};
}

std::string Parser::parse_type_text() {
  auto word_text = [&](const Token& t) {
    if (t.kind == TokenKind::QuotedIdent) return std::string(t.text(sql_));
    const std::string_view text = t.text(sql_);
    return is_standard_type_word(text) ? upper_ascii(text) : std::string(text);
  };
  // A word of a type spelled with several words (DOUBLE PRECISION), after a blank. Appended
  // in place: a concatenation `" " + word` into a temporary trips GCC's -Wrestrict at -O3.
  auto append_upper_word = [&](std::string& out, const Token& t) {
    out += ' ';
    const size_t from = out.size();
    out += t.text(sql_);
    for (size_t i = from; i < out.size(); ++i)
      if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  };
  if (!at_ident()) fail_expected("a data type");
  std::string text = word_text(advance());
  // Compared as a view: against a literal that is a length test first, no strlen, no call.
  const std::string first_upper = upper_ascii(text);
  const std::string_view first = first_upper;
  while (at(TokenKind::Dot) && at_ident(1)) {
    advance();
    text += ".";
    text += word_text(advance());
  }
  // Types spelled with several words.
  if ((first == "DOUBLE" && at_word("PRECISION")) ||
      ((first == "CHARACTER" || first == "CHAR" || first == "BIT") && at_word("VARYING"))) {
    append_upper_word(text, advance());
  } else if (first == "NATIONAL" && (at_word("CHARACTER") || at_word("CHAR"))) {
    append_upper_word(text, advance());
    if (at_word("VARYING")) append_upper_word(text, advance());
  }
  bool is_struct = first == "STRUCT" || first == "ROW" || first == "UNION";
  if (at(TokenKind::LParen)) {
    advance();
    text += "(";
    bool first_arg = true;
    do {
      if (!first_arg) text += ", ";
      first_arg = false;
      if (at(TokenKind::Number) || at(TokenKind::String)) {
        text += advance().text(sql_);
      } else if (at(TokenKind::Minus) && at(TokenKind::Number, 1)) {
        advance();
        text += '-';
        text += advance().text(sql_);
      } else if (is_struct && at_ident() && (at_ident(1))) {
        text += advance().text(sql_);
        text += " ";
        DepthGuard guard(*this);
        text += parse_type_text();
      } else {
        DepthGuard guard(*this);
        text += parse_type_text();
      }
    } while (eat(TokenKind::Comma));
    expect(TokenKind::RParen, ")");
    text += ")";
  }
  if ((first == "TIMESTAMP" || first == "TIME") && (at_kw(Keyword::WITH) || at_word("WITHOUT")) &&
      at_kw(Keyword::TIME, 1) && at_kw(Keyword::ZONE, 2)) {
    text += at_kw(Keyword::WITH) ? " WITH TIME ZONE" : " WITHOUT TIME ZONE";
    advance();
    advance();
    advance();
  }
  while (at(TokenKind::LBracket)) {
    advance();
    text += "[";
    if (at(TokenKind::Number)) text += std::string(advance().text(sql_));
    expect(TokenKind::RBracket, "]");
    text += "]";
  }
  return text;
}

}  // namespace sql_syntax::detail
