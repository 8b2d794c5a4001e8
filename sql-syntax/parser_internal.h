#pragma once

// The parser's internals, shared by parser*.cc and nothing else. One recursive-descent parser,
// switched by GrammarFeatures. Failures unwind with ParseAbort, a private exception type that
// parse_statements catches: it never leaves the library.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sql-syntax/ast.h"
#include "sql-syntax/grammar.h"
#include "sql-syntax/keywords.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/precedence.h"
#include "sql-syntax/tokenizer.h"

namespace sql_syntax::detail {

struct ParseAbort {};

// Queries joined by one chain of UNION / INTERSECT / EXCEPT.
inline constexpr size_t kMaxSetOperationOperands = 1000;

// The parser climbs the levels of precedence.h, the table the printer reads too, as small
// integers: level(p) for a level, kNoInfix for a token that starts no infix operator after an
// operand. Operators of one level associate to the left; a prefix NOT takes an operand of level
// Is or stronger, a prefix minus / plus / ~ only a primary with its postfix operators.
inline constexpr int level(Precedence p) { return static_cast<int>(p); }
inline constexpr int kNoInfix = -1;

// Copies of the End token the parser's token list carries after the real one, so looking a
// few tokens ahead needs no bounds check: peek(ahead) takes ahead < kLookaheadPadding. (Walks
// over a longer stretch stop at the first End, as every such walk wants a word, "." or "(".)
inline constexpr size_t kLookaheadPadding = 8;

// Whether `word` upper-cased in ASCII equals `upper`, without making the upper-cased string:
// function names, type words and sample methods are tested this way on every parse, and almost
// every test fails on the length.
inline bool equals_ascii_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

class Parser {
 public:
  // `tokens` is a successful tokenize() result followed by kLookaheadPadding copies of its
  // End token, and `parens` the counts its tokenize_reusing gave. `paren_match` is scratch
  // space (filled on first use), passed in so it can be reused.
  Parser(std::string_view sql, const std::vector<Token>& tokens, const std::vector<ParenCommas>& parens,
         const GrammarFeatures& features, std::vector<uint32_t>& paren_match)
      : sql_(sql), tok_(tokens.data()), token_count_(tokens.size() - kLookaheadPadding), f_(features),
        parens_(parens), paren_match_(paren_match) {}

  // Throws ParseAbort after filling error_.
  std::vector<AstStatement> parse_all();

  SyntaxError error_;
  // When set, parse_all appends one outline per statement (parser.h), filled as the queries
  // are built.
  std::vector<StatementOutline>* outlines_ = nullptr;

 private:
  friend struct DepthGuard;

  // ---- tokens
  // The parser asks for tokens at nearly every step, so these are forced inline, and the
  // current token is held as a pointer (one load, no index arithmetic on 20-byte tokens). The
  // list always ends with an End token and cur_ never passes it; looking further ahead sees End
  // (the padding, or token_at's clamp for any distance).
  [[gnu::always_inline]] const Token& peek(size_t ahead = 0) const { return cur_[ahead]; }
  size_t pos() const { return static_cast<size_t>(cur_ - tok_); }  // the current token's index
  [[gnu::always_inline]] const Token& token_at(size_t index) const {
    return index < token_count_ ? tok_[index] : tok_[token_count_ - 1];
  }
  [[gnu::always_inline]] const Token& advance() {
    const Token& t = *cur_;
    if (cur_ != last_) ++cur_;
    return t;
  }
  // advance for a current token already seen to be no End token (its kind was just tested):
  // only the last token is End, so the step cannot pass it and needs no test.
  [[gnu::always_inline]] const Token& step() { return *cur_++; }
  [[gnu::always_inline]] bool at(TokenKind kind, size_t ahead = 0) const { return peek(ahead).kind == kind; }
  [[gnu::always_inline]] bool at_kw(Keyword kw, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    if constexpr (std::endian::native == std::endian::little) {
      // A word's quote byte is always zero, so its kind, quote and keyword are compared as one
      // word: one branch, where two taken apart follow the text and predict poorly.
      static_assert(offsetof(Token, kind) == 0 && offsetof(Token, quote) == 1 && offsetof(Token, keyword) == 2);
      uint32_t head;
      std::memcpy(&head, &t, sizeof head);
      return head == (static_cast<uint32_t>(TokenKind::Word) | static_cast<uint32_t>(kw) << 16);
    } else {
      return t.kind == TokenKind::Word && t.keyword == kw;
    }
  }
  // `kind` is never End (no caller eats the end of the text), nor is a word: both step.
  [[gnu::always_inline]] bool eat(TokenKind kind) {
    if (cur_->kind != kind) return false;
    step();
    return true;
  }
  [[gnu::always_inline]] bool eat_kw(Keyword kw) {
    if (!at_kw(kw)) return false;
    step();
    return true;
  }
  [[gnu::always_inline]] void expect(TokenKind kind, std::string_view what) {
    if (!eat(kind)) fail_expected(what);
  }
  [[gnu::always_inline]] void expect_kw(Keyword kw) {
    if (!eat_kw(kw)) fail_expected(keyword_text(kw));
  }
  // A word that is not a keyword spelled like the given text (words outside the keyword table).
  bool at_word(std::string_view upper, size_t ahead = 0) const;

