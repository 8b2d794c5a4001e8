#pragma once

// Immutable shared strings and the interner that hands out one per distinct text.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace quorvel::names {

// Transparent hashing and equality over text, so maps keyed by std::string can be searched
// with a std::string_view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return absl::Hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// An immutable string shared by reference: one allocation holds the count and the bytes, and
// copying copies a reference (atomic count, so copies may live on any thread). The empty text
// needs no allocation. Equality compares bytes, after a pointer-equality shortcut.
class SharedString {
 public:
  SharedString() noexcept = default;
  static SharedString make(std::string_view text);

  SharedString(const SharedString& other) noexcept : rep_(other.rep_) { retain(); }
  SharedString(SharedString&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedString& operator=(const SharedString& other) noexcept {
    SharedString copy(other);
    swap(copy);
    return *this;
  }
  SharedString& operator=(SharedString&& other) noexcept {
    SharedString moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~SharedString() { release(); }

  void swap(SharedString& other) noexcept { std::swap(rep_, other.rep_); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->bytes(), rep_->size) : std::string_view();
  }
  const char* data() const noexcept { return rep_ ? rep_->bytes() : ""; }
  size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }

  // True when both refer to the same allocation (two empty strings count as the same).
  bool same_object(const SharedString& other) const noexcept { return rep_ == other.rep_; }
  // Number of references to this allocation (0 for the unallocated empty text).
  size_t use_count() const noexcept { return rep_ ? rep_->refs.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
    if (a.rep_ == b.rep_) return true;
    // Sets of a block's table keys are searched by scanning: unequal names of one length (customer,
    // lineitem, supplier) mostly differ in their first or last byte, told without a memcmp call.
    const std::string_view x = a.view();
    const std::string_view y = b.view();
    if (x.size() != y.size()) return false;
    if (x.empty()) return true;
    return x.front() == y.front() && x.back() == y.back() && x == y;
  }
  friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator<(const SharedString& a, const SharedString& b) noexcept { return a.view() < b.view(); }

  template <typename H>
  friend H AbslHashValue(H h, const SharedString& s) {
    return H::combine(std::move(h), s.view());
  }

 private:
  struct Rep {
    std::atomic<size_t> refs;
    size_t size;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  void retain() noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

// Hands out one shared string per distinct text, byte for byte (no normalisation). Entries
// are never removed; the interner lives as long as its owner. Not synchronised: the owner
// gives it exclusive access while interning.
class StringInterner {
 public:
  SharedString intern(std::string_view text);
  size_t size() const { return table_.size(); }

 private:
  // Keys view the bytes of the stored shared string, which never move.
  absl::flat_hash_map<std::string_view, SharedString> table_;
};

}  // namespace quorvel::names

template <>
struct std::hash<quorvel::names::SharedString> {
  size_t operator()(const quorvel::names::SharedString& s) const noexcept {
    return std::hash<std::string_view>()(s.view());
  }
};
