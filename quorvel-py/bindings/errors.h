#pragma once

// How failures reach Python: the module's QuorvelRewriteError and the failed-invariant
// exception of the Python package.

#include <Python.h>

#include <string_view>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/policy/policy_record.h"

namespace quorvel_py::bindings {

// The QuorvelRewriteError type (a ValueError), created on first use and kept for the life of
// the process. Returns a borrowed reference.
PyObject* rewrite_error_type();

// Start-up step: binds QuorvelRewriteError on the module. Returns false with an error set.
bool add_rewrite_error_type(PyObject* module);

// Raises QuorvelRewriteError with the error's text and its `kind` code ("parse",
// "unqualified_column", ...), so Python code can tell failures apart without reading messages.
// If the attribute cannot be set, that failure is raised instead.
void raise_rewrite_error(const quorvel::diagnostics::RewriteError& error);

// Raises `type` with `text` (UTF-8) as its single argument.
void raise_with_text(PyObject* type, std::string_view text) noexcept;

// Raises ValueError with the notation error's display text ("policy text is empty",
// "invalid resolution: ...", ...).
void raise_policy_parse_error(const quorvel::policy::PolicyParseError& error);

// Raises tessaline._errors.InvariantViolation (a BaseException, deliberately not an Exception,
// so a broad `except Exception` in user code does not swallow a broken engine) with `text`.
// The class is imported on the first raise; if that import fails, its error is raised instead.
void raise_invariant_violation(std::string_view text) noexcept;

}  // namespace quorvel_py::bindings
