// QuorvelRewriter::apply_query_relation_resolution: a relation-UDF policy decides about the whole
// result of a query, so it is enforced on the finished query rather than inside a SELECT scope.

#include <utility>
#include <vector>

#include "quorvel-core/rewriter/resolution_actions.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/table_scope.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstQuery;
using sql_syntax::AstSelectBlock;

namespace {

struct RelationPlan {
  std::vector<sql_syntax::AstExpr> predicates;
  std::vector<std::string> functions;
};

// The relation actions that planning a copy of `block` gives; the copy and every other action
// are dropped.
Result<RelationPlan> plan_relation_actions(const QuorvelRewriter& rewriter, const AstSelectBlock& block,
                                           const RewriteContext& context) {
  AstSelectBlock copy = block;
  const sql::TableScope scope = sql::TableScope::from_select(copy);
  std::optional<std::string_view> sink;
  if (context.sink) sink = *context.sink;
  auto planned = plan_policy_filter_actions(rewriter.policy_store(), rewriter.catalog(),
                                            context.collect_stats ? &rewriter.stats() : nullptr, copy, scope.tables,
                                            sink, context, sql::select_is_aggregate(copy, context.aggregate_registry), {}, {});
  if (!planned) return Result<RelationPlan>::failure(std::move(planned).error());
  RelationPlan plan;
  for (PolicyResolutionAction& action : planned.value().actions) {
    if (auto* relation = std::get_if<PolicyResolutionAction::RelationResolution>(&action.value)) {
      plan.predicates.push_back(std::move(relation->predicate));
      plan.functions.push_back(std::move(relation->udf_name));
    }
  }
  return plan;
}

// Every SELECT block the set operation's branches reach, a parenthesised branch included (it
// is still a branch of this result); subqueries and derived tables are queries of their own.
void collect_branch_blocks(const sql_syntax::AstQueryBody& body, std::vector<const AstSelectBlock*>& out) {
  if (const auto* block = body.as<AstSelectBlock>()) {
    out.push_back(block);
  } else if (const auto* set = body.as<sql_syntax::AstSetOperation>()) {
    collect_branch_blocks(*set->left, out);
    collect_branch_blocks(*set->right, out);
  } else if (const auto* nested = body.as<AstQuery>()) {
    collect_branch_blocks(*nested->body, out);
  }
}

}  // namespace

Status QuorvelRewriter::refuse_relation_resolution_in_branches(const sql_syntax::AstQueryBody& body,
                                                               const RewriteContext& context) const {
  // The wrapper needs one SELECT block; a branch's relation policy cannot be enforced on the
  // branch alone, so it is refused rather than dropped.
  std::vector<const AstSelectBlock*> branches;
  collect_branch_blocks(body, branches);
  for (const AstSelectBlock* branch : branches) {
    auto plan = plan_relation_actions(*this, *branch, context);
    if (!plan) return Status::failure(std::move(plan).error());
    if (!plan.value().predicates.empty()) {
      return Status::failure(
          RewriteError::unsupported_statement("relation UDF resolution requires a SELECT query body"));
    }
  }
  return ok_status();
}

Status QuorvelRewriter::apply_query_relation_resolution(AstQuery& query, const RewriteContext& context) const {
  // Every query of a statement comes here; without a relation-UDF policy none has anything to
  // wrap or refuse, and planning the block again would only cost time.
  if (policy_store().relation_udf_count() == 0) return ok_status();
  if (query.body->as<sql_syntax::AstSetOperation>() != nullptr) {
    return refuse_relation_resolution_in_branches(*query.body, context);
  }
  const AstSelectBlock* block = query.body->as<AstSelectBlock>();
  if (block == nullptr) return ok_status();

  auto plan = plan_relation_actions(*this, *block, context);
  if (!plan) return Status::failure(std::move(plan).error());
  RelationPlan& relation = plan.value();
  if (relation.predicates.empty()) return ok_status();
  if (relation.functions.size() > 1) {
    return Status::failure(
        RewriteError::unsupported_statement("multiple relation UDF resolutions in one scope are not supported"));
  }
  auto wrapped = wrap_query_with_relation_resolution(query, combine_violation_exprs(std::move(relation.predicates)),
                                                     relation.functions.front(), context.aggregate_registry);
  if (!wrapped) return Status::failure(std::move(wrapped).error());
  query = std::move(wrapped).value();
  return ok_status();
}

}  // namespace quorvel::rewriter
