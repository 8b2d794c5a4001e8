#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::policy {

// Rewrites the constraint shorthands "UNIQUE t.c" and "NOT UNIQUE t.c" (at parenthesis depth 0,
// outside single-quoted literals, keywords in any case) into "(COUNT(DISTINCT t.c) = 1)" and
// "(COUNT(DISTINCT t.c) != 1)"; escape (E'...') and dollar-quoted ($$...$$) strings are skipped
// like single-quoted ones. Other text comes back unchanged; never fails; running it on
// its own output changes nothing.
std::string preprocess_policy_constraint(std::string_view constraint);

// Reads a qualified column name (two or more segments joined by ".", blanks allowed before a
// segment but not before a dot; a segment is an ASCII identifier or a double-quoted name kept
// as written) at byte position `start` of UTF-8 `text`. Returns the segments joined with "."
// and the position just after the last segment. Every character it inspects is ASCII, so
// byte positions stand for character positions.
std::optional<std::pair<std::string, size_t>> parse_qualified_column(std::string_view text, size_t start);

}  // namespace quorvel::policy
