/*
 * Maps each ErrorKind to its display name and snake_case code through one table indexed by the
 * enum's value, and renders catalog details and RewriteError values as user text, debug text and a
 * kind. Each RewriteError method visits the variant once and picks a branch by the alternative's
 * type at compile time. Parse, policy-parse and resolution payloads are handed to their own
 * to_string or debug. The kind is not always stored: a Parse error derives it from which
 * alternative its ParseError holds.
 */
#include "quorvel-core/diagnostics/errors.h"

#include <array>

#include "sql-syntax/debug_text.h"

namespace quorvel::diagnostics {

namespace {

// Both texts of one kind: name spells the enumerator as in code, and code is the snake_case form
// returned by error_kind_code.
struct KindText {
  std::string_view name;
  std::string_view code;
};

// Rows must follow ErrorKind's declaration order, since lookups index by the enum's numeric value:
// UnknownTable is 2, so kKinds[2] yields "unknown_table".
constexpr std::array<KindText, kErrorKindCount> kKinds = {{
    {"Parse", "parse"},
    {"PolicyParse", "policy_parse"},
    {"UnknownTable", "unknown_table"},
    {"UnknownColumn", "unknown_column"},
    {"UnqualifiedColumn", "unqualified_column"},
    {"UnaggregatedSourceColumn", "unaggregated_source_column"},
    {"InvalidSinkColumn", "invalid_sink_column"},
    {"UnsupportedStatement", "unsupported_statement"},
    {"UnsupportedResolution", "unsupported_resolution"},
    {"UnsupportedAggregate", "unsupported_aggregate"},
    {"UnsupportedPolicyCombination", "unsupported_policy_combination"},
    {"RewriteStrategyUnavailable", "rewrite_strategy_unavailable"},
    {"CatalogValidation", "catalog_validation"},
    {"UnsupportedDialect", "unsupported_dialect"},
    {"UnsupportedBackendCapability", "unsupported_backend_capability"},
    {"DialectParseFailure", "dialect_parse_failure"},
    {"InvariantViolation", "invariant_violation"},
}};

// Renders an optional text as Some("...") with the same quoting used for message, or as None when
// absent.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + sql_syntax::debug_quoted(*text) + ")" : "None";
}

}  // namespace

// There is no range check, so kind must be a declared enumerator, whose value is below
// kErrorKindCount.
std::string_view error_kind_code(ErrorKind kind) { return kKinds[static_cast<size_t>(kind)].code; }
std::string_view error_kind_name(ErrorKind kind) { return kKinds[static_cast<size_t>(kind)].name; }

// Fields appear in declaration order, and kind prints by its name, such as UnknownTable, not by
// its code.
std::string CatalogErrorDetails::debug() const {
  std::string out = "CatalogErrorDetails { kind: ";
  out += error_kind_name(kind);
  out += ", message: " + sql_syntax::debug_quoted(message);
  out += ", table: " + debug_optional(table);
  out += ", column: " + debug_optional(column);
  out += ", constraint: " + debug_optional(constraint);
  out += ", validation_phase: " + debug_optional(validation_phase);
  out += " }";
  return out;
}

// validation_phase is copied into an owned string only when present, so a present empty view stays
// present and distinct from absent.
RewriteError RewriteError::catalog_with_context(ErrorKind kind, std::string message, std::optional<std::string> table,
                                                std::optional<std::string> column,
                                                std::optional<std::string> constraint,
                                                std::optional<std::string_view> validation_phase) {
  CatalogErrorDetails details;
  details.kind = kind;
  details.message = std::move(message);
  details.table = std::move(table);
  details.column = std::move(column);
  details.constraint = std::move(constraint);
  if (validation_phase) details.validation_phase = std::string(*validation_phase);
  return catalog(std::move(details));
}

RewriteError RewriteError::unsupported_statement(std::string_view message) {
  return unsupported(ErrorKind::UnsupportedStatement, std::string(message));
}

// A Catalog error shows only its message and none of its context fields; an unsupported resolution
// shows the resolution's debug form, not its label.
std::string RewriteError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Parse>) return v.error.to_string();
        else if constexpr (std::is_same_v<T, PolicyParse>) return v.error.to_string();
        else if constexpr (std::is_same_v<T, Catalog>) return v.details->message;
        else if constexpr (std::is_same_v<T, Unsupported>) return "unsupported query form: " + v.message;
        else return "unsupported resolution for SQL-only rewrite: " + v.resolution.debug();
      },
      value);
}

std::string RewriteError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Parse>) {
          return "Parse(" + v.error.debug() + ")";
        } else if constexpr (std::is_same_v<T, PolicyParse>) {
          return "PolicyParse(" + v.error.debug() + ")";
        } else if constexpr (std::is_same_v<T, Catalog>) {
          return "Catalog(" + v.details->debug() + ")";
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          // The kind is written by name because Unsupported errors share one variant across
          // several kinds.
          return "Unsupported { kind: " + std::string(error_kind_name(v.kind)) +
                 ", message: " + sql_syntax::debug_quoted(v.message) + " }";
        } else {
          return "UnsupportedResolution(" + v.resolution.debug() + ")";
        }
      },
      value);
}

ErrorKind RewriteError::kind() const {
  return std::visit(
      [](const auto& v) -> ErrorKind {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Parse>) {
          // A ParseError holding a SQL syntax error reports DialectParseFailure, while
          // ExpectedSingleStatement and Unsupported parse errors report Parse.
          return std::holds_alternative<ParseError::Sql>(v.error.value) ? ErrorKind::DialectParseFailure
                                                                             : ErrorKind::Parse;
        } else if constexpr (std::is_same_v<T, PolicyParse>) {
          return ErrorKind::PolicyParse;
        } else if constexpr (std::is_same_v<T, Catalog>) {
          return v.details->kind;
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          return v.kind;
        } else {
          return ErrorKind::UnsupportedResolution;
        }
      },
      value);
}

}  // namespace quorvel::diagnostics
