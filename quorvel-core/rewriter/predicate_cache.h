#pragma once

// Finished policy predicates kept across rewrites. The predicate a policy yields where it is
// enforced is a function of the policy's compiled entry, the aggregate registry, the form asked
// for (a row filter, a HAVING condition, a join pushdown) and the qualifiers its sources are
// read under. A statement shape asks for the same predicates on every rewrite, and copying a
// kept tree costs a fraction of building it again.
//
// What a predicate is built from is held by its key, not merely named: the compiled entry
// (immutable once published, and a store completes in place only an entry no one else holds)
// and a copy of the registry (whose shared table can then change only by being copied first,
// which gives it another address). A kept predicate therefore never answers for another or a
// changed policy, or another registry, whichever store or rewriter asks. The rewriter also
// drops every kept predicate whenever its policies, catalog or aggregates change, so that no
// replaced entry is kept alive by the cache.
//
// Callers keep only predicates whose inputs are all named by the key: a statement that writes
// into a sink or maps output columns puts its own expressions into the predicate, and is built
// every time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/compact_text.h"

namespace quorvel::rewriter {

enum class PredicateForm : uint8_t {
  // The pass predicate of a scope that does not aggregate (WHERE).
  Row = 0,
  // The pass predicate of an aggregating scope (HAVING).
  Group = 1,
  // The row filter pushed into one table of a join.
  JoinPushdown = 2,
};

// Appends one identifier (quote style and text) to an occurrence text; a count or a length
// goes before what it counts, so that two different lists never give the same text. Every kept
// predicate looked up writes a few of them: they are inline.
//
// A count takes one byte for the small numbers qualifiers have, else a marker and all eight
// bytes: no encoding is the start of another, so two different lists never meet. Keys stay
// short enough to need no heap block.
inline void append_occurrence_count(std::string& out, size_t count) {
  if (count < 0xFF) {
    out.push_back(static_cast<char>(count));
    return;
  }
  out.push_back(static_cast<char>(0xFF));
  const auto value = static_cast<uint64_t>(count);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
inline void append_occurrence_text(std::string& out, std::string_view text) {
  append_occurrence_count(out, text.size());
  out.append(text);
}
inline void append_occurrence_ident(std::string& out, const sql_syntax::AstIdent& ident) {
  out.push_back(ident.quote_style);
  append_occurrence_text(out, ident.value);
}

// Safe to use from several threads at once.
class PolicyPredicateCache {
 public:
  // One predicate's inputs: `occurrences` is the caller's encoding of the qualifiers (made
  // with the append_occurrence_* functions above).
  struct Inputs {
    const std::shared_ptr<const policy_store::CompiledPolicy>& entry;
    const sql::AggregateRegistry& registry;
    PredicateForm form;
    std::string_view occurrences;
  };

  PolicyPredicateCache() = default;
  PolicyPredicateCache(const PolicyPredicateCache&) = delete;
  PolicyPredicateCache& operator=(const PolicyPredicateCache&) = delete;

  // The predicate kept for these inputs, or null. A kept tree is never changed: the caller
  // copies it into its own place, without the lock.
  std::shared_ptr<const sql_syntax::AstExpr> find(const Inputs& inputs) const;
  // Keeps a copy of `predicate` for these inputs and hands out the kept tree.
  std::shared_ptr<const sql_syntax::AstExpr> keep(const Inputs& inputs, const sql_syntax::AstExpr& predicate);

  // What the limit-first wrapper makes of a list of kept predicates, in order: the outer
  // SELECT's form of each, and the hidden columns they read, in the order they were made. It
  // depends on the predicates (and the registry they were kept under), on whether the block
  // aggregates, and on the block's output columns only through the answers recorded in
  // `reads`. A statement shape wraps the same predicates on every rewrite: the outcome is
  // copied, where the block answers alike, instead of copying the predicates and rewriting
  // them again.
  struct LimitedOutcome {
    struct Hidden {
      sql_syntax::AstExpr expr;
      sql_syntax::CompactText name;
    };
    // A qualified column reference the rewrite looked up among the block's output columns, in
    // the order met: its parts as written, and the output name it was read as (none: it became
    // a hidden column).
    struct Read {
      std::vector<sql_syntax::AstIdent> parts;
      std::optional<sql_syntax::AstIdent> output;
    };
    std::vector<sql_syntax::AstExpr> predicates;
    std::vector<Hidden> hidden;
    std::vector<Read> reads;
    bool aggregating = false;
  };
  using KeptList = std::span<const std::shared_ptr<const sql_syntax::AstExpr>>;
  // The outcome kept for exactly these kept trees (the same objects, in the same order), or null.
  std::shared_ptr<const LimitedOutcome> find_limited(KeptList predicates) const;
  // Keeps `outcome` for these kept trees, in place of one kept before; the key holds the trees
  // alive, so a kept outcome can never answer for another tree made at the same address.
  void keep_limited(KeptList predicates, LimitedOutcome outcome);
  size_t limited_size() const;

  void clear();
  size_t size() const;

 private:
  // The key compares the addresses of what the kept value holds alive. A kept key owns its
  // occurrence text; a lookup's only views the caller's.
  template <class Text>
  struct KeyOf {
    const policy_store::CompiledPolicy* entry;
    const void* registry_table;
    sql::SqlDialect dialect;
    bool combinator_suffixes;
    PredicateForm form;
    Text occurrences;
    KeyOf<std::string_view> view() const {
      return {entry, registry_table, dialect, combinator_suffixes, form, occurrences};
    }
    bool operator==(const KeyOf&) const = default;
    template <class H>
    friend H AbslHashValue(H h, const KeyOf& k) {
      // Every lookup hashes a key, and a key's text is mostly a few bytes: the small fields go in
      // as one word, and a text that fits two words goes in as its length and those words, which
      // costs less than hashing it as a byte string. Equal keys still hash alike.
      const uint32_t small = static_cast<uint32_t>(k.dialect) | (static_cast<uint32_t>(k.combinator_suffixes) << 8) |
                             (static_cast<uint32_t>(k.form) << 16);
      const std::string_view text(k.occurrences);
      if (text.size() <= 2 * sizeof(uint64_t)) {
        uint64_t words[2] = {0, 0};
        if (!text.empty()) std::memcpy(words, text.data(), text.size());
        return H::combine(std::move(h), k.entry, k.registry_table, small, text.size(), words[0], words[1]);
      }
      return H::combine(std::move(h), k.entry, k.registry_table, small, text);
    }
  };
  using KeyView = KeyOf<std::string_view>;
  using Key = KeyOf<std::string>;
  struct Hash {
    using is_transparent = void;
    template <class Text>
    size_t operator()(const KeyOf<Text>& k) const {
      return absl::Hash<KeyView>{}(k.view());
    }
  };
  struct Eq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const KeyOf<A>& a, const KeyOf<B>& b) const {
      return a.view() == b.view();
    }
  };
  struct Kept {
    std::shared_ptr<const policy_store::CompiledPolicy> entry;
    sql::AggregateRegistry registry;
    std::shared_ptr<const sql_syntax::AstExpr> predicate;
  };