  [[noreturn]] void fail_expected(std::string_view expected) const;
  // Fails at `token` with the description, or when `expected` is given, with "Expected: ...,
  // found: <token>".
  [[noreturn]] void fail_at(const Token& token, std::string description, std::string expected = {}) const;
  [[noreturn]] void fail_recursion() const;
  void check_chain(size_t operands) const;

  // How many items the comma-separated list starting at the current token will likely hold,
  // so its vector is sized once instead of growing (list items are large values). Only a
  // capacity hint: commas are counted outside brackets up to the list's end (or up to an item
  // with a long bracket), within a budget for the whole parse, so all lists together cost at
  // most two more passes over the tokens. A long list is counted to its end: growing a list of
  // hundreds of thousands of items moves every item several times, which costs far more than
  // reading its tokens once more.
  size_t estimate_list_items();
  size_t items_in_parens(size_t open);

  // Index of the ")" closing the "(" at token index `open`, or the End token's index.
  size_t matching_paren(size_t open);
  bool is_query_start(size_t index) const {
    const Token& t = token_at(index);
    if (t.kind != TokenKind::Word) return false;
    return t.keyword == Keyword::SELECT || t.keyword == Keyword::WITH || t.keyword == Keyword::VALUES ||
           (t.keyword == Keyword::FROM && f_.from_first) ||
           (t.keyword == Keyword::TABLE && f_.table_statement && token_at(index + 1).kind != TokenKind::LParen);
  }
  // Whether "(" at token index `open` holds a query (possibly parenthesised again).
  bool paren_can_hold_query(size_t open);
  // Whether "(" in an expression at `open` starts a subquery rather than a nested expression.
  bool paren_is_subquery(size_t open);

  // ---- names
  AstIdent ident_from(const Token& token) const;
  // The same, written into `id` (a fresh identifier), so names are built where they are kept.
  // Inline for the plain words most names are.
  void fill_ident(AstIdent& id, const Token& token) const {
    if (token.kind == TokenKind::QuotedIdent) {
      fill_quoted_ident(id, token);
      return;
    }
    if (f_.case_folded_names) check_folded_name(token, false);
    fill_word(id, token);
  }
  // fill_ident for an unquoted word, unchecked: the reserved words that are calls (CURRENT_DATE,
  // USER, ...), which print bare.
  void fill_word(AstIdent& id, const Token& token) const {
    id.span.set(token.line, token.column);
    // A name is mostly followed by sixteen more bytes of the text: read as whole words.
    if (sql_.size() - token.offset >= 16) [[likely]] {
      id.value.assign_from_longer(sql_.data() + token.offset, token.length);
    } else {
      id.value.assign(sql_.data() + token.offset, token.length);
    }
  }
  // Where unquoted names fold to lower case: fails on a word not in lower case that the printer
  // would quote, keeping its case, as a name (`leading_function_name`: the first part of a
  // called function's name).
  void check_folded_name(const Token& token, bool leading_function_name) const;
  void fill_quoted_ident(AstIdent& id, const Token& token) const;
  [[gnu::always_inline]] bool at_ident(size_t ahead = 0) const {  // a word or quoted identifier
    const TokenKind k = peek(ahead).kind;
    return k == TokenKind::Word || k == TokenKind::QuotedIdent;
  }
  AstIdent parse_ident(std::string_view what = "an identifier");
  void parse_ident_into(AstIdent& id, std::string_view what);  // parse_ident into a fresh `id`
  AstQualifiedName parse_qualified_name(std::string_view what = "a name");
  void parse_qualified_name_into(AstQualifiedName& name, std::string_view what);  // into a fresh `name`
  std::vector<AstIdent> parse_ident_list_in_parens();
  // Whether the tokens from the current one are `name(.name)*.*`; sets `dot_star` to the index
  // of the `*` token when so.
  bool at_qualified_wildcard(size_t& star_ahead) const {
    size_t k = 0;
    if (!at_ident(k)) return false;
    ++k;
    while (peek(k).kind == TokenKind::Dot) {
      if (peek(k + 1).kind == TokenKind::Star) {
        star_ahead = k + 1;
        return true;
      }
      if (!at_ident(k + 1)) return false;
      k += 2;
    }
    return false;
  }
  // A word no database takes as an unquoted table, window or function name where one stands
  // alone (UNION, OR, SELECT, ...): the words that cannot be a bare alias either.
  bool at_reserved_name_word(size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::Word && t.keyword != Keyword::None && is_reserved_for_alias(t.keyword);
  }
  void parse_optional_table_alias(std::optional<AstTableAlias>& alias);  // sets a fresh `alias` if one follows
  bool at_bare_alias() const {
    const Token& t = peek();
    if (t.kind == TokenKind::QuotedIdent) return true;
    return t.kind == TokenKind::Word && (t.keyword == Keyword::None || !is_reserved_for_alias(t.keyword));
  }

