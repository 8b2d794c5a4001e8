#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

// The source list of a policy: tables as written, the required ones, lower-cased alias ->
// table.
struct ParsedSources {
  std::vector<std::string> sources;
  std::vector<std::string> required_sources;
  TextMap source_aliases;
  bool operator==(const ParsedSources&) const = default;
};

// The dimension list of a policy: named tables, lower-cased alias -> table (or, for a
// subquery entry, the alias as written), lower-cased alias -> "(subquery)".
struct ParsedDimensions {
  std::vector<std::string> dimension_tables;
  TextMap dimension_aliases;
  TextMap dimension_queries;
  bool operator==(const ParsedDimensions&) const = default;
};

// Collapses every run of Unicode white space into one blank and drops it at both ends, except
// inside a closed single-quoted literal ('' inside), escape string (E'...') or dollar-quoted
// string ($$...$$), or a closed double-quoted identifier ("" inside), which are copied
// unchanged: collapsing there would change what a policy compares with ('ON  HOLD' is not
// 'ON HOLD'). An unclosed quote is an ordinary character. A "--" comment is copied to the end
// of its line, and the white space ending it becomes one line break, so the comment does not
// swallow the text that follows it.
std::string collapse_policy_whitespace(std::string_view text);

// Splits at commas outside parentheses and closed quoted names ("...", `...`, [...]); pieces
// are trimmed; a piece ended by a comma is kept even when empty, the last one only when
// non-empty.
std::vector<std::string> split_top_level_commas(std::string_view text);

// A table entry of one, two ("table alias") or three ("table AS alias") tokens.
sql_syntax::Expected<std::pair<std::string, std::optional<std::string>>, PolicyParseError> parse_table_alias_tokens(
    const std::vector<std::string_view>& tokens, std::string_view kind);

// A table name token, trimmed.
std::string parse_table_reference(std::string_view token);

// Absent for a blank text or for exactly "none" (any case); otherwise the text unchanged.
std::optional<std::string> blank_to_none(std::string text);

// The SOURCES list: entries "table [alias | AS alias]", each optionally marked "required".
sql_syntax::Expected<ParsedSources, PolicyParseError> parse_sources(std::string_view text);

// A policy text to its record: white space collapsed (outside quotes), clauses cut, then
// sink, dimensions, description, sources, constraint (preprocessed and required to parse as
// a SQL expression) and on-fail read in this order; the first error is returned.
sql_syntax::Expected<PolicyIr, PolicyParseError> parse_policy_text(std::string_view text);

// Checks that `sql` parses as one SQL expression; on failure "invalid {kind} SQL expression
// '{sql}': {error}".
std::optional<PolicyParseError> validate_sql_expression(std::string_view sql, std::string_view kind);

// The DIMENSIONS list: entries "table [alias | AS alias]" or "(subquery) [AS] alias".
sql_syntax::Expected<ParsedDimensions, PolicyParseError> parse_dimensions(std::string_view text);

// The list normalisers of policy records: the entries are joined with ", " and parsed again.
sql_syntax::Expected<std::vector<std::string>, PolicyParseError> normalize_policy_sources(
    const std::vector<std::string>& entries);
sql_syntax::Expected<TextMap, PolicyParseError> normalize_policy_source_aliases(const std::vector<std::string>& entries);
// Also rejects a table listed twice (by key).
sql_syntax::Expected<std::vector<std::string>, PolicyParseError> normalize_policy_dimensions(
    const std::vector<std::string>& entries);
sql_syntax::Expected<TextMap, PolicyParseError> normalize_policy_dimension_aliases(
    const std::vector<std::string>& entries);
sql_syntax::Expected<TextMap, PolicyParseError> normalize_policy_dimension_queries(
    const std::vector<std::string>& entries);

}  // namespace quorvel::policy
