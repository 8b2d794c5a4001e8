#pragma once

// PyPlanner: the Python object that owns one rewriter and is the only way from Python to
// registration, catalog sync, aggregate declaration, deletion, rewriting, explanation and the
// last rewrite's results.

#include <Python.h>

namespace quorvel_py::bindings {

// Start-up step: binds PyPlanner on the module (creating the type on first use). Returns false
// with an error set.
bool add_planner_type(PyObject* module);

}  // namespace quorvel_py::bindings