  // ---- expressions (parser_expr.cc)
  AstExpr parse_expr();  // one nesting level
  void parse_expr_into(Box<AstExpr>& slot);  // parse_expr, built in the slot's own heap block
  void parse_expr_into(AstExpr& slot);  // parse_expr, built in `slot`, a fresh expression
  AstExpr parse_binary(Precedence min_precedence);
  AstExpr parse_operand_and_operators(Precedence min_precedence);  // parse_binary's body, inlined into parse_expr
  // Applies the infix operators from the current token on, binding at least as tightly as
  // min_precedence, to `lhs` (the operand before them).
  void parse_infix_operators(AstExpr& lhs, Precedence min_precedence);
  int infix_precedence(size_t ahead) const;  // level of the operator peek(ahead) starts after an operand, or kNoInfix
  bool at_prefix_operator() const;
  bool at_parameterless_call_word() const;  // USER, CURRENT_ROLE, ...
  // A prefix operator and its operand.
  AstExpr parse_prefix();
  bool at_operator_keyword(size_t ahead) const;  // OPERATOR ( at peek(ahead)
  // The operator of a named operator node: a NamedOperator token, or OPERATOR(schema.op).
  void parse_named_operator_symbol(AstNamedOperator& op);
  AstExpr parse_primary();
  AstExpr parse_other_primary();  // parse_primary for all but plain names and literals
  AstExpr parse_literal();  // a number or string literal
  AstExpr parse_postfixed_primary();  // a primary with its postfix operators
  void parse_postfix(AstExpr& expr, int& wraps);  // applies :: casts and subscripts to `expr`
  AstExpr parse_paren_expr();
  AstExpr parse_name_expr();
  // The rest of a call whose name is read: from "(" on, filled into `call` where it stays.
  void parse_function_call(AstFunctionCall& call);
  bool is_array_call(const AstFunctionCall& call) const;  // ARRAY(SELECT ...), where the grammar has ARRAY
  // SUBSTRING(x FROM a), POSITION(a IN b), OVERLAY(...), TRIM(... FROM x): reads the arguments
  // and the closing ")" and returns true, or returns false having read nothing.
  bool parse_standard_call(AstFunctionCall& call);
  // Whether the word stands in the current parentheses (opened just before pos()), outside
  // any brackets nested in them.
  bool keyword_in_parens(std::string_view upper);
  void parse_function_arg(AstFunctionArg& arg, bool table_function);  // fills a fresh argument in place
  std::vector<AstFunctionArg> parse_table_function_args();
  AstExpr parse_case();
  AstExpr parse_cast(AstCastKind kind);
  AstExpr parse_interval();
  AstExpr parse_extract();
  AstExpr parse_struct_literal();
  AstExpr parse_map_literal();
  AstExpr parse_array_literal(bool named);
  // The right side of DuckDB's "->": a lambda when the left side names its parameters, else
  // the JSON arrow.
  AstExpr parse_arrow(AstExpr lhs);
  AstExpr parse_grouping_sets();
  AstExpr parse_subscript(AstExpr base);
  void parse_window_spec(AstWindowSpec& spec);  // into a fresh spec
  AstFrameBound parse_frame_bound();
  std::vector<AstOrderByExpr> parse_order_by_list();
  void parse_order_by_item(AstOrderByExpr& item);  // into a fresh item
  std::vector<AstExpr> parse_expr_list();
  AstDataType parse_data_type();
  std::string parse_type_text();
  AstLiteral string_literal(const Token& token) const;
  void fill_string_literal(AstLiteral& lit, const Token& token) const;  // into a fresh literal
  bool at_interval_unit(size_t ahead = 0) const;

  // ---- the outline of the statement being parsed
  void note_query() {
    if (outlines_ != nullptr) ++outlines_->back().queries;
  }
  void note_boxed_query(const AstQuery* query) {
    if (outlines_ != nullptr) outlines_->back().boxed_queries.push_back(query);
  }

