#pragma once

// The policy notation's own error. It lives beside the other error payloads so that an error
// value can carry it without pulling in the policy layer.

#include <string>
#include <utility>
#include <variant>

namespace quorvel::diagnostics {

// The error of the policy notation (variants in this order).
struct PolicyParseError {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  // `keyword` is "CONSTRAINT" or "ON FAIL".
  struct MissingClause {
    std::string keyword;
    bool operator==(const MissingClause&) const = default;
  };
  // `text` is the offending on-fail text, trimmed, case kept.
  struct InvalidResolution {
    std::string text;
    bool operator==(const InvalidResolution&) const = default;
  };
  // `message` is the bare detail; the display text adds the prefix.
  struct InvalidSyntax {
    std::string message;
    bool operator==(const InvalidSyntax&) const = default;
  };
  std::variant<Empty, MissingClause, InvalidResolution, InvalidSyntax> value;

  static PolicyParseError empty() { return PolicyParseError{Empty{}}; }
  static PolicyParseError missing_clause(std::string keyword) {
    return PolicyParseError{MissingClause{std::move(keyword)}};
  }
  static PolicyParseError invalid_resolution(std::string text) {
    return PolicyParseError{InvalidResolution{std::move(text)}};
  }
  static PolicyParseError invalid_syntax(std::string message) {
    return PolicyParseError{InvalidSyntax{std::move(message)}};
  }

  // "policy text is empty", "missing required clause: {}", "invalid resolution: {}",
  // "invalid policy syntax: {}"
  std::string to_string() const;
  // Empty, MissingClause("..."), InvalidResolution("..."), InvalidSyntax("...")
  std::string debug() const;
  bool operator==(const PolicyParseError&) const = default;
};

}  // namespace quorvel::diagnostics
