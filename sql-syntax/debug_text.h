#pragma once

#include <string>
#include <string_view>

namespace sql_syntax {

// The debug form of a text: a double-quoted string with backslash escapes (\" \\ \n \r \t \0,
// other control characters as \u{x}); used in debug forms of errors.
std::string debug_quoted(std::string_view text);

}  // namespace sql_syntax
