#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sql-syntax/box.h"

namespace sql_syntax {

// The text of a name in the tree (identifiers, interval units, operator symbols): two words
// instead of std::string's four. Nearly every name is at most 15 bytes and is kept inside the
// object; a longer one takes a tree block (box.h) of exactly its size, freed on any thread like
// the tree's other blocks. It reads like a std::string_view (size, data, iteration, comparison,
// conversion) and is assigned from any string. Immutable once assigned: a name is written once
// by the parser or a builder and replaced, not edited.
//
// Layout: 16 bytes, the last one a tag. Tag 0..15: the text is inline, the tag is its length
// and the unused inline bytes are zero. Tag kOnHeap: the first word points to the block and the
// next seven bytes hold the length.
class CompactText {
 public:
  static constexpr std::size_t kInlineCapacity = 15;
  static constexpr std::size_t kMaxSize = (std::size_t{1} << 56) - 1;

  CompactText() noexcept = default;
  CompactText(std::string_view text) { init(text.data(), text.size()); }      // NOLINT: implicit by design
  CompactText(const std::string& text) { init(text.data(), text.size()); }    // NOLINT: implicit by design
  CompactText(const char* text) { init(text, std::strlen(text)); }            // NOLINT: implicit by design
  CompactText(const char* text, std::size_t size) { init(text, size); }
  // A copied tree copies every name: an inline text is its sixteen bytes, copied in place; the
  // rare long one is copied out of line, so this stays small enough to inline everywhere.
  CompactText(const CompactText& other) {
    if (other.on_heap()) [[unlikely]] {
      copy_block_of(other);
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
  }
  CompactText(CompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_empty();
  }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.set_empty();
    }
    return *this;
  }
  CompactText& operator=(std::string_view text) { return assign(text.data(), text.size()); }
  CompactText& operator=(const std::string& text) { return assign(text.data(), text.size()); }
  CompactText& operator=(const char* text) { return assign(text, std::strlen(text)); }
  ~CompactText() { release(); }

  // `text` may point into this text itself: the new text is made before the old one is freed.
  CompactText& assign(const char* text, std::size_t size) {
    CompactText fresh(text, size);
    *this = std::move(fresh);
    return *this;
  }

  // assign() for a text that at least sixteen readable bytes start with (a name inside a longer
  // text): one that fits inline is taken as two word loads masked to its length, with no branch
  // on the length; the bytes read past it are dropped.
  CompactText& assign_from_longer(const char* text, std::size_t size) {
    if (size > kInlineCapacity) [[unlikely]] return assign(text, size);
    release();
    std::uint64_t low, high, keep_low, keep_high;
    std::memcpy(&low, text, 8);
    std::memcpy(&high, text + 8, 8);
    std::memcpy(&keep_low, kKeepFirst + kInlineCapacity + 1 - size, 8);
    std::memcpy(&keep_high, kKeepFirst + kInlineCapacity + 9 - size, 8);
    low &= keep_low;
    // The sixteenth byte is never kept: the tag (the length) takes it.
    high = (high & keep_high) | static_cast<std::uint64_t>(size) << 56;
    std::memcpy(bytes_, &low, 8);
    std::memcpy(bytes_ + 8, &high, 8);
    return *this;
  }

