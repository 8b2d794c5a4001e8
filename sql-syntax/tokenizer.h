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

// tokenize for a caller that keeps one list for text after text: `tokens` is overwritten (its
// elements are scratch, reused without being made anew) and on success holds the tokens, the
// End token included, followed by `padding` more copies of the End token.
bool tokenize_reusing(std::string_view sql, const GrammarFeatures& features, std::vector<Token>& tokens,
                      size_t padding, SyntaxError& error);

// Human-readable description of a token of `sql` for error messages: its text, or "EOF".
std::string describe_token(const Token& token, std::string_view sql);

}  // namespace sql_syntax
