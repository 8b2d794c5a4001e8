#pragma once

// The module's plain functions: the policy notation's parser and list normalisers, without a
// planner. Each is a built-in function with a text signature and no docstring text.

#include <Python.h>

namespace quorvel_py::bindings {

// Start-up step: adds the functions to the module, in their fixed order. Returns false with an
// error set.
bool add_module_functions(PyObject* module);

}  // namespace quorvel_py::bindings
