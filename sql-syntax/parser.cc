#include "sql-syntax/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "absl/container/inlined_vector.h"

#include "sql-syntax/debug_text.h"
#include "sql-syntax/parser_internal.h"
#include "sql-syntax/printer.h"

namespace sql_syntax {

std::string SyntaxError::message() const {
  std::string out = expected.empty() ? description : "Expected: " + expected + ", found: " + found;
  if (line != 0) out += " at Line: " + std::to_string(line) + ", Column: " + std::to_string(column);
  return out;
}

std::string SyntaxError::text() const {
  if (kind == Kind::RecursionLimit) return "sql parser error: recursion limit exceeded";
  return "sql parser error: " + message();
}

std::string SyntaxError::debug() const {
  switch (kind) {
    case Kind::Tokenizer: return "TokenizerError(" + debug_quoted(message()) + ")";
    case Kind::Parser: return "ParserError(" + debug_quoted(message()) + ")";
    case Kind::RecursionLimit: return "RecursionLimitExceeded";
  }
  return "ParserError(" + debug_quoted(message()) + ")";
}

namespace {

// The token list and the parenthesis table of a parse are kept per thread between calls, so a
// statement costs no allocation for them once the buffers have grown. A call made while the
// thread's buffers are in use (none is today) gets buffers of its own. Buffers grown past
// kKeptTokenCapacity for a huge input are kept while the inputs stay about as large (making
// and filling them anew is a large part of such a parse) and released after the first input
// that needs less than an eighth of them.
struct ParseBuffers {
  std::vector<Token> tokens;
  std::vector<ParenCommas> parens;
  std::vector<uint32_t> paren_match;
  bool in_use = false;
};

constexpr size_t kKeptTokenCapacity = size_t{1} << 16;

class BorrowedBuffers {
 public:
  BorrowedBuffers() {
    thread_local ParseBuffers kept;
    if (kept.in_use) {
      buffers_ = &own_;
    } else {
      buffers_ = &kept;
      kept.in_use = true;
      // The token list is left as it is: tokenize_reusing overwrites it.
      kept.paren_match.clear();
    }
  }
  ~BorrowedBuffers() {
    if (buffers_ == &own_) return;
    buffers_->in_use = false;
    const size_t capacity = buffers_->tokens.capacity();
    if (capacity > kKeptTokenCapacity && buffers_->tokens.size() < capacity / 8) {
      std::vector<Token>().swap(buffers_->tokens);
      std::vector<ParenCommas>().swap(buffers_->parens);
      std::vector<uint32_t>().swap(buffers_->paren_match);
    }
  }
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  ParseBuffers& get() { return *buffers_; }

