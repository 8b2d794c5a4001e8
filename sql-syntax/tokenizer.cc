#include "sql-syntax/tokenizer.h"
#include "sql-syntax/unicode_space.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

namespace sql_syntax {

namespace {

// Character classes by byte, so the scanning loops test one table entry per byte.
// kAsciiNamePart: an ASCII byte that continues a name (the fast scan; bytes above ASCII take the
// slow one, as some of them are white space).
enum : uint8_t { kIdentStart = 1, kIdentPart = 2, kDigit = 4, kSpace = 8, kAsciiNamePart = 16 };

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (letter) t[c] |= kIdentStart | kIdentPart;
    if (digit) t[c] |= kDigit | kIdentPart;
    if (c == '$') t[c] |= kIdentPart;
    if ((t[c] & kIdentPart) && c < 0x80) t[c] |= kAsciiNamePart;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') t[c] |= kSpace;
  }
  return t;
}();

// What the main loop does with the byte a token (or a gap) starts with. Each case reads the
// common form of its tokens itself and leaves anything else to next_token (or, where a comment
// or a Unicode space may start, to skip_space_and_comments first).
enum class Lead : uint8_t {
  Other,     // next_token
  Name,      // an ASCII letter or '_'
  Blank,     // white space other than a newline
  Newline,
  Single,    // a token by itself (kSingleCharTokens)
  Dot,       // '.', unless a digit follows (.5)
  Digit,     // a number of digits only
  Quote,     // a string on one line, where strings take no backslash escapes
  Operator,  // an operator character no other one follows (kSingleOperators)
  Comment,   // '-' or '/': a comment start, or else an operator as above
  MaySkip,   // a byte above ASCII: a Unicode space, or else a name
};

constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') t[c] = Lead::Name;
    if (c >= '0' && c <= '9') t[c] = Lead::Digit;
    if (c >= 0x80) t[c] = Lead::MaySkip;
  }
  for (char c : {' ', '\t', '\r', '\f', '\v'}) t[static_cast<unsigned char>(c)] = Lead::Blank;
  t['\n'] = Lead::Newline;
  for (char c : {'(', ')', ',', ';'}) t[static_cast<unsigned char>(c)] = Lead::Single;
  t['.'] = Lead::Dot;
  t['\''] = Lead::Quote;
  for (char c : {'=', '<', '>', '+', '*', '%', '|', '&', '^', '#', '~'}) t[static_cast<unsigned char>(c)] = Lead::Operator;
  t['-'] = Lead::Comment;
  t['/'] = Lead::Comment;
  return t;
}();

// The operator characters that are an operator by themselves, in every grammar, when no
// operator character follows them (next_token reads the same).
constexpr std::array<TokenKind, 256> kSingleOperators = [] {
  std::array<TokenKind, 256> t{};
  t['='] = TokenKind::Eq;
  t['<'] = TokenKind::Lt;
  t['>'] = TokenKind::Gt;
  t['+'] = TokenKind::Plus;
  t['-'] = TokenKind::Minus;
  t['*'] = TokenKind::Star;
  t['/'] = TokenKind::Slash;
  t['%'] = TokenKind::Percent;
  t['|'] = TokenKind::Pipe;
  t['&'] = TokenKind::Ampersand;
  t['^'] = TokenKind::Caret;
  t['#'] = TokenKind::Hash;
  t['~'] = TokenKind::Tilde;
  return t;
}();

// The operator two characters make when no operator character follows them (next_token
// reads the same), for a first character of kSingleOperators; End for none.
constexpr TokenKind two_char_operator(unsigned char c, unsigned char n) {
  switch (c) {
    case '=': return n == '>' ? TokenKind::FatArrow : n == '=' ? TokenKind::EqEq : TokenKind::End;
    case '<':
      switch (n) {
        case '=': return TokenKind::LtEq;
        case '>': return TokenKind::LtGt;
        case '<': return TokenKind::ShiftLeft;
        case '@': return TokenKind::LtAt;
        default: return TokenKind::End;
      }
    case '>': return n == '=' ? TokenKind::GtEq : n == '>' ? TokenKind::ShiftRight : TokenKind::End;
    case '*': return n == '*' ? TokenKind::DoubleStar : TokenKind::End;
    case '|': return n == '|' ? TokenKind::Concat : TokenKind::End;
    case '&': return n == '&' ? TokenKind::AmpAmp : TokenKind::End;
    case '~': return n == '*' ? TokenKind::TildeStar : TokenKind::End;
    default: return TokenKind::End;
  }
}

constexpr bool is_operator_run_char(unsigned char c) {
  switch (c) {
    case '~': case '!': case '@': case '#': case '^': case '&': case '|': case '+': case '-':
    case '*': case '/': case '%': case '<': case '>': case '=':
      return true;
    default:
      return false;
  }
}

constexpr std::array<bool, 256> kOperatorRunChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_operator_run_char(static_cast<unsigned char>(c));
  return t;
}();

