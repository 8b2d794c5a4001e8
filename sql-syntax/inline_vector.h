#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "sql-syntax/box.h"

namespace sql_syntax {

// A vector that keeps up to N elements inside itself and moves to the heap beyond that: the
// name lists of the tree (a column reference `o.id`, a function or table name) nearly always
// have one or two parts, and giving each its own heap block made them the largest share of a
// parse's allocations. Its heap blocks are tree blocks (box.h), recycled by the thread, and
// with N = 0 it is a plain list of two words whose block comes from there. The interface is
// the part of std::vector the tree's users need. Copy is a deep copy; a moved-from vector is
// empty, as a moved-from std::vector is in practice.
//
// GCC merges the member functions of two instantiations that differ only in N (their code is
// the same) and then, inlining the merged body, warns that the larger instantiation's layout
// does not fit the smaller object; no access leaves the object, so that warning is off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
namespace detail {
// The inline room of InlineVector: none for N = 0, which leaves T free to be incomplete where
// the list is declared (a node may hold a list of its own kind).
template <class T, std::size_t N>
struct InlineRoom {
  alignas(T) unsigned char bytes[N * sizeof(T)];
};
template <class T>
struct InlineRoom<T, 0> {
  unsigned char bytes[1];
};
}  // namespace detail

template <class T, std::size_t N>
class InlineVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  constexpr InlineVector() noexcept {}
  InlineVector(std::initializer_list<T> items) { construct_copies(items.begin(), items.size()); }
  InlineVector(const InlineVector& other) { construct_copies(other.data(), other.size_); }
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      append_copies(other.data(), other.size_);
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  InlineVector& operator=(std::initializer_list<T> items) {
    clear();
    append_copies(items.begin(), items.size());
    return *this;
  }
  ~InlineVector() {
    static_assert(std::is_nothrow_move_constructible_v<T>, "growth relocates elements by moving them");
    if (size_ != 0 || heap_capacity_ != 0) release();  // moved-from and empty lists are frequent
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return heap_capacity_ != 0 ? heap_capacity_ : N; }
  static constexpr size_type inline_capacity() noexcept { return N; }
  // Whether the elements live in a heap block (only once more than N were held).
  bool on_heap() const noexcept { return heap_capacity_ != 0; }

  T* data() noexcept {
    if constexpr (N == 0) return heap_;
    return heap_capacity_ != 0 ? heap_ : inline_data();
  }
  const T* data() const noexcept {
    if constexpr (N == 0) return heap_;
    return heap_capacity_ != 0 ? heap_ : inline_data();
  }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return data(); }
  const_iterator cend() const noexcept { return data() + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  T& operator[](size_type i) { return data()[i]; }
  const T& operator[](size_type i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void reserve(size_type wanted) {
    if (wanted > capacity()) relocate(wanted);
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < capacity()) {
      T* slot = data() + size_;
      ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
      ++size_;
      return *slot;
    }
    // Full: the new element is built in the new block before the old ones move, so an
    // argument that refers to an element of this vector is still intact when it is read.
    const size_type new_capacity = grown_capacity(size_ + 1);
    T* block = allocate(new_capacity);
    try {
      ::new (static_cast<void*>(block + size_)) T(std::forward<Args>(args)...);
    } catch (...) {
      deallocate(block, new_capacity);
      throw;
    }
    move_into(block);
    adopt(block, new_capacity);
    ++size_;
    return block[size_ - 1];
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  void pop_back() {
    --size_;
    std::destroy_at(data() + size_);
  }
  // Destroys the elements; a heap block is kept for reuse.
  void clear() noexcept {
    std::destroy_n(data(), size_);
    size_ = 0;
  }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(inline_.bytes)); }
  const T* inline_data() const noexcept { return std::launder(reinterpret_cast<const T*>(inline_.bytes)); }

  static T* allocate(size_type n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "heap blocks have the default alignment");
    return static_cast<T*>(detail::allocate_tree_block(n * sizeof(T)));
  }
  static void deallocate(T* block, size_type n) noexcept { detail::free_tree_block(block, n * sizeof(T)); }
  size_type grown_capacity(size_type needed) const {
    return std::max<size_type>({needed, 2 * capacity(), N == 0 ? 2 : 0});
  }

  // Appends copies of `count` elements; on an exception the vector keeps what was appended.
  void append_copies(const T* from, size_type count) {
    reserve(size_ + count);
    T* out = data();
    for (size_type i = 0; i < count; ++i) {
      ::new (static_cast<void*>(out + size_)) T(from[i]);
      ++size_;
    }
  }

  // For constructors: a copy that throws half-way frees what it built before passing the
  // exception on (no destructor runs for a constructor that did not finish).
  void construct_copies(const T* from, size_type count) {
    try {
      append_copies(from, count);
    } catch (...) {
      release();
      throw;
    }
  }

  // Moves the elements into `block` and destroys the originals.
  void move_into(T* block) noexcept {
    T* old = data();
    for (size_type i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(block + i)) T(std::move(old[i]));
      std::destroy_at(old + i);
    }
  }
  // Makes `block` (already holding the elements) the storage, freeing an old heap block.
  void adopt(T* block, size_type new_capacity) noexcept {
    if (heap_capacity_ != 0) deallocate(heap_, heap_capacity_);
    heap_ = block;
    heap_capacity_ = static_cast<uint32_t>(new_capacity);
  }
  void relocate(size_type new_capacity) {
    T* block = allocate(new_capacity);
    move_into(block);
    adopt(block, new_capacity);
  }

  // Destroys everything and returns to the empty inline state.
  void release() noexcept {
    clear();
    if (heap_capacity_ != 0) {
      deallocate(heap_, heap_capacity_);
      heap_ = nullptr;
      heap_capacity_ = 0;
    }
  }
  // Takes the elements of `other` (this vector is empty and inline); `other` ends empty.
  void take(InlineVector& other) noexcept {
    if (N == 0 || other.heap_capacity_ != 0) {
      heap_ = other.heap_;
      heap_capacity_ = other.heap_capacity_;
      size_ = other.size_;
      other.heap_ = nullptr;
      other.heap_capacity_ = 0;
      other.size_ = 0;
      return;
    }
    if constexpr (N > 0) {
      T* from = other.inline_data();
      T* to = inline_data();
      for (size_type i = 0; i < other.size_; ++i) ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
      size_ = other.size_;
      other.clear();
    }
  }

  uint32_t size_ = 0;
  uint32_t heap_capacity_ = 0;  // 0 while the elements are inline
  union {
    T* heap_ = nullptr;  // with N = 0 the elements are always here (null while there is no block)
    detail::InlineRoom<T, N> inline_;
  };
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A tree list without inline room: the size of two pointers, its block from the tree blocks.
template <class T>
using AstList = InlineVector<T, 0>;

}  // namespace sql_syntax
