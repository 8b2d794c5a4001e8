#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

namespace quorvel::policy_store {

// A policy id is the position of the policy's entry in the store: dense from 0, handed out in
// registration order and never reused.
using PolicyId = uint64_t;

// The two facts the index readers need from the policy store: how many entries it holds and
// whether entry i is active. An id reaches a reader's caller only when it is below the entry
// count and its flag is set, so deactivated policies can stay in every index.
//
// The store provides it as one byte per entry, at the entry's id (non-zero = active), kept in
// step with its entries: a 1 appended at registration, set to 0 on deactivation, never set back.
// The view borrows those bytes, like every view and iterator here borrows the store: none of
// them may outlive a change of the store (a registration may move the bytes).
class ActiveSet {
 public:
  // No entries: every id fails the test.
  constexpr ActiveSet() = default;
  constexpr explicit ActiveSet(std::span<const uint8_t> flags) : flags_(flags) {}

  uint64_t entry_count() const { return flags_.size(); }
  bool is_active(PolicyId id) const { return id < flags_.size() && flags_[id] != 0; }

 private:
  std::span<const uint8_t> flags_;
};

// The set of policy ids filed under one key of a store index. Small sets are a plain list in
// push order (cheap to append and scan); the push that makes the list hold 512 ids moves them
// into a compressed bitmap for good. Ids are never removed.
class PolicyIndex {
 public:
  // The most ids the list form holds; one more converts the index.
  static constexpr size_t kListLimit = 511;

  PolicyIndex() = default;

  // Adds an id. Callers push ids in ascending order (the store pushes each new id once, at
  // registration). Throws InvariantViolation "policy id exceeds u32" for an id the bitmap
  // form cannot hold.
  void push_id(PolicyId id);

  // The ids that pass the active test, ascending.
  std::vector<PolicyId> collect_active_sorted(ActiveSet active) const;

  bool is_bitmap() const { return std::holds_alternative<Roaring>(ids_); }
  // The number of ids held (list length, or bitmap cardinality).
  uint64_t size() const;
  bool empty() const { return size() == 0; }
  // The id list in list form, else null.
  const std::vector<PolicyId>* list() const { return std::get_if<std::vector<PolicyId>>(&ids_); }
  // The bitmap in bitmap form, else null.
  const Roaring* bitmap() const { return std::get_if<Roaring>(&ids_); }

 private:
  std::variant<std::vector<PolicyId>, Roaring> ids_;
};

// A cursor over one index that hands out its active ids in ascending order. A bitmap cursor
// keeps only the next member it has not examined and seeks the bitmap for each step, so a
// cursor stays small and cheap to keep inline by the dozen.
class PolicyIndexActiveIter {
 public:
  PolicyIndexActiveIter(const PolicyIndex& index, ActiveSet active);

  // The next active id; nothing once the index is exhausted, and again on every later call.
  std::optional<PolicyId> next();

 private:
  friend class PolicyIndexMergeIter;

  enum class State : uint8_t { kList, kBitmap, kPeeked };

  // Finds the cursor's smallest active id not yet handed out; false when there is none. A
  // bitmap cursor parks the id as peeked so the bitmap is not searched again until it is taken.
  // (Plain out-parameter rather than optional: this runs per cursor per merged id.)
  bool first_active(PolicyId& id);
  bool first_active_in_bitmap(PolicyId& id);
  // After this cursor supplied `min` to a merge: moves past every id up to `min`.
  void advance_past(PolicyId min);

  ActiveSet active_;
  // List state.
  const PolicyId* list_ = nullptr;
  size_t list_size_ = 0;
  size_t position_ = 0;
  // Bitmap and peeked states.
  const Roaring* bitmap_ = nullptr;
  std::optional<uint32_t> pending_;
  uint32_t peeked_ = 0;
  State state_ = State::kList;
};

class PolicyIndexMergeIter;

// The indexes a candidate lookup found, merged on reading into one ascending stream of
// distinct active ids. Borrows the indexes and the store; the common lookup (up to 16
// indexes) needs no heap.
class MergedPolicyIndexView {
 public:
  static constexpr size_t kInlineIndexes = 16;

  explicit MergedPolicyIndexView(ActiveSet active) : active_(active) {}

  // Adds an index; the order of the indexes does not change what the view yields.
  void add(const PolicyIndex& index) { indexes_.push_back(&index); }

  size_t size() const { return indexes_.size(); }
  bool empty() const { return indexes_.empty(); }
  const PolicyIndex& index(size_t i) const { return *indexes_[i]; }
  ActiveSet active_set() const { return active_; }

  PolicyIndexMergeIter iter() const;

 private:
  absl::InlinedVector<const PolicyIndex*, kInlineIndexes> indexes_;
  ActiveSet active_;
};

// Reads a merged view: every active id of any of its indexes exactly once, ascending.
class PolicyIndexMergeIter {
 public:
  static constexpr size_t kInlineCursors = 8;

  // The next active id, greater than every id yielded before; nothing at the end, and again
  // on every later call.
  std::optional<PolicyId> next();

  // The ids not yet yielded, ascending.
  std::vector<PolicyId> collect();

 private:
  friend class MergedPolicyIndexView;

  PolicyIndexMergeIter() = default;

  absl::InlinedVector<PolicyIndexActiveIter, kInlineCursors> cursors_;
  // The id yielded last, when `has_last_`.
  PolicyId last_ = 0;
  bool has_last_ = false;
};

}  // namespace quorvel::policy_store