 private:
  ParseBuffers own_;
  ParseBuffers* buffers_;
};

}  // namespace

namespace {

Expected<std::vector<AstStatement>, SyntaxError> parse_statements_outlined(std::string_view sql, Grammar grammar,
                                                                           std::vector<StatementOutline>* outlines) {
  using Result = Expected<std::vector<AstStatement>, SyntaxError>;
  const GrammarFeatures& features = grammar_features(grammar);
  BorrowedBuffers borrowed;
  std::vector<Token>& tokens = borrowed.get().tokens;
  SyntaxError error;
  std::vector<ParenCommas>& parens = borrowed.get().parens;
  if (!tokenize_reusing(sql, features, tokens, detail::kLookaheadPadding, error, parens))
    return Result::failure(std::move(error));
  detail::Parser parser(sql, tokens, parens, features, borrowed.get().paren_match);
  parser.outlines_ = outlines;
  try {
    return Result(parser.parse_all());
  } catch (const detail::ParseAbort&) {
    if (outlines != nullptr) outlines->clear();
    return Result::failure(std::move(parser.error_));
  }
}

}  // namespace

Expected<std::vector<AstStatement>, SyntaxError> parse_statements(std::string_view sql, Grammar grammar) {
  return parse_statements_outlined(sql, grammar, nullptr);
}

Expected<std::vector<AstStatement>, SyntaxError> parse_statements(std::string_view sql, Grammar grammar,
                                                                  std::vector<StatementOutline>& outlines) {
  outlines.clear();
  return parse_statements_outlined(sql, grammar, &outlines);
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Errors

void Parser::fail_at(const Token& token, std::string description, std::string expected) const {
  SyntaxError& e = const_cast<Parser&>(*this).error_;
  e = SyntaxError{SyntaxError::Kind::Parser};
  e.offset = token.offset;
  e.line = token.line;
  e.column = token.column;
  if (expected.empty()) {
    e.description = std::move(description);
  } else {
    e.expected = std::move(expected);
    e.found = describe_token(token, sql_);
  }
  throw ParseAbort{};
}

void Parser::fail_expected(std::string_view expected) const { fail_at(peek(), {}, std::string(expected)); }

void Parser::fail_recursion() const {
  auto& self = const_cast<Parser&>(*this);
  self.error_ = SyntaxError{SyntaxError::Kind::RecursionLimit};
  throw ParseAbort{};
}

void Parser::check_chain(size_t operands) const {
  if (operands > static_cast<size_t>(kMaxChainOperands)) {
    fail_at(peek(), "operator chain longer than " + std::to_string(kMaxChainOperands) + " operands");
  }
}

bool Parser::at_word(std::string_view upper, size_t ahead) const {
  const Token& t = peek(ahead);
  if (t.kind != TokenKind::Word || t.length != upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    char c = sql_[t.offset + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// List sizes

namespace {

// What a token means to the list-size estimate, by kind: a comma counts 1 and any other token
// that continues the list 0, so the count is a sum; the codes above them end the plain run.
enum ListScan : uint8_t { kScanOther = 0, kScanComma = 1, kScanOpen, kScanStop };

constexpr std::array<uint8_t, 256> kListScan = [] {
  std::array<uint8_t, 256> t{};
  auto set = [&t](TokenKind k, ListScan v) { t[static_cast<uint8_t>(k)] = v; };
  set(TokenKind::LParen, kScanOpen);
  set(TokenKind::LBracket, kScanOpen);
  set(TokenKind::LBrace, kScanOpen);
  set(TokenKind::RParen, kScanStop);
  set(TokenKind::RBracket, kScanStop);
  set(TokenKind::RBrace, kScanStop);
  set(TokenKind::Comma, kScanComma);
  set(TokenKind::End, kScanStop);
  set(TokenKind::Semicolon, kScanStop);
  return t;
}();

// How a token changes the bracket nesting.
constexpr std::array<int8_t, 256> kBracketDepth = [] {
  std::array<int8_t, 256> t{};
  for (TokenKind k : {TokenKind::LParen, TokenKind::LBracket, TokenKind::LBrace}) t[static_cast<uint8_t>(k)] = 1;
  for (TokenKind k : {TokenKind::RParen, TokenKind::RBracket, TokenKind::RBrace}) t[static_cast<uint8_t>(k)] = -1;
  return t;
}();

// Clause keywords that end a list standing at nesting level 0: kScanStop, else kScanOther.
// Only words carry a keyword, so every token is looked up here too, without a test of its kind.
constexpr std::array<uint8_t, 256> kEndsList = [] {
  std::array<uint8_t, 256> t{};
  for (Keyword k : {Keyword::FROM, Keyword::WHERE, Keyword::GROUP, Keyword::HAVING, Keyword::WINDOW,
                    Keyword::QUALIFY, Keyword::ORDER, Keyword::LIMIT, Keyword::OFFSET, Keyword::FETCH,
                    Keyword::UNION, Keyword::EXCEPT, Keyword::INTERSECT, Keyword::INTO, Keyword::ON,
                    Keyword::USING, Keyword::RETURNING})
    t[static_cast<uint8_t>(k)] = kScanStop;
  return t;
}();

}  // namespace

size_t Parser::estimate_list_items() {
  // The list's own tokens are read to its end (the parser reads them next, so they are in
  // the cache by then), but a bracket of an item is skipped only when it is short: an item
  // holding a large subquery ends the count there, as reading all of it again would cost a
  // pass over text the parser then reads cold. All lists of a parse together look at no more
  // than about twice as many tokens as the statement has.
  constexpr size_t kBracketScanLimit = 256;
  const Token* const start = cur_;
  const Token* const end = start + std::min(token_count_ - pos(), estimate_budget_);
  size_t items = 1;
  const Token* t = start;
  while (t < end) {
    // One branch per token on the way: names, operators and commas alike only add to the count.
    const uint8_t scan = kListScan[static_cast<uint8_t>(t->kind)] | kEndsList[static_cast<uint8_t>(t->keyword)];
    if (scan <= kScanComma) {
      items += scan;
      ++t;
    } else if (scan == kScanOpen) {
      // Only brackets matter inside brackets: skipped with one table read per token.
      const Token* const bracket_end = t + std::min<size_t>(kBracketScanLimit, static_cast<size_t>(end - t));
      int depth = 1;
      for (++t; t < bracket_end && depth > 0; ++t) depth += kBracketDepth[static_cast<uint8_t>(t->kind)];
      if (depth > 0) break;
    } else {
      break;  // the list's closing bracket, a clause keyword or the statement's end
    }
  }
  estimate_budget_ -= static_cast<size_t>(t - start);
  return items;
}

// The items of a list that fills the parentheses opened by token `open`, from the tokenizer's
// count of the commas directly inside them; 0 when there is no count. Lists are read in the
// order of the text, so the entry is found by moving a cursor forward (a binary search finds
// one behind the cursor).
size_t Parser::items_in_parens(size_t open) {
  const ParenCommas* const begin = parens_.data();
  const ParenCommas* const end = begin + parens_.size();
  const ParenCommas* p = begin + paren_cursor_;
  if (p != begin && p[-1].open >= open) {
    p = std::lower_bound(begin, p, open, [](const ParenCommas& entry, size_t at) { return entry.open < at; });
  }
  while (p != end && p->open < open) ++p;
  paren_cursor_ = static_cast<size_t>(p - begin);
  return p != end && p->open == open ? size_t{p->commas} + 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Parentheses lookahead

size_t Parser::matching_paren(size_t open) {
  if (!paren_match_ready_) {
    paren_match_.assign(token_count_, static_cast<uint32_t>(token_count_ - 1));
    absl::InlinedVector<uint32_t, 64> stack;
    for (size_t i = 0; i < token_count_; ++i) {
      if (tok_[i].kind == TokenKind::LParen) {
        stack.push_back(static_cast<uint32_t>(i));
      } else if (tok_[i].kind == TokenKind::RParen && !stack.empty()) {
        paren_match_[stack.back()] = static_cast<uint32_t>(i);
        stack.pop_back();
      }
    }
    paren_match_ready_ = true;
  }
  return open < paren_match_.size() ? paren_match_[open] : token_count_ - 1;
}

namespace {
bool continues_parenthesised_query(const Token& t) {
  if (t.kind == TokenKind::RParen) return true;
  if (t.kind != TokenKind::Word) return false;
  switch (t.keyword) {
    case Keyword::UNION: case Keyword::EXCEPT: case Keyword::INTERSECT: case Keyword::ORDER:
    case Keyword::LIMIT: case Keyword::OFFSET: case Keyword::FETCH:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool Parser::paren_can_hold_query(size_t open) {
  // Walk the run of "(" to the innermost one; deeper than the nesting limit the answer does
  // not matter (parsing fails on depth either way), so the walk is bounded.
  size_t innermost = open;
  int levels = 0;
  while (token_at(innermost + 1).kind == TokenKind::LParen) {
    ++innermost;
    if (++levels > kMaxNestingDepth + 2) return true;
  }
  if (!is_query_start(innermost + 1)) return false;
  for (size_t k = innermost; k > open; --k) {
    if (!continues_parenthesised_query(token_at(matching_paren(k) + 1))) return false;
  }
  return true;
}

bool Parser::paren_is_subquery(size_t open) {
  if (is_query_start(open + 1)) return true;
  if (token_at(open + 1).kind != TokenKind::LParen) return false;
  if (!paren_can_hold_query(open + 1)) return false;
  const Token& after = token_at(matching_paren(open + 1) + 1);
  return after.kind != TokenKind::RParen && continues_parenthesised_query(after);
}

// ---------------------------------------------------------------------------------------------
// Names

void Parser::fill_quoted_ident(AstIdent& id, const Token& token) const {
  id.span.set(token.line, token.column);
  char close = token.quote == '[' ? ']' : token.quote;
  const std::string_view body(sql_.data() + token.offset + 1, token.length - 2);
  id.quote_style = token.quote;
  size_t at = body.find(close);
  if (at == std::string_view::npos) {  // nearly every quoted name: taken as it stands
    id.value = body;
    return;
  }
  // Copied in runs up to each doubled closing character, which stands for one.
  std::string value;
  value.reserve(body.size());
  size_t from = 0;
  for (; at != std::string_view::npos; at = body.find(close, from)) {
    value.append(body.data() + from, at + 1 - from);
    from = at + 1 < body.size() && body[at + 1] == close ? at + 2 : at + 1;
  }
  if (from < body.size()) value.append(body.data() + from, body.size() - from);
  id.value = value;
}

void Parser::check_folded_name(const Token& token, bool leading_function_name) const {
  if (token.kind != TokenKind::Word) return;
  const std::string_view text = token.text(sql_);
  bool upper = false;
  for (char c : text) upper = upper || (c >= 'A' && c <= 'Z');
  if (upper && quotes_unquoted_name(text, leading_function_name)) {
    fail_at(token, "A name spelled like a reserved word is read here only in lower case: " + std::string(text));
  }
}

AstIdent Parser::ident_from(const Token& token) const {
  AstIdent id;
  fill_ident(id, token);
  return id;
}

void Parser::parse_ident_into(AstIdent& id, std::string_view what) {
  if (!at_ident()) fail_expected(what);
  fill_ident(id, step());
}

AstIdent Parser::parse_ident(std::string_view what) {
  AstIdent id;
  parse_ident_into(id, what);
  return id;
}

AstQualifiedName Parser::parse_qualified_name(std::string_view what) {
  AstQualifiedName name;
  parse_qualified_name_into(name, what);
  return name;
}

void Parser::parse_qualified_name_into(AstQualifiedName& name, std::string_view what) {
  // The parts are filled where they stay: a part built aside and moved in costs a copy of its
  // text, as a short string's move copies its bytes.
  if (!at_ident()) fail_expected(what);
  fill_ident(name.parts.emplace_back(), step());
  while (at(TokenKind::Dot) && (peek(1).kind == TokenKind::Word || peek(1).kind == TokenKind::QuotedIdent)) {
    step();
    fill_ident(name.parts.emplace_back(), step());
  }
}

std::vector<AstIdent> Parser::parse_ident_list_in_parens() {
  expect(TokenKind::LParen, "(");
  std::vector<AstIdent> out;
  do {
    parse_ident_into(out.emplace_back(), "an identifier");
  } while (eat(TokenKind::Comma));
  expect(TokenKind::RParen, ")");
  return out;
}

void Parser::parse_optional_table_alias(std::optional<AstTableAlias>& alias) {
  if (eat_kw(Keyword::AS)) {
    parse_ident_into(alias.emplace().name, "an alias");
  } else if (at_bare_alias()) {
    fill_ident(alias.emplace().name, step());
  } else {
    return;
  }
  if (f_.table_alias_columns && at(TokenKind::LParen)) alias->columns = parse_ident_list_in_parens();
}

}  // namespace detail
}  // namespace sql_syntax
