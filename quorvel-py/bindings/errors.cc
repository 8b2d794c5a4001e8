#include "quorvel-py/bindings/errors.h"

#include <string>
#include <string_view>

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

void raise_with_text(PyObject* type, std::string_view text) noexcept {
  // Messages quote user input, which may hold NUL characters: build the str from the bytes.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void raise_rewrite_error(const quorvel::diagnostics::RewriteError& error) {
  PyObject* type = rewrite_error_type();
  const std::string text = error.to_string();
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;
  PyObject* instance = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (instance == nullptr) return;
  const std::string_view code = error.kind_code();
  PyObject* kind = PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()));
  const bool kind_set = kind != nullptr && PyObject_SetAttrString(instance, "kind", kind) == 0;
  Py_XDECREF(kind);
  if (kind_set) PyErr_SetObject(type, instance);
  Py_DECREF(instance);
}

void raise_policy_parse_error(const quorvel::policy::PolicyParseError& error) {
  raise_with_text(PyExc_ValueError, error.to_string());
}

void raise_invariant_violation(std::string_view text) noexcept {
  if (g_invariant_violation_type == nullptr) {
    PyObject* errors_module = PyImport_ImportModule("tessaline._errors");
    if (errors_module == nullptr) return;
    PyObject* type = PyObject_GetAttrString(errors_module, "InvariantViolation");
    Py_DECREF(errors_module);
    if (type == nullptr) return;
    g_invariant_violation_type = type;
  }
  raise_with_text(g_invariant_violation_type, text);
}

}  // namespace quorvel_py::bindings
