#pragma once

#include <memory>
#include <utility>

namespace sql_syntax {

// Owning, deep-copying pointer: the recursive link of the value-semantic syntax tree.
// Copy is a deep copy, move is a pointer move. A Box may be empty: fields documented as
// optional use the empty Box for "absent" (test with `if (box)`); required fields are
// never empty except after being moved from.
template <class T>
class Box {
 public:
  Box() = default;  // empty; only for containers and two-phase construction
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(T value) {
    ptr_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  bool empty() const { return ptr_ == nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Detaches the owned node (used by iterative teardown of long chains).
  std::unique_ptr<T> release_owned() { return std::move(ptr_); }
  void reset_owned(std::unique_ptr<T> p) { ptr_ = std::move(p); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace sql_syntax