// Bytes after a run of digits that make it more than a plain number (0x1F, 1_000, 1.5, 1e3).
constexpr std::array<bool, 256> kNumberGoesOn = [] {
  std::array<bool, 256> t{};
  for (char c : {'.', '_', 'e', 'E', 'x', 'X'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

uint64_t load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The first byte at or after `p` (before `end`) that is `quote` or a newline, or `end`.
[[gnu::always_inline]] inline const char* find_quote_or_newline(const char* p, const char* end, char quote) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t quotes = kOnes * static_cast<unsigned char>(quote);
  constexpr uint64_t newlines = kOnes * '\n';
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // A zero byte in word ^ quotes is a quote; the lowest flagged byte is the first such
    // (a borrow can flag a byte only above a zero byte).
    const uint64_t q = word ^ quotes;
    const uint64_t n = word ^ newlines;
    const uint64_t found = (((q - kOnes) & ~q) | ((n - kOnes) & ~n)) & kHighs;
    if (found != 0) return p + (__builtin_ctzll(found) >> 3);
    p += 8;
  }
  while (p != end && *p != quote && *p != '\n') ++p;
  return p;
}

// Characters that are a token by themselves in every grammar and never part of an operator
// run; End elsewhere.
constexpr std::array<TokenKind, 256> kSingleCharTokens = [] {
  std::array<TokenKind, 256> t{};
  t['('] = TokenKind::LParen;
  t[')'] = TokenKind::RParen;
  t[','] = TokenKind::Comma;
  t[';'] = TokenKind::Semicolon;
  return t;
}();

// Bit n of kKeywordLengths[c] is set when some keyword starting with the letter c (either
// case) has n letters: most names need no keyword lookup at all. Bit n % 64 may stand in for a
// longer name: a lookup that finds nothing costs time, never a wrong keyword.
constexpr std::array<uint64_t, 256> kKeywordLengths = [] {
  std::array<uint64_t, 256> masks{};
  auto add = [&masks](std::string_view k) {
    if (k.back() == '_') k.remove_suffix(1);  // NULL_ spells NULL
    const auto c = static_cast<unsigned char>(k.front());
    masks[c] |= uint64_t{1} << k.size();
    masks[c | 0x20] |= uint64_t{1} << k.size();
  };
#define SQL_SYNTAX_KEYWORD_LENGTH(k) add(#k);
  SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_LENGTH)
#undef SQL_SYNTAX_KEYWORD_LENGTH
  return masks;
}();

// The tables the main loop reads, in one object: one base address for all of them.
struct ScanTables {
  std::array<Lead, 256> leads;
  std::array<uint8_t, 256> classes;
  std::array<TokenKind, 256> single_chars;
  std::array<TokenKind, 256> single_operators;
  std::array<bool, 256> operator_run_chars;
  std::array<bool, 256> number_goes_on;
  std::array<uint64_t, 256> keyword_lengths;
};
constexpr ScanTables kScan{kLeads,          kClasses,          kSingleCharTokens, kSingleOperators,
                           kOperatorRunChars, kNumberGoesOn, kKeywordLengths};

bool is_ident_start(unsigned char c) { return kClasses[c] & kIdentStart; }
bool is_ident_part(unsigned char c) { return kClasses[c] & kIdentPart; }
bool is_digit(unsigned char c) { return kClasses[c] & kDigit; }
bool is_hex_digit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> unsigned char { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = byte(i + k);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A token's first sixteen bytes as two words: kind, quote and keyword with the offset above
// them, then the line with the column above it. Writing them as two stores instead of six
// field stores is most of what emitting a token costs.
static_assert(offsetof(Token, kind) == 0 && offsetof(Token, quote) == 1 && offsetof(Token, keyword) == 2 &&
              offsetof(Token, offset) == 4 && offsetof(Token, line) == 8 && offsetof(Token, column) == 12 &&
              offsetof(Token, length) == 16);

[[gnu::always_inline]] inline void write_token(Token& token, uint64_t head, uint64_t position, const char* begin,
                                               const char* stop) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(reinterpret_cast<unsigned char*>(&token), &head, 8);
    std::memcpy(reinterpret_cast<unsigned char*>(&token) + 8, &position, 8);
  } else {
    token.kind = static_cast<TokenKind>(head & 0xFF);
    token.quote = 0;
    token.keyword = static_cast<Keyword>(head >> 16 & 0xFFFF);
    token.offset = static_cast<uint32_t>(head >> 32);
    token.line = static_cast<uint32_t>(position);
    token.column = static_cast<uint32_t>(position >> 32);
  }
  token.length = static_cast<uint32_t>(stop - begin);
}

// The position word (see write_token) of offset 0 on line `line`, whose first byte follows
// offset `column_base`: a token's position word is this plus its offset shifted up by 32, as
// its column is its offset minus column_base (modulo 2^32, as the field holds it).
constexpr uint64_t line_word_of(uint32_t line, size_t column_base) {
  return uint64_t{line} - (static_cast<uint64_t>(column_base) << 32);
}

// Texts shorter than this many bytes get a token slot for every byte from the start (scan).
inline constexpr size_t kWholeTextSlotsBelow = size_t{16} << 10;
// Slots are made at least this many at a time.
inline constexpr size_t kSlotsAtLeast = 64;

class Tokenizer {
 public:
  // Tokens are written from out[first] on; elements already there are overwritten (scratch).
  Tokenizer(std::string_view sql, const GrammarFeatures& f, std::vector<Token>& out, size_t first, SyntaxError& error,
            std::vector<ParenCommas>& parens, bool count_parens)
      : sql_(sql), f_(f), out_(out), written_(first), first_(first), error_(error), parens_(parens),
        count_parens_(count_parens) {}

  bool run() {
    if (sql_.size() >= std::numeric_limits<uint32_t>::max()) {
      return fail_at(0, "input text too large");
    }
    if (!check_utf8()) return false;
    // Analytical SQL runs at about one token per four bytes, and lists of short names or numbers
    // (`, t1.c2`) at up to one per two and a half; a half leaves room, so a large text is not
    // moved to a larger list halfway (the pages reserved and never written cost nothing).
    // Tokens are written into slots made ahead in blocks (add_slots); finish() drops the unused
    // ones. Writing a slot costs less than a push_back, whose capacity test and growth code do
    // not inline.
    // A small text gets a slot for each of its bytes and one for the End token, at once (see
    // scan): the most tokens it can have.
    out_.reserve(written_ + (sql_.size() < kWholeTextSlotsBelow ? sql_.size() + kSlotsAtLeast + 1 : sql_.size() / 2 + 2));

    if (count_parens_) return ascii_only_ ? scan<true, true>() : scan<false, true>();
    return ascii_only_ ? scan<true, false>() : scan<false, false>();
  }

