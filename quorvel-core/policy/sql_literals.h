#pragma once

// Where the string literals and comments of a constraint end, as the DuckDB grammar reads
// them, so that text passes over policy texts (white-space collapse, shorthand rewriting) can
// copy them unchanged instead of editing what a constraint compares with.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::policy {

// For an escape string E'...' (backslash escapes, '' inside) or a dollar-quoted string
// $$...$$ / $tag$...$tag$ that opens at `pos` and closes later, the position just after it;
// nothing otherwise (also when the opener stands inside a word, where it starts no literal).
std::optional<size_t> escape_or_dollar_literal_end(std::string_view text, size_t pos);

// For a comment opening at `pos`, the position just after it: a "--" comment runs to the
// first line break (not included) or the end of the text, a "/*" comment to the first "*/"
// (nothing when that never comes). Quotes inside a comment open nothing.
std::optional<size_t> comment_end(std::string_view text, size_t pos);

}  // namespace quorvel::policy
