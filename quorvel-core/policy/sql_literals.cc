/*
 * Finds where a DuckDB escape string, dollar-quoted string or comment that opens at a given
 * position ends, so that a scan over policy text can jump past it. Each function returns the
 * position just after the closing text, or nothing when no such construct opens there or it never
 * closes.
 */
#include "quorvel-core/policy/sql_literals.h"

namespace quorvel::policy {

namespace {

// Bytes that continue a word: after one of them "E'" or "$" starts no literal.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}

}  // namespace

std::optional<size_t> escape_or_dollar_literal_end(std::string_view text, size_t pos) {
  // A literal cannot begin inside a word: in "abcE'x'" or "a$b$" the E or $ continues an
  // identifier, so nothing is returned.
  if (pos >= text.size() || (pos > 0 && is_word_byte(text[pos - 1]))) return std::nullopt;
  const char c = text[pos];
  if ((c == 'E' || c == 'e') && pos + 1 < text.size() && text[pos + 1] == '\'') {
    for (size_t i = pos + 2; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (text[i] == '\'') {
        // A doubled quote keeps the string open: in E'a''b' the pair at positions 3 and 4 is
        // stepped over, and the scan returns 7, just past the final quote.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
          continue;
        }
        return i + 1;
      }
    }
    // A string that never closes, or that ends in a lone backslash, gives nothing.
    return std::nullopt;
  }
  if (c == '$') {
    size_t i = pos + 1;
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') return std::nullopt;  // $1 is a parameter
    while (i < text.size() && text[i] != '$' && is_word_byte(text[i])) ++i;
    if (i >= text.size() || text[i] != '$') return std::nullopt;
    const std::string_view delimiter = text.substr(pos, i + 1 - pos);
    // The closer must be the same text, tag included: for "$q$x$q$" at 0 the delimiter "$q$" is
    // found at 4, giving 7.
    const size_t close = text.find(delimiter, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return close + delimiter.size();
  }
  return std::nullopt;
}

std::optional<size_t> comment_end(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return std::nullopt;
  if (text[pos] == '-' && text[pos + 1] == '-') {
    // The line break itself is not part of the comment, so it stays in the text the caller copies.
    const size_t line_end = text.find_first_of("\n\r", pos + 2);
    return line_end == std::string_view::npos ? text.size() : line_end;
  }
  if (text[pos] == '/' && text[pos + 1] == '*') {
    const size_t close = text.find("*/", pos + 2);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 2;
  }
  return std::nullopt;
}

}  // namespace quorvel::policy
