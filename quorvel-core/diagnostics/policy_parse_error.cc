/*
 * Renders a PolicyParseError as user text and as debug text by visiting its variant and choosing
 * the branch by the alternative's type at compile time.
 */
#include "quorvel-core/diagnostics/policy_parse_error.h"

#include <type_traits>

#include "sql-syntax/debug_text.h"

namespace quorvel::diagnostics {

using sql_syntax::debug_quoted;

std::string PolicyParseError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each payload follows its prefix unquoted; the final branch covers InvalidSyntax, the
        // only alternative left, and MissingClause with keyword "ON FAIL" reads "missing required
        // clause: ON FAIL".
        if constexpr (std::is_same_v<T, Empty>) return "policy text is empty";
        else if constexpr (std::is_same_v<T, MissingClause>) return "missing required clause: " + v.keyword;
        else if constexpr (std::is_same_v<T, InvalidResolution>) return "invalid resolution: " + v.text;
        else return "invalid policy syntax: " + v.message;
      },
      value);
}

std::string PolicyParseError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Debug text quotes each payload with debug_quoted.
        if constexpr (std::is_same_v<T, Empty>) return "Empty";
        else if constexpr (std::is_same_v<T, MissingClause>) return "MissingClause(" + debug_quoted(v.keyword) + ")";
        else if constexpr (std::is_same_v<T, InvalidResolution>) return "InvalidResolution(" + debug_quoted(v.text) + ")";
        else return "InvalidSyntax(" + debug_quoted(v.message) + ")";
      },
      value);
}

}  // namespace quorvel::diagnostics
