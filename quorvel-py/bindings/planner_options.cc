/*
 * Turns transform_registered's plain inputs into rewrite options, and reduces a statement summary
 * to the values Python sees. No function here touches the interpreter; failures are returned as
 * values, not raised.
 */
#include "quorvel-py/bindings/planner_options.h"

#include <utility>

#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/parse.h"

namespace quorvel_py::bindings {

// Absent means false. Only ASCII letters are lowered, so "Edited" becomes "edited" and yields
// true. " edited" with a leading space fails because nothing is trimmed.
sql_syntax::Expected<bool, std::string> parse_ui_update_mode(std::optional<std::string_view> mode) {
  if (!mode) return false;
  std::string lowered(*mode);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "approval_only" || lowered == "approval") return false;
  if (lowered == "edited_rows" || lowered == "edited") return true;
  // The message quotes the lowered text, so an input of "Foo" is reported as "foo".
  return sql_syntax::Expected<bool, std::string>::failure("invalid ui_update_mode " +
                                                         quorvel::sql::debug_quoted(lowered) +
                                                         ": expected 'approval_only' or 'edited_rows'");
}

// The endpoint is copied only when given. The dialect is looked up by name only when given.
quorvel::rewriter::RewriteOptions build_rewrite_options(bool use_partial_push, bool collect_stats,
                                                        std::optional<std::string_view> dialect,
                                                        std::optional<std::string_view> ui_stream_endpoint,
                                                        bool ui_edited_rows) {
  quorvel::rewriter::RewriteOptions options;
  if (ui_stream_endpoint) options.ui_stream_endpoint = std::string(*ui_stream_endpoint);
  options.use_partial_push = use_partial_push;
  options.collect_stats = collect_stats;
  options.ui_edited_rows = ui_edited_rows;
  if (dialect) options.dialect = quorvel::sql::SqlDialectName::from_str(*dialect);
  return options;
}

// scope_count is the number of scope diagnostics. The policy counts and warnings come from the
// scopes' aggregate, and the warnings are moved out of that temporary.
SummaryValues summary_values(const quorvel::rewriter::StatementRewriteSummary& summary) {
  auto total = summary.aggregate();
  return SummaryValues{
      .scope_count = summary.scope_diagnostics.size(),
      .candidate_policies = total.candidate_policies,
      .applicable_policies = total.applicable_policies,
      .dominated_policies = total.dominated_policies,
      .warnings = std::move(total.warnings),
  };
}

}  // namespace quorvel_py::bindings
