#include "quorvel-py/bindings/errors.h"

namespace quorvel_py::bindings {

namespace {

// Process-wide, created once under the interpreter lock and never released.
PyObject* g_rewrite_error_type = nullptr;
PyObject* g_invariant_violation_type = nullptr;

}  // namespace

PyObject* rewrite_error_type() {
  if (g_rewrite_error_type == nullptr) {
    // The qualified name fixes __module__ as "_quorvel"; no docstring, no attributes of its
    // own: `kind` is set on each raised instance.
    g_rewrite_error_type = PyErr_NewException("_quorvel.QuorvelRewriteError", PyExc_ValueError, nullptr);
    if (g_rewrite_error_type == nullptr) {
      // Creating a plain subclass of ValueError cannot fail short of a broken interpreter.
      Py_FatalError("Failed to initialize new exception type.");
    }
  }
  return g_rewrite_error_type;
}

bool add_rewrite_error_type(PyObject* module) {
  PyObject* type = rewrite_error_type();
  Py_INCREF(type);
  if (PyModule_AddObject(module, "QuorvelRewriteError", type) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

void raise_invariant_violation(const char* text) noexcept {
  if (g_invariant_violation_type == nullptr) {
    PyObject* errors_module = PyImport_ImportModule("tessaline._errors");
    if (errors_module == nullptr) return;
    PyObject* type = PyObject_GetAttrString(errors_module, "InvariantViolation");
    Py_DECREF(errors_module);
    if (type == nullptr) return;
    g_invariant_violation_type = type;
  }
  PyErr_SetString(g_invariant_violation_type, text);
}

}  // namespace quorvel_py::bindings
