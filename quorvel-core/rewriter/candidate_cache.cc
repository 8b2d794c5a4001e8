#include "quorvel-core/rewriter/candidate_cache.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

namespace quorvel::rewriter {

namespace {

// The key text: the store's address, the sink, then each table in order. Every text goes after
// its length, so two different inputs never give the same key. A statement's few keys fit the
// inline room without a heap block.
using KeyText = absl::InlinedVector<char, 256>;

void append_bytes(KeyText& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

void append_text(KeyText& out, std::string_view text) {
  const uint64_t size = text.size();
  append_bytes(out, &size, sizeof(size));
  append_bytes(out, text.data(), text.size());
}

KeyText key_text(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                 const names::TableKey* sink) {
  KeyText out;
  const policy_store::PolicyStore* address = &store;
  append_bytes(out, &address, sizeof(address));
  out.push_back(sink != nullptr ? '\1' : '\0');
  if (sink != nullptr) append_text(out, sink->text());
  for (const names::TableKey& table : tables) append_text(out, table.text());
  return out;
}

}  // namespace

StatementCandidateCache::Found look_up_statement_candidates(const policy_store::PolicyStore& store,
                                                            const sql::OrderedTableKeySet& tables,
                                                            const names::TableKey* sink) {
  StatementCandidateCache::Found found;
  auto ids = store.candidate_scope_lookup(tables, sink, false).iter();
  while (const std::optional<policy_store::PolicyId> id = ids.next()) found.ids.push_back(*id);
  found.semiring = policy_store::merge_semiring(std::span(found.ids.data(), found.ids.size()), store);
  return found;
}

std::shared_ptr<const StatementCandidateCache::Found> StatementCandidateCache::lookup(
    const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables, const names::TableKey* sink) {
  const KeyText key = key_text(store, tables, sink);
  const std::string_view key_view(key.data(), key.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = kept_.find(key_view); it != kept_.end()) return it->second;
  }
  auto found = std::make_shared<const Found>(look_up_statement_candidates(store, tables, sink));
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() >= kKeptLookups) kept_.clear();
  return kept_.try_emplace(std::string(key_view), std::move(found)).first->second;
}

void StatementCandidateCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

size_t StatementCandidateCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

}  // namespace quorvel::rewriter
