#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/diagnostics/policy_parse_error.h"
#include "quorvel-core/diagnostics/resolution.h"
#include "quorvel-core/json/pretty_writer.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

using sql_syntax::Expected;
using diagnostics::PolicyParseError;
using diagnostics::Resolution;

// Why a JSON text is not a resolution; `line` and `column` (1-based, column in bytes) locate
// the token the reader stopped at.
struct ResolutionJsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const ResolutionJsonError&) const = default;
};

// The JSON form of a resolution: "Remove" / "Kill" / "Ui", or {"Udf": name} / {"RelationUdf": name}.
void serialize_resolution(const Resolution& resolution, json::PrettyWriter& writer);
std::string resolution_to_json(const Resolution& resolution);
// Reads exactly the JSON forms above (also {"Remove": null} and the like), case-sensitive.
Expected<Resolution, ResolutionJsonError> resolution_from_json(std::string_view json_text);

// A map of texts that iterates in insertion order (so every listing of a policy is stable);
// inserting an existing key replaces its value in place.
class TextMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  TextMap() = default;
  TextMap(std::initializer_list<Entry> entries);

  void insert_or_assign(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Equal content, whatever the insertion order.
  bool operator==(const TextMap& other) const;

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t> index_;
};

// One policy. It has a single form, Zvk: a policy in the policy notation.
struct PolicyIr {
  struct Zvk {
    std::vector<std::string> sources;           // as written, in clause order
    std::vector<std::string> required_sources;  // each one also stands in `sources`
    std::vector<std::string> dimension_tables;  // subquery entries are not listed
    TextMap dimension_aliases;                  // lower-cased alias -> table (or alias as written)
    TextMap dimension_queries;                  // lower-cased alias -> "(subquery)"
    std::optional<std::string> sink;
    std::optional<std::string> sink_alias;      // as written
    TextMap source_aliases;                     // lower-cased alias -> source as written
    std::string constraint;                     // preprocessed SQL boolean expression
    Resolution on_fail;
    std::optional<std::string> description;
    bool operator==(const Zvk&) const = default;
  };
  std::variant<Zvk> value;

  const Zvk& zvk() const { return std::get<Zvk>(value); }
  Zvk& zvk() { return std::get<Zvk>(value); }

  void serialize(json::PrettyWriter& writer) const;
  // The pretty JSON document {"Zvk": {...}}.
  std::string to_json() const;
  bool operator==(const PolicyIr&) const = default;
};

// A list of policies as one pretty JSON array ("[]" when empty).
std::string policies_to_json(const std::vector<PolicyIr>& policies);

}  // namespace quorvel::policy
