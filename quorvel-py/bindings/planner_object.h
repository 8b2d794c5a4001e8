#pragma once

// The memory layout of a PyPlanner instance: its borrow flag and the rewriter it owns. The
// planner's methods reach both through these accessors, and so does the test probe, which takes
// a planner's borrow the way a method does to watch what a failure under it leaves behind.

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "quorvel-core/rewriter/rewriter.h"

namespace quorvel_py::bindings {

// The rewriter lives inside the object: built in tp_new, destroyed in tp_dealloc. It is neither
// copyable nor movable, and the type defines no reduce method, so copy and pickle refuse a
// planner instead of handing out one without its policies.
struct PlannerObject {
  PyObject_HEAD
  std::atomic<intptr_t> borrow;
  alignas(quorvel::rewriter::QuorvelRewriter) std::byte storage[sizeof(quorvel::rewriter::QuorvelRewriter)];
};

inline PlannerObject* as_planner(PyObject* self) { return reinterpret_cast<PlannerObject*>(self); }

inline quorvel::rewriter::QuorvelRewriter& rewriter_of(PyObject* self) {
  return *std::launder(reinterpret_cast<quorvel::rewriter::QuorvelRewriter*>(as_planner(self)->storage));
}

inline std::atomic<intptr_t>& borrow_flag(PyObject* self) { return as_planner(self)->borrow; }

}  // namespace quorvel_py::bindings