  // Follows the tokens with `padding` copies of the End token and drops the slots after them.
  // The slots kept are only overwritten by the next call given the same list (see
  // tokenize_reusing), so a caller tokenizing text after text into one list pays for making
  // slots only where a text has more tokens than any before it.
  void finish(size_t padding) {
    if (padding != 0) {
      const size_t total = written_ + padding;
      if (out_.size() < total) out_.resize(total);
      const Token end = out_[written_ - 1];
      for (size_t i = written_; i < total; ++i) out_[i] = end;
      written_ = total;
    }
    out_.resize(written_);
  }

 private:
  // The common tokens (names, keywords, punctuation, plain numbers and strings, white space)
  // are read here with the position, the line and the token slots in locals; the rest by member
  // functions, which see them in pos_, line_, line_start_ and written_ (saved before and
  // reloaded after). kAscii: the text has no byte above ASCII, so a column is a byte distance
  // and no name can run into a Unicode space.
  template <bool kAscii, bool kCountParens>
  bool scan() {
    const char* const base = sql_.data();
    const char* const end = base + sql_.size();
    std::vector<Token>& out = out_;
    Token* slot = out.data() + written_;
    Token* slots_end = out.data() + out.size();
    const char* p = base;
    uint32_t line = 1;
    // The offset before the current line's first byte (wrapping below 0 for the first line):
    // a column is the distance from it.
    size_t column_base = ~size_t{0};
    // The line and column words of a token at offset 0 on this line, in their place in a token
    // (see write_token): adding an offset shifted up by 32 gives any token's.
    uint64_t line_word = line_word_of(line, column_base);
    // A name scan starting before the last byte that cannot continue a name stops at that
    // byte at the latest: it needs no bound check.
    const char* name_stop = end;
    while (name_stop != base && (kScan.classes[static_cast<unsigned char>(name_stop[-1])] & kAsciiNamePart) != 0)
      --name_stop;
    name_stop = name_stop == base ? base : name_stop - 1;

    auto emit = [&](TokenKind kind, const char* begin, const char* stop, Keyword keyword) {
      const uint64_t shifted_offset = static_cast<uint64_t>(begin - base) << 32;
      uint64_t position;
      if constexpr (kAscii) {
        position = shifted_offset + line_word;
      } else {
        uint32_t token_line;
        uint32_t column;
        position_of_multibyte(static_cast<size_t>(begin - base), token_line, column);
        position = token_line | uint64_t{column} << 32;
      }
      write_token(*slot++, static_cast<uint64_t>(kind) | static_cast<uint64_t>(keyword) << 16 | shifted_offset,
                  position, begin, stop);
    };
    auto save = [&] {
      pos_ = static_cast<size_t>(p - base);
      line_ = line;
      line_start_ = column_base + 1;
      written_ = static_cast<size_t>(slot - out.data());
    };
    auto reload = [&] {
      p = base + pos_;
      line = line_;
      column_base = line_start_ - 1;
      line_word = line_word_of(line, column_base);
      slot = out.data() + written_;
      slots_end = out.data() + out.size();
    };

    const bool plain_strings = !f_.backslash_string_escapes;

    // A single-character token at p. "(", ")" and "," come only this way (here or after a name):
    // counted for ParenCommas, a comma by one add.
    auto emit_single = [&](unsigned char c) {
      emit(kScan.single_chars[c], p, p + 1, Keyword::None);
      if constexpr (kCountParens) {
        if (c == ',') {
          ++commas_;
        } else if (c == '(') {
          open_paren(static_cast<uint32_t>(slot - 1 - out.data()));
        } else if (c == ')') {
          close_paren();
        }
      }
    };
    // A name from `begin` to p < end made a token, with what follows it read as below.
    auto finish_name = [&](const char* begin) __attribute__((always_inline)) {
      const size_t n = static_cast<size_t>(p - begin);
      if ((kScan.keyword_lengths[static_cast<unsigned char>(*begin)] >> (n & 63) & 1) != 0) {
        emit(TokenKind::Word, begin, p, lookup_name_keyword(begin, n, end));
      } else {
        // One letter (never a keyword) before a quote may open E'...', N'...' or X'...'.
        if (n == 1 && *p == '\'') [[unlikely]] {
          p = begin;
          save();
          const bool ok = next_token();
          reload();
          return ok;
        }
        emit(TokenKind::Word, begin, p, Keyword::None);
      }
      // Most names are followed by one blank, by the dot of a qualified name or by a comma or
      // bracket (`sum(x)`, `a, b`): read here, as the main loop would read them. Each token
      // takes at least one byte, so the slots the loop counted cover these too.
      const auto after = static_cast<unsigned char>(*p);
      if (after == '.') {
        if (p + 1 != end && (kScan.classes[static_cast<unsigned char>(p[1])] & kDigit) == 0) {
          emit(TokenKind::Dot, p, p + 1, Keyword::None);
          ++p;
        }
      } else if (kScan.leads[after] == Lead::Single) {
        emit_single(after);
        ++p;
        if (p != end) p += *p == ' ';
      } else {
        p += after == ' ';
      }
      return true;
    };

    // Every token takes at least one byte, so while p is below `limit` at least (limit - p) + 1
    // slots are left: the loop writes tokens without a test for the end of the slots (a
    // member function's push makes its own). At the limit the slots are counted again, and
    // more made only when one is left: a quarter of the bytes left, as analytical SQL has about
    // one token per four bytes (so the limit is not reached again and again).
    const char* limit = p;
    // A text below kWholeTextSlotsBelow bytes is given a slot for every byte left at the first
    // count, so the limit is the end and the slots are counted once: counted by the quarter, a
    // statement of a few hundred bytes would reach a limit again and again.
    auto count_slots = [&] {
      if (p == end) return false;
      const auto bytes_left = static_cast<size_t>(end - p);
      const auto slots_left = static_cast<size_t>(slots_end - slot);
      if (bytes_left < kWholeTextSlotsBelow) {
        if (slots_left <= bytes_left) {
          save();
          add_slots(bytes_left + 1 - slots_left);
          reload();
        }
      } else if (slots_left < 2) {
        save();
        add_slots(bytes_left / 4);
        reload();
      }
      const auto left = static_cast<size_t>(slots_end - slot);
      limit = static_cast<size_t>(end - p) < left ? end : p + (left - 1);
      return true;
    };
    // The common forms of the frequent leads after a name, a blank and a single character
    // (operators, plain numbers and strings): each reads its token and returns true, or
    // returns false, having read nothing, for next_token. Tested in turn rather than by the
    // switch below, whose jump through a table follows the text and predicts poorly.
    auto read_operator = [&](unsigned char c) {
      if (p + 1 != end && kScan.operator_run_chars[static_cast<unsigned char>(p[1])]) {
        // Two operator characters that are an operator (>=, <>, ||) with none after them.
        const TokenKind kind = two_char_operator(c, static_cast<unsigned char>(p[1]));
        if (kind == TokenKind::End || (p + 2 != end && kScan.operator_run_chars[static_cast<unsigned char>(p[2])]))
          return false;
        emit(kind, p, p + 2, Keyword::None);
        p += 2;
      } else {
        emit(kScan.single_operators[c], p, p + 1, Keyword::None);
        ++p;
      }
      if (p != end) p += *p == ' ';
      return true;
    };
    auto read_number = [&] {
      const char* q = p + 1;
      if (p < name_stop) {
        while ((kScan.classes[static_cast<unsigned char>(*q)] & kDigit)) ++q;
      } else {
        while (q != end && (kScan.classes[static_cast<unsigned char>(*q)] & kDigit)) ++q;
      }
      if (q != end && kScan.number_goes_on[static_cast<unsigned char>(*q)]) return false;
      emit(TokenKind::Number, p, q, Keyword::None);
      p = q;
      if (p != end) p += *p == ' ';
      return true;
    };
    auto read_string = [&] {
      if (!plain_strings) return false;
      const char* q = p + 1;
      for (;;) {
        q = find_quote_or_newline(q, end, '\'');
        if (q == end || *q == '\n') break;
        if (q + 1 != end && q[1] == '\'') {
          q += 2;
          continue;
        }
        break;
      }
      // A newline (the line count) or no closing quote (the error): next_token.
      if (q == end || *q == '\n') return false;
      emit(TokenKind::String, p, q + 1, Keyword::None);
      p = q + 1;
      if (p != end) p += *p == ' ';
      return true;
    };
    while (p < limit || count_slots()) {
      const auto c = static_cast<unsigned char>(*p);
      const Lead lead = kScan.leads[c];
      if (lead == Lead::Name) {
        const char* const begin = p++;
        if (kAscii && begin < name_stop) [[likely]] {
          // Unrolled: every byte read lies at or before name_stop, so p ends before the end.
          for (;;) {
            if ((kScan.classes[static_cast<unsigned char>(p[0])] & kAsciiNamePart) == 0) break;
            if ((kScan.classes[static_cast<unsigned char>(p[1])] & kAsciiNamePart) == 0) {
              p += 1;
              break;
            }
            if ((kScan.classes[static_cast<unsigned char>(p[2])] & kAsciiNamePart) == 0) {
              p += 2;
              break;
            }
            if ((kScan.classes[static_cast<unsigned char>(p[3])] & kAsciiNamePart) == 0) {
              p += 3;
              break;
            }
            p += 4;
          }
          if (!finish_name(begin)) return false;
          continue;
        }
        while (p != end && (kScan.classes[static_cast<unsigned char>(*p)] & kAsciiNamePart) != 0) ++p;
        if constexpr (!kAscii) {
          if (p != end && static_cast<unsigned char>(*p) >= 0x80) p = base + name_end(static_cast<size_t>(p - base));
        }
        if (p == end) [[unlikely]] {
          // The text's last token: nothing follows to read with it, and the keyword is looked
          // up out of line, so the main loop holds one copy of finish_name, not two.
          emit(TokenKind::Word, begin, p, lookup_keyword(std::string_view(begin, static_cast<size_t>(p - begin))));
          continue;
        }
        if (!finish_name(begin)) return false;
        continue;
      }
      if (lead == Lead::Blank) {
        ++p;
        continue;
      }
      if (lead == Lead::Single) {
        emit_single(c);
        ++p;
        // A comma is mostly followed by one blank: stepped over here.
        if (p != end) p += *p == ' ';
        continue;
      }
      // Tested on the byte and its classes, not all on `lead`: a chain of tests of one value
      // would be compiled into the jump the switch makes.
      if ((kScan.classes[c] & kDigit) != 0) {
        if (read_number()) continue;
      } else if (c == '\'') {
        if (read_string()) continue;
      } else if (lead == Lead::Operator) {
        if (read_operator(c)) continue;
      } else {
        switch (lead) {
          case Lead::Newline:
            ++p;
            if constexpr (kAscii) {
              ++line;
              column_base = static_cast<size_t>(p - base) - 1;
              line_word = line_word_of(line, column_base);
            }
            continue;
          case Lead::Dot:
            if (p + 1 != end && (kScan.classes[static_cast<unsigned char>(p[1])] & kDigit)) break;
            emit(TokenKind::Dot, p, p + 1, Keyword::None);
            ++p;
            continue;
          case Lead::Comment:
            if (p + 1 == end || !kScan.operator_run_chars[static_cast<unsigned char>(p[1])]) {
              emit(kScan.single_operators[c], p, p + 1, Keyword::None);
              ++p;
              continue;
            }
            [[fallthrough]];
          case Lead::MaySkip: {
            save();
            if (!skip_space_and_comments()) return false;
            const char* const was = p;
            reload();
            if (p != was) continue;
            break;
        }
        case Lead::Name:
        case Lead::Blank:
        case Lead::Single:
        case Lead::Digit:
        case Lead::Quote:
        case Lead::Operator:
        case Lead::Other:
          break;
        }
      }
      save();
      if (!next_token()) return false;
      reload();
    }
    if (slot == slots_end) {
      save();
      add_slots();
      reload();
    }
    emit(TokenKind::End, p, p, Keyword::None);
    written_ = static_cast<size_t>(slot - out.data());
    return true;
  }

