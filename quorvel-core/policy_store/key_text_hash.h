#pragma once

#include <cstddef>
#include <string_view>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/matching_keys.h"

namespace quorvel::policy_store {

// Hashing and equality of keys by their text, so a map keyed by TableKey can also be probed
// with a plain normalised text. The hash is names::key_text_hash, the one MatchingKeyIndex keeps
// for every key it files: a lookup that found a key there probes these maps with the kept hash.
struct KeyTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return names::key_text_hash(text); }
  size_t operator()(const names::TableKey& key) const noexcept { return (*this)(key.text()); }
};
struct KeyTextEq {
  using is_transparent = void;
  static std::string_view text(std::string_view text) noexcept { return text; }
  static std::string_view text(const names::TableKey& key) noexcept { return key.text(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text(a) == text(b);
  }
};

}  // namespace quorvel::policy_store
