// Inputs the planner tests build: a lowered statement and parsed policy texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/sql/ir.h"

namespace quorvel::rewriter::planner::test_inputs {

// Reports a parse failure as a non-fatal test failure that shows the SQL text.
inline sql::QueryIr lower(std::string_view sql) {
  auto ir = sql::parse_query_to_ir(sql);
  EXPECT_TRUE(ir) << sql;
  return std::move(ir).value();
}

// Texts that fail to parse are reported and left out, so the list can be shorter than texts; those
// that parse keep their order.
inline std::vector<policy::PolicyIr> policies(const std::vector<std::string>& texts) {
  std::vector<policy::PolicyIr> out;
  for (const std::string& text : texts) {
    auto parsed = policy::parse_policy_text(text);
    EXPECT_TRUE(parsed) << text;
    if (parsed) out.push_back(std::move(parsed).value());
  }
  return out;
}

}  // namespace quorvel::rewriter::planner::test_inputs