  unsigned char at(size_t i) const { return i < sql_.size() ? static_cast<unsigned char>(sql_[i]) : 0; }

  // Positions. For ASCII text (the usual case) the scanning loops note each newline as they
  // pass it and a column is a byte distance from the line start. Text with multi-byte
  // characters instead moves a cursor forward byte by byte (offsets only grow: linear).
  void note_newline(size_t next_line_start) {
    if (!ascii_only_) return;
    ++line_;
    line_start_ = next_line_start;
  }
  void note_newlines_in(size_t from, size_t to) {
    if (!ascii_only_) return;
    const char* base = sql_.data();
    while (from < to) {
      const void* nl = std::memchr(base + from, '\n', to - from);
      if (!nl) return;
      from = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      note_newline(from);
    }
  }
  void position_of(size_t offset, uint32_t& line, uint32_t& column) {
    if (ascii_only_) {
      line = line_;
      column = static_cast<uint32_t>(offset - line_start_ + 1);
      return;
    }
    for (; cursor_ < offset; ++cursor_) {
      unsigned char c = static_cast<unsigned char>(sql_[cursor_]);
      if (c == '\n') {
        ++cursor_line_;
        cursor_column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++cursor_column_;
      }
    }
    line = cursor_line_;
    column = cursor_column_;
  }