  // ---- queries (parser_query.cc)
  AstQuery parse_query();  // one nesting level
  void parse_query_fill(AstQuery& query);  // parse_query into a fresh `query`, where it stays
  void parse_query_into(Box<AstQuery>& slot);  // parse_query, built in the slot's own heap block
  void parse_query_tail(AstQuery& query);
  bool ends_limit_percent(size_t ahead) const;
  void parse_locking_clause(AstLockingClause& lock);  // into a fresh clause
  // The sample after TABLESAMPLE or USING SAMPLE, into a fresh sample, in the grammar's forms.
  void parse_sample(AstSample& sample);
  void parse_sample_method(AstSample& sample);  // DuckDB: system, bernoulli or reservoir
  void parse_sample_size(AstSample& sample);    // DuckDB: a number and its unit
  void parse_sample_seed(Box<AstExpr>& seed);   // DuckDB: an integer
  void parse_literal_into(Box<AstExpr>& slot) {
    slot.build([&] { return parse_literal(); });
  }
  void parse_with(AstWith& with);  // into a fresh WITH clause
  static constexpr size_t kSizeCtesFrom = 16;
  AstQueryBody parse_set_expr(int min_precedence);
  AstQueryBody parse_set_operand();
  void parse_select_block(AstSelectBlock& block);  // into a fresh block
  void parse_projection(AstSelectBlock& block);     // [DISTINCT ...] items, after SELECT
  void parse_select_clauses(AstSelectBlock& block);  // WHERE, GROUP BY, HAVING, WINDOW, QUALIFY
  void parse_select_item(AstSelectListItem& item);  // fills a fresh item in place
  AstWildcardOptions parse_wildcard_options();
  AstValues parse_values();
  AstGroupBy parse_group_by();
  void parse_from_list(std::vector<AstFromEntry>& entries);  // appends
  AstFromEntry parse_from_entry();
  void parse_from_entry(AstFromEntry& entry);  // into a fresh entry
  AstTableSource parse_table_source();  // one nesting level
  void parse_table_source(AstTableSource& source);  // into a fresh source
  bool parse_join_operator(AstJoinKind& kind, bool& natural);
  std::vector<AstSelectListItem> parse_returning();

  // ---- statements (parser_statement.cc)
  AstStatement parse_statement();
  // Whether the statement at the current token is a query parse_statement reads with
  // parse_query: such a statement is built in its place in the list (parse_all).
  bool at_query_statement() const;
  AstStatement parse_with_statement();  // WITH ... then a query, or INSERT / UPDATE / DELETE
  bool at_other_statement_word() const;
  AstInsert parse_insert();
  AstOnConflict parse_on_conflict();
  // DEFAULT standing alone as a VALUES item or SET value, where the grammar takes it.
  bool at_default_item() const {
    if (!f_.default_values_in_dml || !at_kw(Keyword::DEFAULT)) return false;
    const Token& next = peek(1);
    return next.kind == TokenKind::Comma || next.kind == TokenKind::RParen || next.kind == TokenKind::End ||
           next.kind == TokenKind::Semicolon ||
           (next.kind == TokenKind::Word &&
            (next.keyword == Keyword::WHERE || next.keyword == Keyword::FROM || next.keyword == Keyword::RETURNING));
  }
  AstUpdate parse_update();
  AstDelete parse_delete();
  AstMerge parse_merge();
  std::vector<AstAssignment> parse_assignments();
  void parse_assignment_target(AstQualifiedName& target);  // into a fresh name
  AstOtherStatement parse_other();

  std::string_view sql_;
  const Token* tok_;
  size_t token_count_;
  const GrammarFeatures& f_;
  const Token* cur_ = tok_;                       // the current token
  const Token* const last_ = tok_ + token_count_ - 1;  // the End token
  int depth_ = 0;
  const std::vector<ParenCommas>& parens_;
  size_t paren_cursor_ = 0;              // where items_in_parens last stopped in parens_
  std::vector<uint32_t>& paren_match_;  // computed on first use
  size_t estimate_budget_ = 2 * token_count_ + 1024;  // tokens estimate_list_items may still look at
  bool paren_match_ready_ = false;
  bool default_in_values_ = false;  // the next VALUES list is an INSERT's own: DEFAULT items allowed
};

// One nesting level for the lifetime of the guard.
struct DepthGuard {
  explicit DepthGuard(Parser& p) : parser(p) {
    if (++parser.depth_ > kMaxNestingDepth) parser.fail_recursion();
  }
  ~DepthGuard() { --parser.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  Parser& parser;
};

}  // namespace sql_syntax::detail
