/*
 * Allocates and frees SharedString's one-block storage, and lets the interner return the stored
 * copy for a text it has seen before.
 */
#include "quorvel-core/names/intern.h"

#include <cstring>
#include <new>

namespace quorvel::names {

SharedString SharedString::make(std::string_view text) {
  SharedString out;
  if (text.empty()) return out;
  // The bytes follow the Rep header in the same block, and the count starts at one, owned by the
  // returned string.
  void* raw = ::operator new(sizeof(Rep) + text.size());
  Rep* rep = new (raw) Rep{{1}, text.size()};
  std::memcpy(rep->bytes(), text.data(), text.size());
  out.rep_ = rep;
  return out;
}

void SharedString::release() noexcept {
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(rep_);
  }
  rep_ = nullptr;
}

SharedString StringInterner::intern(std::string_view text) {
  auto it = table_.find(text);
  if (it != table_.end()) return it->second;
  SharedString shared = SharedString::make(text);
  table_.emplace(shared.view(), shared);
  return shared;
}

}  // namespace quorvel::names