  bool fail_at(size_t offset, std::string description) {
    offset = std::min(offset, sql_.size());
    error_ = SyntaxError{SyntaxError::Kind::Tokenizer, std::move(description)};
    error_.offset = static_cast<uint32_t>(offset);
    position_of(offset, error_.line, error_.column);
    return false;
  }

  bool check_utf8() {
    for (size_t i = 0; i < sql_.size();) {
      // Sixty-four, then eight ASCII bytes at a time.
      if (i + 64 <= sql_.size()) {
        const char* const at = sql_.data() + i;
        const uint64_t any = (load8(at) | load8(at + 8)) | (load8(at + 16) | load8(at + 24)) |
                             (load8(at + 32) | load8(at + 40)) | (load8(at + 48) | load8(at + 56));
        if ((any & 0x8080808080808080ULL) == 0) {
          i += 64;
          continue;
        }
      }
      if (i + 8 <= sql_.size()) {
        uint64_t word;
        std::memcpy(&word, sql_.data() + i, 8);
        if ((word & 0x8080808080808080ULL) == 0) {
          i += 8;
          continue;
        }
      }
      if (static_cast<unsigned char>(sql_[i]) < 0x80) {
        ++i;
        continue;
      }
      ascii_only_ = false;
      size_t n = utf8_sequence_length(sql_, i);
      if (n == 0) return fail_at(i, "invalid UTF-8 in the SQL text");
      i += n;
    }
    return true;
  }

  // Appends a token read by a member function (positions from pos_, line_ and line_start_).
  void push(TokenKind kind, size_t begin, size_t end, char quote = 0, Keyword keyword = Keyword::None) {
    uint32_t line;
    uint32_t column;
    position_of(begin, line, column);
    if (written_ == out_.size()) add_slots();
    out_[written_++] = Token{kind, quote, keyword, static_cast<uint32_t>(begin), line, column,
                             static_cast<uint32_t>(end - begin)};
  }
  [[gnu::noinline]] void add_slots(size_t wanted = 0) {
    out_.resize(out_.size() + std::max<size_t>(wanted, kSlotsAtLeast));
  }
  [[gnu::noinline]] void position_of_multibyte(size_t offset, uint32_t& line, uint32_t& column) {
    position_of(offset, line, column);
  }

  // See unicode_space.h: splitting where a database does not only makes us see more tables,
  // never fewer, while a name running on through such a space would hide the table DuckDB reads.
  size_t unicode_space_len(size_t i) const { return sql_syntax::unicode_space_len(sql_, i); }

  bool is_name_char(size_t i) const { return is_ident_part(at(i)) && (at(i) < 0x80 || unicode_space_len(i) == 0); }

  [[gnu::noinline]] bool skip_space_and_comments() {
    while (pos_ < sql_.size()) {
      unsigned char c = at(pos_);
      if (kClasses[c] & kSpace) {
        ++pos_;
        if (c == '\n') note_newline(pos_);
      } else if (size_t len = c >= 0x80 ? unicode_space_len(pos_) : 0) {
        pos_ += len;
      } else if (c == '-' && at(pos_ + 1) == '-') {
        // A line comment ends at LF or CR: DuckDB and PostgreSQL end it at either, and ending it
        // early is the safe side (text we read that a database skips can only add tables).
        while (pos_ < sql_.size() && sql_[pos_] != '\n' && sql_[pos_] != '\r') ++pos_;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        size_t start = pos_;
        size_t close = f_.nested_block_comments ? nested_comment_end(pos_) : sql_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return fail_at(start, "Unterminated block comment");
        pos_ = close + 2;
        note_newlines_in(start, pos_);
      } else {
        break;
      }
    }
    return true;
  }

