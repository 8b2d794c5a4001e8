#include "quorvel-core/policy_store/policy_index.h"

#include <limits>

#include "quorvel-core/diagnostics/invariant.h"

namespace quorvel::policy_store {
namespace {

constexpr uint64_t kMaxBitmapId = std::numeric_limits<uint32_t>::max();

uint32_t bitmap_id(PolicyId id) {
  diagnostics::check_invariant(id <= kMaxBitmapId, "policy id exceeds u32");
  return static_cast<uint32_t>(id);
}

// The smallest member of `bitmap` that is >= `x`. A fresh iterator per call keeps the cursor
// down to one id; the seek itself is a search over the bitmap's containers.
std::optional<uint32_t> first_member_at_least(const Roaring& bitmap, uint64_t x) {
  if (x > kMaxBitmapId) return std::nullopt;
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&bitmap.roaring, &it);
  if (!roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(x))) return std::nullopt;
  return it.current_value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PolicyIndex

void PolicyIndex::push_id(PolicyId id) {
  if (Roaring* bitmap = std::get_if<Roaring>(&ids_)) {
    bitmap->add(bitmap_id(id));
    return;
  }
  auto& list = std::get<std::vector<PolicyId>>(ids_);
  if (list.size() < kListLimit) {
    list.push_back(id);
    return;
  }
  // This push brings the list to 512 ids. The bitmap is filled before the list is dropped, so
  // an id the bitmap cannot hold leaves the index as it was.
  Roaring bitmap;
  for (PolicyId listed : list) bitmap.add(bitmap_id(listed));
  bitmap.add(bitmap_id(id));
  ids_ = std::move(bitmap);
}

uint64_t PolicyIndex::size() const {
  if (const Roaring* bitmap = this->bitmap()) return bitmap->cardinality();
  return list()->size();
}

std::vector<PolicyId> PolicyIndex::collect_active_sorted(ActiveSet active) const {
  std::vector<PolicyId> out;
  PolicyIndexActiveIter cursor(*this, active);
  while (std::optional<PolicyId> id = cursor.next()) out.push_back(*id);
  return out;
}

// ---------------------------------------------------------------------------------------------
// PolicyIndexActiveIter

PolicyIndexActiveIter::PolicyIndexActiveIter(const PolicyIndex& index, ActiveSet active) : active_(active) {
  if (const Roaring* bitmap = index.bitmap()) {
    state_ = State::kBitmap;
    bitmap_ = bitmap;
    if (!bitmap->isEmpty()) pending_ = bitmap->minimum();
  } else {
    const std::vector<PolicyId>& list = *index.list();
    state_ = State::kList;
    list_ = list.data();
    list_size_ = list.size();
  }
}

// Inline: the merge calls this for every cursor on every step, and lists are the common case.
inline bool PolicyIndexActiveIter::first_active(PolicyId& id) {
  if (state_ == State::kList) {
    // Inactive ids stay inactive while the cursor lives (the store does not change under a
    // reader), so the position may rest on the first active id: a cursor that keeps losing
    // a merge does not rescan the same inactive prefix on every step.
    for (; position_ < list_size_; ++position_) {
      if (active_.is_active(list_[position_])) {
        id = list_[position_];
        return true;
      }
    }
    return false;
  }
  if (state_ == State::kPeeked) {
    id = peeked_;
    return true;
  }
  return first_active_in_bitmap(id);
}

bool PolicyIndexActiveIter::first_active_in_bitmap(PolicyId& id) {
  while (pending_) {
    const uint32_t candidate = *pending_;
    pending_ = first_member_at_least(*bitmap_, uint64_t{candidate} + 1);
    if (active_.is_active(candidate)) {
      peeked_ = candidate;
      state_ = State::kPeeked;
      id = candidate;
      return true;
    }
  }
  return false;
}

inline void PolicyIndexActiveIter::advance_past(PolicyId min) {
  switch (state_) {
    case State::kList:
      while (position_ < list_size_ && list_[position_] <= min) ++position_;
      return;
    case State::kPeeked:
      state_ = State::kBitmap;
      return;
    case State::kBitmap:
      return;
  }
}

std::optional<PolicyId> PolicyIndexActiveIter::next() {
  PolicyId id = 0;
  if (!first_active(id)) return std::nullopt;
  if (state_ == State::kList) {
    ++position_;  // first_active left the position on the id it found
  } else {
    state_ = State::kBitmap;  // the peeked id is handed out once
  }
  return id;
}

// ---------------------------------------------------------------------------------------------
// MergedPolicyIndexView and PolicyIndexMergeIter

PolicyIndexMergeIter MergedPolicyIndexView::iter() const {
  PolicyIndexMergeIter merged;
  for (const PolicyIndex* index : indexes_) merged.cursors_.emplace_back(*index, active_);
  return merged;
}

std::optional<PolicyId> PolicyIndexMergeIter::next() {
  for (;;) {
    if (cursors_.empty()) return std::nullopt;

    constexpr size_t kNoCursor = static_cast<size_t>(-1);
    bool has_min = false;
    PolicyId min = 0;
    size_t min_cursor = kNoCursor;
    const size_t count = cursors_.size();
    for (size_t i = 0; i < count; ++i) {
      PolicyId id = 0;
      // Strictly smaller only: among equal ids the earliest cursor wins.
      if (cursors_[i].first_active(id) && (!has_min || id < min)) {
        has_min = true;
        min = id;
        min_cursor = i;
      }
    }
    if (!has_min) return std::nullopt;
    if (min_cursor >= count) diagnostics::invariant_failed("min list index");

    // Only the winner moves; a cursor holding the same id yields it on the next round, where
    // `last_` drops it.
    cursors_[min_cursor].advance_past(min);
    if (has_last_ && last_ == min) continue;
    has_last_ = true;
    last_ = min;
    return min;
  }
}

std::vector<PolicyId> PolicyIndexMergeIter::collect() {
  std::vector<PolicyId> out;
  while (std::optional<PolicyId> id = next()) out.push_back(*id);
  return out;
}

}  // namespace quorvel::policy_store
