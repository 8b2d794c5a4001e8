#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel-core/diagnostics/parse_error.h"
#include "quorvel-core/diagnostics/policy_parse_error.h"
#include "quorvel-core/diagnostics/resolution.h"
#include "sql-syntax/box.h"

namespace quorvel::diagnostics {

// The class of an error (values in this order); its snake_case code is what Python sees as
// the error's kind.
enum class ErrorKind : uint8_t {
  Parse = 0,
  PolicyParse,
  UnknownTable,
  UnknownColumn,
  UnqualifiedColumn,
  UnaggregatedSourceColumn,
  InvalidSinkColumn,
  UnsupportedStatement,
  UnsupportedResolution,
  UnsupportedAggregate,
  UnsupportedPolicyCombination,
  RewriteStrategyUnavailable,
  CatalogValidation,
  UnsupportedDialect,
  UnsupportedBackendCapability,
  DialectParseFailure,
  InvariantViolation,
};

inline constexpr size_t kErrorKindCount = 17;

// "parse", "policy_parse", ... "invariant_violation"
std::string_view error_kind_code(ErrorKind kind);
// The value's name: "Parse", "PolicyParse", ... "InvariantViolation"
std::string_view error_kind_name(ErrorKind kind);

// An error found while checking names against the catalog; `message` alone is its text.
struct CatalogErrorDetails {
  ErrorKind kind = ErrorKind::CatalogValidation;
  std::string message;
  std::optional<std::string> table;
  std::optional<std::string> column;
  std::optional<std::string> constraint;
  // "catalog_validation" or "constraint_syntax" during policy validation; absent for catalog
  // errors raised during a rewrite. Present-and-empty is a distinct value.
  std::optional<std::string> validation_phase;

  // CatalogErrorDetails { kind: UnknownTable, message: "...", table: Some("..."), ... }
  std::string debug() const;
  bool operator==(const CatalogErrorDetails&) const = default;
};

// The error every fallible core operation returns (variants in this order).
struct RewriteError {
  struct Parse {
    ParseError error;
    bool operator==(const Parse&) const = default;
  };
  struct PolicyParse {
    PolicyParseError error;
    bool operator==(const PolicyParse&) const = default;
  };
  struct Catalog {
    sql_syntax::Box<CatalogErrorDetails> details;
    bool operator==(const Catalog&) const = default;
  };
  struct Unsupported {
    ErrorKind kind = ErrorKind::UnsupportedStatement;
    std::string message;
    bool operator==(const Unsupported&) const = default;
  };
  struct UnsupportedResolution {
    Resolution resolution;
    bool operator==(const UnsupportedResolution&) const = default;
  };
  std::variant<Parse, PolicyParse, Catalog, Unsupported, UnsupportedResolution> value;

  static RewriteError parse(ParseError error) { return RewriteError{Parse{std::move(error)}}; }
  static RewriteError policy_parse(PolicyParseError error) {
    return RewriteError{PolicyParse{std::move(error)}};
  }
  static RewriteError catalog(CatalogErrorDetails details) { return RewriteError{Catalog{std::move(details)}}; }
  static RewriteError unsupported(ErrorKind kind, std::string message) {
    return RewriteError{Unsupported{kind, std::move(message)}};
  }
  static RewriteError unsupported_resolution(Resolution resolution) {
    return RewriteError{UnsupportedResolution{std::move(resolution)}};
  }

  // A Catalog error holding the six values; an empty `validation_phase` text stays present.
  static RewriteError catalog_with_context(ErrorKind kind, std::string message, std::optional<std::string> table,
                                           std::optional<std::string> column, std::optional<std::string> constraint,
                                           std::optional<std::string_view> validation_phase);
  // Unsupported with kind UnsupportedStatement.
  static RewriteError unsupported_statement(std::string_view message);

  // The text users read.
  std::string to_string() const;
  // The form used inside the texts of failed internal invariants.
  std::string debug() const;
  // The kind reported for this error (a parser failure reports DialectParseFailure).
  ErrorKind kind() const;
  std::string_view kind_code() const { return error_kind_code(kind()); }

  bool operator==(const RewriteError&) const = default;
};

}  // namespace quorvel::diagnostics
