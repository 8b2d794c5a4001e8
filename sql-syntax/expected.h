/*
 * Holds either a T at variant index 0 or an E at index 1; ok() tests the index, and reading the
 * side not held throws std::bad_variant_access from std::get.
 */
#pragma once

#include <utility>
#include <variant>

namespace sql_syntax {

// Either a value or an error: errors are values across the library boundaries.
template <class T, class E>
class Expected {
 public:
  // Implicit so a function returning Expected can return a T directly; errors go through
  // failure().
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  static Expected failure(E error) { return Expected(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  // Tagging by index keeps the two sides apart even when T and E are one type.
  template <size_t I, class A>
  Expected(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
  std::variant<T, E> v_;
};

}  // namespace sql_syntax