  // Every lookup makes one: a handful of loads, inline.
  static KeyView key_of(const Inputs& inputs) {
    return KeyView{inputs.entry.get(),
                   &inputs.registry.entries(),
                   inputs.registry.dialect(),
                   inputs.registry.combinator_suffixes(),
                   inputs.form,
                   inputs.occurrences};
  }

  // A wrapped list of kept trees, looked up by their addresses; a kept key holds them alive.
  struct LimitedKey {
    std::vector<std::shared_ptr<const sql_syntax::AstExpr>> predicates;
  };
  struct LimitedHash {
    using is_transparent = void;
    size_t operator()(KeptList list) const {
      size_t h = list.size();
      for (const auto& tree : list) h = absl::HashOf(h, tree.get());
      return h;
    }
    size_t operator()(const LimitedKey& key) const { return (*this)(KeptList(key.predicates)); }
  };
  struct LimitedEq {
    using is_transparent = void;
    static bool same(KeptList a, KeptList b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].get() != b[i].get()) return false;
      }
      return true;
    }
    bool operator()(const LimitedKey& a, const LimitedKey& b) const { return same(a.predicates, b.predicates); }
    bool operator()(const LimitedKey& a, KeptList b) const { return same(a.predicates, b); }
    bool operator()(KeptList a, const LimitedKey& b) const { return same(a, b.predicates); }
  };

  mutable std::mutex mutex_;
  absl::flat_hash_map<Key, Kept, Hash, Eq> kept_;  // guarded by mutex_
  absl::flat_hash_map<LimitedKey, std::shared_ptr<const LimitedOutcome>, LimitedHash, LimitedEq>
      limited_;  // guarded by mutex_
};

}  // namespace quorvel::rewriter
