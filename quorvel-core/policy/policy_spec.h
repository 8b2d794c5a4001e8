#pragma once

// Policy records as Python hands them to `register_policy_specs`: a JSON array of records, each
// an object keyed by field name or an array of the field values in declaration order. Reading
// copies every text as written; table names, aliases and constraints are interpreted only when
// the policy is compiled and registered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/json/record_reader.h"
#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

// One policy record; fields in declaration order (which is the array form's element order).
struct PolicySpec {
  std::vector<std::string> sources;
  std::vector<std::string> required_sources;
  std::vector<std::string> dimensions;  // becomes `dimension_tables`
  TextMap dimension_aliases;
  TextMap dimension_queries;
  std::optional<std::string> sink;
  std::optional<std::string> sink_alias;
  TextMap source_aliases;
  std::string constraint;
  std::string on_fail;  // notation text, parsed on conversion
  std::optional<std::string> description;
  bool operator==(const PolicySpec&) const = default;
};

// Reads the whole text as one JSON array of records followed only by white space. Missing
// `sources`, `constraint` or `on_fail` (checked in that order), a key given twice, a value of
// the wrong type or an array record too short for its required positions fail with the
// reader's positioned error ("... at line {} column {}"); unknown keys are skipped.
sql_syntax::Expected<std::vector<PolicySpec>, json::ReadError> read_policy_specs(std::string_view json_text);

// Turns the records into policies, in order, parsing each `on_fail` with Resolution::parse.
// The first `on_fail` that is no resolution fails the whole list, so a caller registers either
// every record or none.
sql_syntax::Expected<std::vector<PolicyIr>, PolicyParseError> policy_specs_to_ir(std::vector<PolicySpec> specs);

}  // namespace quorvel::policy
