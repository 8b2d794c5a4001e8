#pragma once

// What happens to rows or groups that violate a policy. An unsupported-resolution error carries
// one, so the type sits with the error payloads; its JSON form belongs to the policy records
// (policy/policy_record.h).

#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvel-core/diagnostics/policy_parse_error.h"
#include "sql-syntax/expected.h"

namespace quorvel::diagnostics {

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
  static sql_syntax::Expected<Resolution, PolicyParseError> parse(std::string_view text);
  // "REMOVE", "KILL", "UDF {name}", "RELATION UDF {name}", "UI"
  std::string as_label() const;
  // Remove, Kill, Udf("f"), RelationUdf("f"), Ui
  std::string debug() const;

  auto operator<=>(const Resolution&) const = default;
  bool operator==(const Resolution&) const = default;
};

}  // namespace quorvel::diagnostics
