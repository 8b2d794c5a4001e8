#include "quorvel-core/policy/preprocess.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel-core/policy/sql_literals.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// The position just after the closing quote of the literal opening at `open`, or nothing when
// no closing quote follows. A doubled quote inside belongs to the literal.
std::optional<size_t> literal_end(std::string_view s, size_t open) {
  size_t j = open + 1;
  while (j < s.size()) {
    if (s[j] == '\'') {
      if (j + 1 < s.size() && s[j + 1] == '\'') {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return std::nullopt;
}

// The end of one column segment starting at `i`, or nothing when none starts there.
std::optional<size_t> segment_end(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '"') {
    size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == '"') {
        if (j + 1 < s.size() && s[j + 1] == '"') {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return std::nullopt;  // unclosed
  }
  if (!is_ascii_letter(s[i]) && s[i] != '_') return std::nullopt;
  size_t j = i + 1;
  while (j < s.size() && is_word_char(s[j])) ++j;
  return j;
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// A keyword of the shorthand at `i` with the word boundaries it needs.
bool keyword_at(std::string_view s, size_t i, std::string_view keyword) {
  if (s.size() - i < keyword.size()) return false;
  if (!text::ascii_iequals(s.substr(i, keyword.size()), keyword)) return false;
  if (i > 0 && is_word_char(s[i - 1])) return false;
  const size_t after = i + keyword.size();
  return after == s.size() || is_blank(s[after]);
}

}  // namespace

std::optional<std::pair<std::string, size_t>> parse_qualified_column(std::string_view text, size_t start) {
  if (start >= text.size()) return std::nullopt;
  size_t i = skip_blanks(text, start);
  if (i >= text.size()) return std::nullopt;
  std::string column;
  size_t segments = 0;
  while (true) {
    const auto end = segment_end(text, i);
    if (!end) return std::nullopt;
    column.append(text.substr(i, *end - i));
    ++segments;
    i = *end;
    if (i < text.size() && text[i] == '.') {
      if (i + 1 >= text.size()) return std::nullopt;
      column.push_back('.');
      i = skip_blanks(text, i + 1);
      continue;
    }
    break;
  }
  if (segments < 2) return std::nullopt;
  return std::make_pair(std::move(column), i);
}

std::string preprocess_policy_constraint(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // An escape or dollar-quoted string is text compared with, never a shorthand to expand; a
    // comment is skipped whole, so a quote inside it cannot pair with a literal's quote.
    std::optional<size_t> end = escape_or_dollar_literal_end(s, i);
    if (!end) end = comment_end(s, i);
    if (end) {
      out.append(s.substr(i, *end - i));
      i = *end;
      continue;
    }
    if (c == '\'' && i + 1 < s.size()) {
      if (const auto end = literal_end(s, i)) {
        out.append(s.substr(i, *end - i));
        i = *end;
        continue;
      }
    } else if (c == '(') {
      if (depth < std::numeric_limits<int32_t>::max()) ++depth;
    } else if (c == ')') {
      // A stray ")" leaves the depth negative: nothing is rewritten until a "(" restores 0.
      if (depth > std::numeric_limits<int32_t>::min()) --depth;
    } else if (depth == 0) {
      struct Shorthand {
        std::string_view keyword;
        std::string_view comparison;
      };
      static constexpr Shorthand kShorthands[] = {{"NOT UNIQUE", " != 1)"}, {"UNIQUE", " = 1)"}};
      bool rewritten = false;
      for (const Shorthand& shorthand : kShorthands) {
        if (!keyword_at(s, i, shorthand.keyword)) continue;
        auto column = parse_qualified_column(s, i + shorthand.keyword.size());
        if (!column) continue;
        out += "(COUNT(DISTINCT ";
        out += column->first;
        out += ")";
        out += shorthand.comparison;
        i = column->second;
        rewritten = true;
        break;
      }
      if (rewritten) continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace quorvel::policy