  // The offset of the "*/" that closes the comment opened at `open`, counting the comments
  // opened inside it; npos when the text ends first.
  size_t nested_comment_end(size_t open) const {
    size_t depth = 1;
    size_t i = open + 2;
    while (i + 1 < sql_.size()) {
      if (sql_[i] == '/' && sql_[i + 1] == '*') {
        ++depth;
        i += 2;
      } else if (sql_[i] == '*' && sql_[i + 1] == '/') {
        if (--depth == 0) return i;
        i += 2;
      } else {
        ++i;
      }
    }
    return std::string_view::npos;
  }

  // A quoted run starting at pos_ (the opening quote); a doubled closing quote stands for one.
  // Returns the offset just past the closing quote, or npos when the text ends first.
  size_t scan_quoted(size_t open, char close, bool backslash_escapes) {
    size_t i = open + 1;
    while (i < sql_.size()) {
      char c = sql_[i];
      if (backslash_escapes && c == '\\') {
        i += 2;
        continue;
      }
      if (c == close) {
        if (i + 1 < sql_.size() && sql_[i + 1] == close) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }

  bool string_token(TokenKind kind, size_t begin, size_t quote_at, bool backslash_escapes) {
    size_t end = scan_quoted(quote_at, '\'', backslash_escapes);
    if (end == std::string_view::npos) return fail_at(begin, "Unterminated string literal");
    push(kind, begin, end);
    note_newlines_in(begin, end);
    pos_ = end;
    return true;
  }

  bool quoted_ident(char open, char close) {
    size_t begin = pos_;
    // A doubled closing character stands for one, "]]" included: SQLite itself ends [name] at
    // the first "]", but then never accepts the "]" that follows, so reading "]]" as one "]"
    // changes no text SQLite accepts and lets every name print back inside brackets.
    size_t end = scan_quoted(begin, close, false);
    if (end == std::string_view::npos) return fail_at(begin, "Unterminated quoted identifier");
    // Where strings take backslash escapes (ClickHouse), the database may end a quoted name at
    // another quote than we do: `x\`` would be the name x` there and the text after it SQL, which
    // we would have read as part of the name (a table hidden from us). Refused, not guessed.
    if (f_.backslash_string_escapes) {
      if (std::memchr(sql_.data() + begin, '\\', end - begin))
        return fail_at(begin, "Backslash in a quoted identifier is not supported");
    }
    push(TokenKind::QuotedIdent, begin, end, open);
    note_newlines_in(begin, end);
    pos_ = end;
    return true;
  }

  bool number() {
    size_t begin = pos_;
    size_t i = pos_;
    if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && is_hex_digit(at(i + 2))) {
      i += 2;
      while (is_hex_digit(at(i))) ++i;
      push(TokenKind::Number, begin, i);
      pos_ = i;
      return true;
    }
    auto digits = [&] {
      while (is_digit(at(i)) || (at(i) == '_' && is_digit(at(i + 1)) && i > begin && is_digit(at(i - 1)))) ++i;
    };
    digits();
    if (at(i) == '.' && at(i + 1) != '.') {
      ++i;
      digits();
    }
    if ((at(i) == 'e' || at(i) == 'E') &&
        (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
      i += 2;
      digits();
    }
    push(TokenKind::Number, begin, i);
    pos_ = i;
    return true;
  }

  // The length of the operator PostgreSQL's lexer reads at `begin`: the longest run of operator
  // characters, cut before a comment start, then without trailing + and - unless the run holds
  // one of ~ ! @ # ^ & | % (so `=-1` is `=` and `-1`, while `^-1` is the operator `^-`).
  size_t operator_run_length(size_t begin) const {
    size_t end = begin;
    while (end < sql_.size() && is_operator_run_char(at(end))) {
      if (end > begin && ((at(end) == '-' && at(end + 1) == '-') || (at(end) == '/' && at(end + 1) == '*'))) break;
      ++end;
    }
    if (end - begin > 1) {
      bool special = false;
      for (size_t i = begin; i < end && !special; ++i) {
        const unsigned char ch = at(i);
        special = ch == '~' || ch == '!' || ch == '@' || ch == '#' || ch == '^' || ch == '&' || ch == '|' || ch == '%';
      }
      if (!special)
        while (end - begin > 1 && (at(end - 1) == '+' || at(end - 1) == '-')) --end;
    }
    return end - begin;
  }

  // Reads the run of `run` operator characters at `begin` as one NamedOperator token where the
  // grammar has such an operator there, and returns whether it did.
  bool named_operator(size_t begin, size_t run) {
    const std::string_view text = sql_.substr(begin, run);
    const bool root_or_abs = text == "|/" || text == "||/" || text == "@";
    if (!(f_.root_abs_prefix_operators && root_or_abs) && !(f_.operator_keyword && after_operator_keyword())) {
      return false;
    }
    push(TokenKind::NamedOperator, begin, begin + run);
    pos_ = begin + run;
    return true;
  }

  // Whether the tokens so far end with OPERATOR ( [name .]*: the place of the operator in
  // OPERATOR(schema.op), where PostgreSQL takes any operator.
  bool after_operator_keyword() const {
    size_t i = written_;
    while (i >= first_ + 3 && out_[i - 1].kind == TokenKind::Dot &&
           (out_[i - 2].kind == TokenKind::Word || out_[i - 2].kind == TokenKind::QuotedIdent)) {
      i -= 2;
    }
    if (i < first_ + 2 || out_[i - 1].kind != TokenKind::LParen) return false;
    const Token& word = out_[i - 2];
    if (word.kind != TokenKind::Word || word.length != 8) return false;
    for (size_t k = 0; k < 8; ++k) {
      char c = sql_[word.offset + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != "OPERATOR"[k]) return false;
    }
    return true;
  }

  bool dollar() {
    size_t begin = pos_;
    // $1 positional parameter
    if (is_digit(at(pos_ + 1))) {
      size_t i = pos_ + 1;
      while (is_digit(at(i))) ++i;
      push(TokenKind::Placeholder, begin, i);
      pos_ = i;
      return true;
    }
    size_t i = pos_ + 1;
    while (i < sql_.size() && is_name_char(i) && at(i) != '$') ++i;
    if (f_.dollar_quoted_strings && at(i) == '$') {
      std::string_view delimiter = sql_.substr(begin, i + 1 - begin);
      size_t close = sql_.find(delimiter, i + 1);
      if (close == std::string_view::npos) return fail_at(begin, "Unterminated dollar-quoted string");
      size_t end = close + delimiter.size();
      push(TokenKind::DollarString, begin, end);
      note_newlines_in(begin, end);
      pos_ = end;
      return true;
    }
    if (i > pos_ + 1 && is_ident_start(at(pos_ + 1))) {
      push(TokenKind::Placeholder, begin, i);
      pos_ = i;
      return true;
    }
    return fail_at(begin, "Unexpected character '$'");
  }

  // The end of the name running on from byte i, where a byte above ASCII may continue it.
  [[gnu::noinline]] size_t name_end(size_t i) const {
    while (i < sql_.size() && is_name_char(i)) ++i;
    return i;
  }

  // A word at pos_ (its first byte is a name start).
  void word() {
    const size_t begin = pos_;
    const size_t i = name_end(pos_ + 1);
    const size_t n = i - begin;
    const bool may_be_keyword =
        (kKeywordLengths[static_cast<unsigned char>(sql_[begin])] >> (n & 63) & 1) != 0;
    push(TokenKind::Word, begin, i, 0, may_be_keyword ? lookup_keyword(sql_.substr(begin, n)) : Keyword::None);
    pos_ = i;
  }

  [[gnu::noinline]] bool next_token() {
    size_t begin = pos_;
    unsigned char c = at(pos_);
    unsigned char n = at(pos_ + 1);
    // One character that never belongs to an operator run.
    auto punctuation = [&](TokenKind kind) {
      push(kind, begin, begin + 1);
      pos_ = begin + 1;
      return true;
    };
    auto op = [&](TokenKind kind, size_t len) {
      // A longer run needs an operator character right after this operator.
      if (f_.operator_runs && is_operator_run_char(c) && is_operator_run_char(at(begin + len))) {
        const size_t run = operator_run_length(begin);
        if (run > len && named_operator(begin, run)) return true;
        // The database reads the whole run as one operator; reading a shorter one here would
        // give another query (`a ~~ b` is LIKE there, not a ~ (~b)).
        if (run > len) return fail_at(begin, "Unexpected operator '" + std::string(sql_.substr(begin, run)) + "'");
      }
      push(kind, begin, begin + len);
      pos_ = begin + len;
      return true;
    };
    if (n == '\'') {
      if ((c == 'E' || c == 'e') && f_.escape_strings) return string_token(TokenKind::EscapeString, begin, pos_ + 1, true);
      if (c == 'N' || c == 'n') return string_token(TokenKind::NationalString, begin, pos_ + 1, false);
      if (c == 'X' || c == 'x') return string_token(TokenKind::HexString, begin, pos_ + 1, false);
    }
    if (is_ident_start(c)) {
      word();
      return true;
    }
    if (is_digit(c) || (c == '.' && is_digit(n))) return number();
    switch (c) {
      case '\'': return string_token(TokenKind::String, begin, begin, f_.backslash_string_escapes);
      case '"': return quoted_ident('"', '"');
      case '`':
        if (f_.backtick_quoted_identifiers) return quoted_ident('`', '`');
        break;
      case '[':
        if (f_.bracket_quoted_identifiers) return quoted_ident('[', ']');
        return punctuation(TokenKind::LBracket);
      case ']': return punctuation(TokenKind::RBracket);
      case '(': return punctuation(TokenKind::LParen);
      case ')': return punctuation(TokenKind::RParen);
      case '{': return punctuation(TokenKind::LBrace);
      case '}': return punctuation(TokenKind::RBrace);
      case ',': return punctuation(TokenKind::Comma);
      case ';': return punctuation(TokenKind::Semicolon);
      case '.': return punctuation(TokenKind::Dot);
      case ':':
        if (n == ':') return op(TokenKind::DoubleColon, 2);
        if (n == '=') return op(TokenKind::Assign, 2);
        if (f_.colon_named_placeholders && is_ident_start(n) && is_name_char(pos_ + 1)) {
          size_t i = pos_ + 1;
          while (i < sql_.size() && is_name_char(i)) ++i;
          push(TokenKind::Placeholder, begin, i);
          pos_ = i;
          return true;
        }
        return op(TokenKind::Colon, 1);
      case '?': {
        size_t i = pos_ + 1;
        while (is_digit(at(i))) ++i;
        push(TokenKind::Placeholder, begin, i);
        pos_ = i;
        return true;
      }
      case '$': return dollar();
      case '=':
        if (n == '>') return op(TokenKind::FatArrow, 2);
        if (n == '=') return op(TokenKind::EqEq, 2);
        return op(TokenKind::Eq, 1);
      case '<':
        if (n == '=' && at(pos_ + 2) == '>') return op(TokenKind::Spaceship, 3);
        if (n == '=') return op(TokenKind::LtEq, 2);
        if (n == '>') return op(TokenKind::LtGt, 2);
        if (n == '<') return op(TokenKind::ShiftLeft, 2);
        if (n == '@') return op(TokenKind::LtAt, 2);
        return op(TokenKind::Lt, 1);
      case '>':
        if (n == '=') return op(TokenKind::GtEq, 2);
        if (n == '>') return op(TokenKind::ShiftRight, 2);
        return op(TokenKind::Gt, 1);
      case '!':
        if (n == '=') return op(TokenKind::BangEq, 2);
        if (n == '~' && at(pos_ + 2) == '*') return op(TokenKind::BangTildeStar, 3);
        if (n == '~') return op(TokenKind::BangTilde, 2);
        break;
      case '+': return op(TokenKind::Plus, 1);
      case '-':
        if (n == '>' && at(pos_ + 2) == '>') return op(TokenKind::LongArrow, 3);
        if (n == '>') return op(TokenKind::Arrow, 2);
        return op(TokenKind::Minus, 1);
      case '*':
        if (n == '*') return op(TokenKind::DoubleStar, 2);
        return op(TokenKind::Star, 1);
      case '/':
        if (n == '/') return op(TokenKind::DoubleSlash, 2);
        return op(TokenKind::Slash, 1);
      case '%': return op(TokenKind::Percent, 1);
      case '|':
        if (n == '|') return op(TokenKind::Concat, 2);
        return op(TokenKind::Pipe, 1);
      case '&':
        if (n == '&') return op(TokenKind::AmpAmp, 2);
        return op(TokenKind::Ampersand, 1);
      case '^': return op(TokenKind::Caret, 1);
      case '#': return op(TokenKind::Hash, 1);
      case '~':
        if (n == '*') return op(TokenKind::TildeStar, 2);
        return op(TokenKind::Tilde, 1);
      case '@':
        if (n == '>') return op(TokenKind::AtGt, 2);
        if (named_operator(begin, f_.operator_runs ? operator_run_length(begin) : 1)) return true;
        break;
      default: break;
    }
    std::string shown;
    if (c >= 0x20 && c < 0x7F) {
      shown = std::string("Unexpected character '") + static_cast<char>(c) + "'";
    } else if (c >= 0x80) {
      size_t len = utf8_sequence_length(sql_, pos_);
      shown = "Unexpected character '" + std::string(sql_.substr(pos_, len ? len : 1)) + "'";
    } else {
      static const char* hex = "0123456789ABCDEF";
      shown = std::string("Unexpected character U+00") + hex[c >> 4] + hex[c & 15];
    }
    return fail_at(begin, std::move(shown));
  }

  std::string_view sql_;
  const GrammarFeatures& f_;
  std::vector<Token>& out_;
  size_t written_;  // the next token's slot in out_
  size_t first_;    // the slot of this text's first token
  SyntaxError& error_;

  // ParenCommas, for a text of kCountParensFrom bytes or more: every comma adds to `commas_`;
  // each open parenthesis remembers the count at its "(" and the commas of the parentheses
  // closed inside it, so its own are the difference at its ")". Only parentheses holding
  // kCountedParenCommas commas or more get an entry, made at the ")": a short list is estimated
  // from its tokens while they are still in the cache. One nested deeper than
  // kCountedParenDepth is not counted, nor the one it stands in.
  struct OpenParen {
    uint32_t index;           // the "(" token
    uint32_t commas_at_open;
    uint32_t nested_commas;   // commas inside the parentheses closed within it
    bool deeper_uncounted;
  };
  [[gnu::always_inline]] void open_paren(uint32_t index) {
    if (depth_ < kCountedParenDepth) {
      open_[depth_] = OpenParen{index, commas_, 0, false};
    } else {
      open_[kCountedParenDepth - 1].deeper_uncounted = true;
    }
    ++depth_;
  }
  [[gnu::always_inline]] void close_paren() {
    if (depth_ == 0) return;
    --depth_;
    if (depth_ >= kCountedParenDepth) return;
    const OpenParen& open = open_[depth_];
    const uint32_t inside = commas_ - open.commas_at_open;
    const uint32_t own = inside - open.nested_commas;
    if (own >= kCountedParenCommas && !open.deeper_uncounted) parens_.push_back(ParenCommas{open.index, own});
    if (depth_ != 0) open_[depth_ - 1].nested_commas += inside;
  }
  std::vector<ParenCommas>& parens_;
  bool count_parens_ = false;
  uint32_t commas_ = 0;
  size_t depth_ = 0;
  OpenParen open_[kCountedParenDepth];
  size_t pos_ = 0;
  bool ascii_only_ = true;
  // ASCII text: the current line and the offset of its first byte.
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  // Other text: the cursor and the line and column at it.
  size_t cursor_ = 0;
  uint32_t cursor_line_ = 1;
  uint32_t cursor_column_ = 1;
};

}  // namespace

bool tokenize(std::string_view sql, const GrammarFeatures& features, std::vector<Token>& tokens,
              SyntaxError& error) {
  std::vector<ParenCommas> parens;  // not asked for
  Tokenizer tokenizer(sql, features, tokens, tokens.size(), error, parens, false);
  const bool ok = tokenizer.run();
  tokenizer.finish(0);
  return ok;
}

bool tokenize_reusing(std::string_view sql, const GrammarFeatures& features, std::vector<Token>& tokens,
                      size_t padding, SyntaxError& error, std::vector<ParenCommas>& parens) {
  parens.clear();
  Tokenizer tokenizer(sql, features, tokens, 0, error, parens, sql.size() >= kCountParensFrom);
  const bool ok = tokenizer.run();
  // Entries are made at each ")": in the order of the "(" tokens they stand for when sorted.
  std::sort(parens.begin(), parens.end(), [](const ParenCommas& a, const ParenCommas& b) { return a.open < b.open; });
  tokenizer.finish(ok ? padding : 0);
  return ok;
}

std::string describe_token(const Token& token, std::string_view sql) {
  if (token.kind == TokenKind::End) return "EOF";
  // Long tokens (a string literal of a megabyte) are cut so messages stay readable.
  constexpr size_t kShown = 40;
  const std::string_view text = token.text(sql);
  if (text.size() <= kShown) return std::string(text);
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace sql_syntax
