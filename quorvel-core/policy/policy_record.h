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

#include "quorvel-core/json/pretty_writer.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

using sql_syntax::Expected;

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

// What happens to rows or groups that violate a policy (variants in this order; callers
// compare resolutions by it, Remove first, Ui last).
struct Resolution {
  struct Remove {
    auto operator<=>(const Remove&) const = default;
  };
  struct Kill {
    auto operator<=>(const Kill&) const = default;
  };
  struct Udf {
    std::string name;
    auto operator<=>(const Udf&) const = default;
  };
  struct RelationUdf {
    std::string name;
    auto operator<=>(const RelationUdf&) const = default;
  };
  struct Ui {
    auto operator<=>(const Ui&) const = default;
  };
  std::variant<Remove, Kill, Udf, RelationUdf, Ui> value;

  static Resolution remove() { return Resolution{Remove{}}; }
  static Resolution kill() { return Resolution{Kill{}}; }
  static Resolution udf(std::string name) { return Resolution{Udf{std::move(name)}}; }
  static Resolution relation_udf(std::string name) { return Resolution{RelationUdf{std::move(name)}}; }
  static Resolution ui() { return Resolution{Ui{}}; }

  bool is_remove() const { return std::holds_alternative<Remove>(value); }
  bool is_kill() const { return std::holds_alternative<Kill>(value); }

  // The on-fail notation: UI, KILL, REMOVE in any case; "UDF name" / "udf name"; "RELATION UDF
  // name" / "relation udf name". Fails only with InvalidResolution holding the trimmed text.
  static Expected<Resolution, PolicyParseError> parse(std::string_view text);
  // "REMOVE", "KILL", "UDF {name}", "RELATION UDF {name}", "UI"
  std::string as_label() const;
  // The JSON form: "Remove" / "Kill" / "Ui", or {"Udf": name} / {"RelationUdf": name}.
  void serialize(json::PrettyWriter& writer) const;
  std::string to_json() const;
  // Reads exactly the JSON forms above (also {"Remove": null} and the like), case-sensitive.
  static Expected<Resolution, ResolutionJsonError> deserialize(std::string_view json_text);
  // Remove, Kill, Udf("f"), RelationUdf("f"), Ui
  std::string debug() const;

  auto operator<=>(const Resolution&) const = default;
  bool operator==(const Resolution&) const = default;
};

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