  std::size_t size() const noexcept { return on_heap() ? heap_size() : tag(); }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return tag() == 0; }
  const char* data() const noexcept { return on_heap() ? heap_data() : bytes_; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }
  std::string_view view() const noexcept { return {data(), size()}; }
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
  std::size_t find(std::string_view s, std::size_t from = 0) const noexcept { return view().find(s, from); }
  std::size_t rfind(char c, std::size_t from = npos) const noexcept { return view().rfind(c, from); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  std::string substr(std::size_t from, std::size_t count = npos) const { return std::string(view().substr(from, count)); }
  std::string str() const { return std::string(data(), size()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  // Out of line: a conversion makes a copy, which the profile shows by its caller.
  [[gnu::noinline]] operator std::string() const { return str(); }  // NOLINT: implicit by design

  // Whether the text lives in a block of its own (only past kInlineCapacity bytes).
  bool on_heap() const noexcept { return tag() == kOnHeap; }

  friend bool operator==(const CompactText& a, const CompactText& b) noexcept {
    // Two inline texts are equal exactly when their sixteen bytes are (the tag holds the
    // length and unused bytes are zero).
    if (!a.on_heap() && !b.on_heap()) return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
    return a.view() == b.view();
  }
  friend bool operator==(const CompactText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactText& a, const CompactText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const CompactText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const CompactText& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const CompactText& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const std::string& a, const CompactText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b.view());
    return out;
  }
  friend std::string operator+(std::string&& a, const CompactText& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const char* a, const CompactText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const CompactText& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(const CompactText& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const CompactText& a, const std::string& b) { return a.str().append(b); }

 private:
  static constexpr unsigned char kOnHeap = 0x80;
  // Read from kInlineCapacity + 1 - n on, sixteen bytes of which the first n are kept.
  static constexpr unsigned char kKeepFirst[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  unsigned char tag() const noexcept { return static_cast<unsigned char>(bytes_[15]); }
  const char* heap_data() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::uint64_t word;
    std::memcpy(&word, bytes_ + 8, sizeof word);
    return static_cast<std::size_t>(word & kMaxSize);  // little-endian: the tag is the top byte
  }
  void set_empty() noexcept { std::memset(bytes_, 0, sizeof bytes_); }

  // On a zeroed (empty) object.
  void init(const char* text, std::size_t size) {
    if (size <= kInlineCapacity) {
      copy_inline(text, size);
      bytes_[15] = static_cast<char>(size);
      return;
    }
    if (size > kMaxSize) throw std::length_error("name too long");
    char* block = static_cast<char*>(detail::allocate_tree_block(size));
    std::memcpy(block, text, size);
    std::memcpy(bytes_, &block, sizeof block);
    const std::uint64_t word = static_cast<std::uint64_t>(size) | (std::uint64_t{kOnHeap} << 56);
    std::memcpy(bytes_ + 8, &word, sizeof word);
  }
  // On a zeroed (empty) object: a block of its own holding `other`'s long text.
  [[gnu::noinline]] void copy_block_of(const CompactText& other);
  // The `size` <= kInlineCapacity bytes of a name into the inline room, with at most four loads
  // and stores that stay within the name: a call of memcpy costs more than such a copy, and
  // its branches on the size, shared by every caller, predict poorly.
  void copy_inline(const char* text, std::size_t size) noexcept {
    if (size >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, text, 8);
      std::memcpy(&tail, text + size - 8, 8);
      std::memcpy(bytes_, &head, 8);
      std::memcpy(bytes_ + size - 8, &tail, 8);
    } else if (size >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, text, 4);
      std::memcpy(&tail, text + size - 4, 4);
      std::memcpy(bytes_, &head, 4);
      std::memcpy(bytes_ + size - 4, &tail, 4);
    } else if (size != 0) {
      bytes_[0] = text[0];
      bytes_[size / 2] = text[size / 2];
      bytes_[size - 1] = text[size - 1];
    }
  }
  void release() noexcept {
    if (on_heap()) {
      detail::free_tree_block(const_cast<char*>(heap_data()), heap_size());
      set_empty();
    }
  }

  alignas(8) char bytes_[16] = {};
};
static_assert(sizeof(CompactText) == 16, "a name's text takes two words");
static_assert(std::endian::native == std::endian::little, "the tag is the top byte of the length word");

// Writes the text as it stands (test messages, diagnostics).
std::ostream& operator<<(std::ostream& out, const CompactText& text);

}  // namespace sql_syntax

template <>
struct std::hash<sql_syntax::CompactText> {
  std::size_t operator()(const sql_syntax::CompactText& text) const noexcept {
    return std::hash<std::string_view>{}(text.view());
  }
};
