#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

// The rules of the policy notation's grammar, numbered in this order; error messages list
// them by these names.
enum class Rule : uint8_t {
  EOI = 0,
  gap,
  policy,
  source_clause,
  sink_clause,
  dimension_clause,
  constraint_clause,
  on_fail_clause,
  description_clause,
  source_kw,
  sink_kw,
  dimension_kw,
  constraint_kw,
  on_fail_kw,
  description_kw,
  source_body,
  source_end,
  raw_until_source_end,
  sink_body,
  sink_end,
  raw_until_sink_end,
  dimension_body,
  dimension_end,
  raw_until_dimension_end,
  constraint_sql,
  on_fail_boundary,
  raw_until_on_fail,
  on_fail_body,
  description_boundary,
  raw_until_description,
  description_body,
  single_quoted,
  double_quoted,
  paren_group,
};

inline constexpr size_t kRuleCount = 34;

std::string_view rule_name(Rule rule);

// A matched visible rule: its rule, its byte span of the input and the visible rules matched
// inside it, in text order. `text` views the input passed to the parse. The elements inside a
// body (quoted strings, groups, single characters) are not kept as nodes: nothing reads them,
// and a body can be as long as the text.
struct PolicyNode {
  Rule rule;
  size_t start = 0;
  size_t end = 0;
  std::string_view text;
  std::vector<PolicyNode> children;
};

// A failed parse: the furthest byte position reached and the rules expected (positives) and
// found unexpectedly (negatives) there, each sorted by rule number without repeats.
struct PolicySyntaxError {
  size_t position = 0;
  std::vector<Rule> positives;
  std::vector<Rule> negatives;

  // "unexpected N; expected P", "unexpected N", "expected P" or "unknown parsing error".
  std::string message() const;
  // The six-line form: position, the line of `input` that holds it, a caret, the message.
  std::string render(std::string_view input) const;
};

// The policy notation's grammar: cuts a policy text into clause keywords and bodies.
class PolicyZvkGrammar {
 public:
  // Runs `start` at the beginning of `text` and returns the node it matched (the text is not
  // required to be consumed unless the rule itself demands it, as `policy` does).
  static sql_syntax::Expected<std::vector<PolicyNode>, PolicySyntaxError> parse(Rule start, std::string_view text);
};

// The clause bodies of one policy text, trimmed; optional ones absent when missing or blank.
struct RawPolicyClauses {
  std::optional<std::string> sources;
  std::optional<std::string> sink;
  std::optional<std::string> dimensions;
  std::string constraint;
  std::string on_fail;
  std::optional<std::string> description;
  bool operator==(const RawPolicyClauses&) const = default;
};

// Whether `keyword` (upper case) occurs in `text`: as a substring when it holds a space,
// otherwise as one of the text's white-space separated words (text ASCII upper-cased).
bool has_clause(std::string_view text, std::string_view keyword);

// The untrimmed text of the clause's first child matched by `body_rule`.
sql_syntax::Expected<std::string, PolicyParseError> extract_clause_body(const PolicyNode& clause, Rule body_rule);

// Checks the required clauses, runs the grammar and returns the trimmed clause bodies.
sql_syntax::Expected<RawPolicyClauses, PolicyParseError> parse_raw_zvk(std::string_view text);

}  // namespace quorvel::policy
