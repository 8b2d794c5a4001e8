/*
 * Reads policy records from a JSON array into PolicySpec values and turns them into PolicyIr.
 * kPolicySpecFields gives each field its name and two presence flags. RecordReader hands
 * read_policy_spec the index of each field it meets, so the switch must list the members in the
 * table's order, which is also the element order of the array form. read_policy_specs reads every
 * array element through that callback and returns the reader's positioned error on the first
 * failure. policy_specs_to_ir then parses each on_fail text and moves the fields into the Zvk
 * form.
 */
#include "quorvel-core/policy/policy_spec.h"

#include <utility>

namespace quorvel::policy {

namespace {

using json::RecordField;
using json::RecordReader;
using json::RecordShape;

// Object form: only `sources`, `constraint` and `on_fail` must be present. Array form: the
// list and map fields may be cut off and take their defaults; every text field, optional or
// not, must be there.
constexpr RecordField kPolicySpecFields[] = {
    {"sources", true, true},
    {"required_sources", false, false},
    {"dimensions", false, false},
    {"dimension_aliases", false, false},
    {"dimension_queries", false, false},
    {"sink", false, true},
    {"sink_alias", false, true},
    {"source_aliases", false, false},
    {"constraint", true, true},
    {"on_fail", true, true},
    {"description", false, true},
};
constexpr RecordShape kPolicySpecShape{"PolicySpec", kPolicySpecFields};

// Reads the JSON object into pairs first and then rebuilds `out` from them. Any earlier content is
// dropped, and a key that comes twice keeps its last value at its first position.
bool read_text_map(RecordReader& r, TextMap& out) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!r.read_string_map(entries)) return false;
  out = TextMap();
  for (auto& [key, value] : entries) out.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool read_policy_spec(RecordReader& r, PolicySpec& spec) {
  // The index is the field's position in kPolicySpecFields: 0 is sources and 10 is description. A
  // new field must go at the same position in the table, in PolicySpec and in this switch.
  return r.read_record(kPolicySpecShape, [&](size_t field) {
    switch (field) {
      case 0: return r.read_string_list(spec.sources);
      case 1: return r.read_string_list(spec.required_sources);
      case 2: return r.read_string_list(spec.dimensions);
      case 3: return read_text_map(r, spec.dimension_aliases);
      case 4: return read_text_map(r, spec.dimension_queries);
      case 5: return r.read_optional_string(spec.sink);
      case 6: return r.read_optional_string(spec.sink_alias);
      case 7: return read_text_map(r, spec.source_aliases);
      case 8: return r.read_string(spec.constraint);
      case 9: return r.read_string(spec.on_fail);
      // Index 10, and any index past it, reads description.
      default: return r.read_optional_string(spec.description);
    }
  });
}

}  // namespace

sql_syntax::Expected<std::vector<PolicySpec>, json::ReadError> read_policy_specs(std::string_view json_text) {
  using Result = sql_syntax::Expected<std::vector<PolicySpec>, json::ReadError>;
  RecordReader r(json_text);
  std::vector<PolicySpec> specs;
  // If the text does not open an array, the loop never runs and the reader's error is returned by
  // the check below.
  if (r.begin_array("a sequence")) {
    while (r.next_element()) {
      // Each record is read into a fresh default spec appended first, and the first record that
      // fails stops the loop.
      if (!read_policy_spec(r, specs.emplace_back())) break;
    }
  }
  // Any failure, whether in the array, in a record or in what follows the array, comes back as the
  // reader's own error.
  if (!r.ok() || !r.finish()) return Result::failure(r.error());
  return specs;
}

// Takes the specs by value and moves each field out, so the input is used up.
sql_syntax::Expected<std::vector<PolicyIr>, PolicyParseError> policy_specs_to_ir(std::vector<PolicySpec> specs) {
  using Result = sql_syntax::Expected<std::vector<PolicyIr>, PolicyParseError>;
  std::vector<PolicyIr> policies;
  policies.reserve(specs.size());
  for (PolicySpec& spec : specs) {
    // Parsed before anything is moved. A failing record returns at once, so for records [good,
    // bad] only the second record's error comes back and no policies are returned.
    auto on_fail = Resolution::parse(spec.on_fail);
    if (!on_fail.ok()) return Result::failure(std::move(on_fail).error());
    // The initializers follow Zvk's member order, with `dimensions` landing in dimension_tables;
    // reordering either struct means changing this list too.
    policies.push_back(PolicyIr{PolicyIr::Zvk{
        std::move(spec.sources),
        std::move(spec.required_sources),
        std::move(spec.dimensions),
        std::move(spec.dimension_aliases),
        std::move(spec.dimension_queries),
        std::move(spec.sink),
        std::move(spec.sink_alias),
        std::move(spec.source_aliases),
        std::move(spec.constraint),
        std::move(on_fail).value(),
        std::move(spec.description),
    }});
  }
  return policies;
}

}  // namespace quorvel::policy
