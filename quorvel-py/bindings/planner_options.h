#pragma once

// The Python-free parts of the planner's calls: reading the UPDATE review mode, building the
// options of one rewrite and reducing a statement summary to the values Python sees. Plain C++,
// so the C++ tests pin them without an interpreter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "sql-syntax/expected.h"

namespace quorvel_py::bindings {

// Whether the UPDATE review mode asks for edited rows. Absent means approval only. The text is
// ASCII-lower-cased but not trimmed; anything but "approval_only", "approval", "edited_rows" or
// "edited" fails with "invalid ui_update_mode \"...\": expected 'approval_only' or 'edited_rows'".
sql_syntax::Expected<bool, std::string> parse_ui_update_mode(std::optional<std::string_view> mode);

// The options of one `transform_registered` call. An empty or unknown dialect name leaves the
// dialect absent, so the rewriter's own one applies.
quorvel::rewriter::RewriteOptions build_rewrite_options(bool use_partial_push, bool collect_stats,
                                                        std::optional<std::string_view> dialect,
                                                        std::optional<std::string_view> ui_stream_endpoint,
                                                        bool ui_edited_rows);

// What a statement summary shows to Python: the scope count and the scopes' sums.
struct SummaryValues {
  uint64_t scope_count = 0;
  uint64_t candidate_policies = 0;
  uint64_t applicable_policies = 0;
  uint64_t dominated_policies = 0;
  std::vector<std::string> warnings;

  bool operator==(const SummaryValues&) const = default;
};

SummaryValues summary_values(const quorvel::rewriter::StatementRewriteSummary& summary);

}  // namespace quorvel_py::bindings
