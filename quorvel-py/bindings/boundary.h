#pragma once

// Every entry from Python into C++ passes through `call_boundary`, so no C++ exception ever
// unwinds through the interpreter's C frames.

#include <Python.h>

namespace quorvel_py::bindings {

// Turns the C++ exception being handled into the matching Python exception (a failed core
// invariant, a Python error carried by pybind11, memory exhaustion, anything else).
void raise_current_cpp_exception() noexcept;

// Runs `body` (returning a new reference, or nullptr with a Python error set) and converts any
// C++ exception that escapes it into a Python error.
template <class Body>
PyObject* call_boundary(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_current_cpp_exception();
    return nullptr;
  }
}

}  // namespace quorvel_py::bindings
