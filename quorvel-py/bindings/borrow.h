#pragma once

// The borrow flag of a planner: a Python callback that runs inside a planner call (a custom
// sequence's item access, a finalizer) and calls back into the same planner must not see it
// half-changed. 0 is free, n > 0 is n shared borrows, -1 is one exclusive borrow.

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace quorvel_py::bindings {

enum class BorrowAccess { shared, exclusive };

// Takes the borrow on construction and gives it back on destruction, so every exit of a call
// releases it, a C++ exception unwinding to the call boundary included. When the borrow is
// refused, `held()` is false and a RuntimeError is set: "Already borrowed" for an exclusive
// request while any borrow is held, "Already mutably borrowed" for a shared request while an
// exclusive one is held.
class BorrowGuard {
 public:
  BorrowGuard(std::atomic<intptr_t>& flag, BorrowAccess access) : flag_(flag), access_(access) {
    intptr_t current = flag_.load(std::memory_order_acquire);
    if (access_ == BorrowAccess::exclusive) {
      held_ = current == 0 && flag_.compare_exchange_strong(current, -1, std::memory_order_acq_rel);
      if (!held_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    while (current >= 0) {
      if (flag_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
        held_ = true;
        return;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~BorrowGuard() {
    if (!held_) return;
    if (access_ == BorrowAccess::exclusive) {
      flag_.store(0, std::memory_order_release);
    } else {
      flag_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

  bool held() const { return held_; }

 private:
  std::atomic<intptr_t>& flag_;
  BorrowAccess access_;
  bool held_ = false;
};

}  // namespace quorvel_py::bindings
