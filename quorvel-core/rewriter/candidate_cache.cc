#include "quorvel-core/rewriter/candidate_cache.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

namespace quorvel::rewriter {

namespace {

// The key text: the store's address, the sink, then each table in order. Every text goes after
// its length, so two different inputs never give the same key. Written with one copy per
// piece into room sized up front: a statement's few keys fit the buffer on the stack.
class KeyText {
 public:
  KeyText(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
          const names::TableKey* sink) {
    size_t size = sizeof(const policy_store::PolicyStore*) + 1;
    if (sink != nullptr) size += sizeof(uint64_t) + sink->text().size();
    for (const names::TableKey& table : tables) size += sizeof(uint64_t) + table.text().size();
    if (size > inline_.size()) {
      heap_.resize(size);
      data_ = heap_.data();
    }
    const policy_store::PolicyStore* address = &store;
    append(&address, sizeof(address));
    const char has_sink = sink != nullptr ? '\1' : '\0';
    append(&has_sink, 1);
    if (sink != nullptr) append_text(sink->text());
    for (const names::TableKey& table : tables) append_text(table.text());
  }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::string_view view() const { return std::string_view(data_, size_); }

 private:
  void append(const void* bytes, size_t size) {
    std::memcpy(data_ + size_, bytes, size);
    size_ += size;
  }
  void append_text(std::string_view text) {
    const uint64_t size = text.size();
    append(&size, sizeof(size));
    append(text.data(), text.size());
  }

  std::array<char, 256> inline_;
  std::string heap_;
  char* data_ = inline_.data();
  size_t size_ = 0;
};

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
  const KeyText key(store, tables, sink);
  const std::string_view key_view = key.view();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = kept_.find(key_view); it != kept_.end()) return it->second;
    generation = generation_;
  }
  auto found = std::make_shared<const Found>(look_up_statement_candidates(store, tables, sink));
  std::lock_guard<std::mutex> lock(mutex_);
  // A clear while the lookup ran means the store may have changed under it: the answer serves
  // this call only and is not kept.
  if (generation != generation_) return found;
  if (kept_.size() >= kKeptLookups) kept_.clear();
  return kept_.try_emplace(std::string(key_view), std::move(found)).first->second;
}

void StatementCandidateCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  kept_.clear();
}

size_t StatementCandidateCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

}  // namespace quorvel::rewriter
