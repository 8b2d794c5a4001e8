#include "quorvel-core/rewriter/predicate_cache.h"

#include <utility>

namespace quorvel::rewriter {

namespace {

// Predicates kept at most. A workload of a few statement shapes needs a few dozen; past the
// limit everything is dropped at once (statements of one shape soon keep theirs again), which
// also bounds what entries of branch stores built for a single statement can leave behind.
constexpr size_t kKeptPredicates = 512;

// Wrapper outcomes kept at most: one per statement shape that wraps, dropped alike.
constexpr size_t kKeptOutcomes = 128;

}  // namespace

std::shared_ptr<const sql_syntax::AstExpr> PolicyPredicateCache::find(const Inputs& inputs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = kept_.find(key_of(inputs));
  if (it == kept_.end()) return nullptr;
  return it->second.predicate;
}

std::shared_ptr<const sql_syntax::AstExpr> PolicyPredicateCache::keep(const Inputs& inputs,
                                                                      const sql_syntax::AstExpr& predicate) {
  const KeyView view = key_of(inputs);
  Key key{view.entry, view.registry_table, view.dialect, view.combinator_suffixes, view.form,
          std::string(view.occurrences)};
  auto tree = std::make_shared<const sql_syntax::AstExpr>(predicate);
  Kept kept{inputs.entry, inputs.registry, tree};
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() >= kKeptPredicates) kept_.clear();
  // Another thread may have kept the same inputs first: its tree is the one handed out, so
  // that every caller names the kept tree by the same address.
  return kept_.try_emplace(std::move(key), std::move(kept)).first->second.predicate;
}

std::shared_ptr<const PolicyPredicateCache::LimitedOutcome> PolicyPredicateCache::find_limited(
    KeptList predicates) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = limited_.find(predicates);
  if (it == limited_.end()) return nullptr;
  return it->second;
}

void PolicyPredicateCache::keep_limited(KeptList predicates, LimitedOutcome outcome) {
  LimitedKey key{std::vector<std::shared_ptr<const sql_syntax::AstExpr>>(predicates.begin(), predicates.end())};
  auto kept = std::make_shared<const LimitedOutcome>(std::move(outcome));
  std::lock_guard<std::mutex> lock(mutex_);
  if (limited_.size() >= kKeptOutcomes) limited_.clear();
  // An outcome kept for these trees that did not serve the caller's block gives way: the
  // latest block's answers are the likeliest to come again.
  limited_.insert_or_assign(std::move(key), std::move(kept));
}

size_t PolicyPredicateCache::limited_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limited_.size();
}

void PolicyPredicateCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
  limited_.clear();
}

size_t PolicyPredicateCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

}  // namespace quorvel::rewriter
