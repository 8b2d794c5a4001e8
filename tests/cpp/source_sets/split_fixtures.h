#pragma once

// Policies and branch parts shared by the set-operation and outer-join split tests.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/compiled.h"
#include "sql-syntax/printer.h"

namespace quorvel::source_sets::split_fixtures {

using Texts = std::vector<std::string>;

struct Spec {
  Texts sources;
  std::string constraint;
  policy::Resolution on_fail = policy::Resolution::remove();
  std::optional<std::string> sink = std::nullopt;
  Texts required = {};
  bool dimension_query = false;
};

inline policy::PolicyIr make_policy(Spec spec, std::optional<std::string> description = std::nullopt) {
  policy::PolicyIr::Zvk zvk;
  zvk.sources = std::move(spec.sources);
  zvk.constraint = std::move(spec.constraint);
  zvk.on_fail = std::move(spec.on_fail);
  zvk.sink = std::move(spec.sink);
  zvk.required_sources = std::move(spec.required);
  if (spec.dimension_query) zvk.dimension_queries.insert_or_assign("d", "(SELECT 1)");
  zvk.description = std::move(description);
  return policy::PolicyIr{std::move(zvk)};
}

// One branch entry as its sources and constraint text.
struct Part {
  Texts sources;
  std::string constraint;
  bool operator==(const Part&) const = default;
};
inline void PrintTo(const Part& p, std::ostream* os) {
  *os << "{[";
  for (const auto& s : p.sources) *os << s << ",";
  *os << "] " << p.constraint << "}";
}

// The parts of branch entries; every entry's expression must print as its record's constraint.
inline std::vector<Part> parts(const std::vector<policy_store::BranchPolicyEntry>& entries) {
  std::vector<Part> out;
  for (const auto& e : entries) {
    EXPECT_EQ(sql_syntax::to_sql(e.constraint_expr()), e.record().zvk().constraint);
    out.push_back(Part{e.record().zvk().sources, e.record().zvk().constraint});
  }
  return out;
}

// The statement-store id each branch entry stands for, in entry order (-1 for none).
inline std::vector<int64_t> origins(const std::vector<policy_store::BranchPolicyEntry>& entries) {
  std::vector<int64_t> out;
  for (const auto& e : entries) out.push_back(e.origin_id ? static_cast<int64_t>(*e.origin_id) : -1);
  return out;
}

}  // namespace quorvel::source_sets::split_fixtures
