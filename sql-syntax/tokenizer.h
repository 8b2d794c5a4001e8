#pragma once

// The tokenizer: one pass over the text, tokens are ranges of it (no allocation per token).
// Quoted tokens keep their raw text including the quote characters; the parser decodes the
// few it turns into tree values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql-syntax/grammar.h"
#include "sql-syntax/keywords.h"
#include "sql-syntax/parser.h"

namespace sql_syntax {

enum class TokenKind : uint8_t {
  End,
  Word,            // unquoted name or keyword
  QuotedIdent,     // "x", `x`, [x]
  String,          // 'x'
  EscapeString,    // E'x'
  NationalString,  // N'x'
  HexString,       // X'x'
  DollarString,    // $$x$$, $tag$x$tag$
  Number,
  Placeholder,     // ?, ?1, $1, $name, :name
  LParen, RParen, LBracket, RBracket, LBrace, RBrace,
  Comma, Semicolon, Dot, Colon, DoubleColon,
  Assign,          // :=
  FatArrow,        // =>
  Eq,              // =
  EqEq,            // ==
  LtGt,            // <>
  BangEq,          // !=
  Lt, LtEq, Gt, GtEq,
  Spaceship,       // <=>
  Plus, Minus, Star, Slash,
  DoubleSlash,     // //
  Percent,
  Concat,          // ||
  Ampersand, Pipe, Caret,
  DoubleStar,      // **
  Hash,
  ShiftLeft, ShiftRight,
  Tilde, TildeStar, BangTilde, BangTildeStar,
  Arrow,           // ->
  LongArrow,       // ->>
  AtGt,            // @>
  LtAt,            // <@
  AmpAmp,          // &&
  // An operator kept by its characters where the grammar reads one: |/ ||/ @ as prefix
  // operators, and any run inside OPERATOR(...) (PostgreSQL).
  NamedOperator,
};

struct Token {
  // A token made without values is scratch, left as its memory was: token lists make their
  // slots ahead by the thousand (a megabyte of text is a quarter million tokens) and the
  // tokenizer writes every slot before anything reads it.
  Token() noexcept {}  // NOLINT: fields left unset on purpose
  Token(TokenKind k, char q, Keyword kw, uint32_t off, uint32_t l, uint32_t c, uint32_t len)
      : kind(k), quote(q), keyword(kw), offset(off), line(l), column(c), length(len) {}

  TokenKind kind;
  char quote;                       // QuotedIdent: the opening quote character
  Keyword keyword;                  // for Word tokens
  uint32_t offset;                  // byte offset of the first character
  uint32_t line;
  uint32_t column;
  uint32_t length;                  // bytes of raw text

  uint32_t end_offset() const { return offset + length; }
  // The raw text as written, in `sql`, the text that was tokenized. A token holds no pointer:
  // a megabyte of text is a quarter million tokens, and every byte of a token is written once
  // and read several times.
  std::string_view text(std::string_view sql) const { return std::string_view(sql.data() + offset, length); }
};
static_assert(sizeof(Token) <= 20, "tokens are copied and scanned by the thousand: keep them small");

// Tokenizes the whole text. Appends to `tokens` (ending with one End token) and returns true,
// or fills `error` (Kind::Tokenizer) and returns false. Any byte sequence is accepted as input.
bool tokenize(std::string_view sql, const GrammarFeatures& features, std::vector<Token>& tokens,
              SyntaxError& error);

// A "(" and the commas standing directly inside it (not inside a nested parenthesis): how many
// items a list that fills the parentheses holds, known without reading its tokens again. In a
// large text a long list's tokens are more than the core's cache holds, and counting them
// before the parser reads them would be a second pass over memory; a smaller text's tokens
// stay in the cache between the count and the parse, and are not counted here.
struct ParenCommas {
  uint32_t open;    // the index of the "(" token
  uint32_t commas;
};
inline constexpr size_t kCountParensFrom = size_t{64} << 10;  // text bytes
inline constexpr uint32_t kCountedParenCommas = 64;

// tokenize for a caller that keeps one list for text after text: `tokens` is overwritten (its
// elements are scratch, reused without being made anew) and on success holds the tokens, the
// End token included, followed by `padding` more copies of the End token. `parens` is
// overwritten: for a text of kCountParensFrom bytes or more, one entry per closed "(" nested
// at most kCountedParenDepth deep, holding no deeper "(" and kCountedParenCommas commas or
// more, in the order of the "(" tokens; for a shorter text, none.
inline constexpr size_t kCountedParenDepth = 64;
bool tokenize_reusing(std::string_view sql, const GrammarFeatures& features, std::vector<Token>& tokens,
                      size_t padding, SyntaxError& error, std::vector<ParenCommas>& parens);

// Human-readable description of a token of `sql` for error messages: its text, or "EOF".
std::string describe_token(const Token& token, std::string_view sql);

}  // namespace sql_syntax
