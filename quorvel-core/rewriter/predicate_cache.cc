#include "quorvel-core/rewriter/predicate_cache.h"

#include <utility>

namespace quorvel::rewriter {

namespace {

// Predicates kept at most. A workload of a few statement shapes needs a few dozen; past the
// limit everything is dropped at once (statements of one shape soon keep theirs again), which
// also bounds what entries of branch stores built for a single statement can leave behind.
constexpr size_t kKeptPredicates = 512;

}  // namespace

std::shared_ptr<const sql_syntax::AstExpr> PolicyPredicateCache::find(const Inputs& inputs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = kept_.find(key_of(inputs));
  if (it == kept_.end()) return nullptr;
  return it->second.predicate;
}

void PolicyPredicateCache::keep(const Inputs& inputs, const sql_syntax::AstExpr& predicate) {
  const KeyView view = key_of(inputs);
  Key key{view.entry, view.registry_table, view.dialect, view.combinator_suffixes, view.form,
          std::string(view.occurrences)};
  Kept kept{inputs.entry, inputs.registry, std::make_shared<const sql_syntax::AstExpr>(predicate)};
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() >= kKeptPredicates) kept_.clear();
  kept_.try_emplace(std::move(key), std::move(kept));
}

void PolicyPredicateCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

size_t PolicyPredicateCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

}  // namespace quorvel::rewriter
