#pragma once

// The read-only value objects that carry the last rewrite's counters, timings and statement
// summary to Python. They hold copies, so a later rewrite never changes one already handed out.

#include <Python.h>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-py/bindings/planner_options.h"

namespace quorvel_py::bindings {

// Start-up steps: each binds its class on the module (creating the type on first use).
// Return false with an error set.
bool add_rewrite_stats_timings_type(PyObject* module);
bool add_rewrite_stats_type(PyObject* module);
bool add_statement_rewrite_summary_type(PyObject* module);

// New references, or nullptr with an error set.
PyObject* new_rewrite_stats(const quorvel::diagnostics::RewriteStats& stats);
PyObject* new_statement_rewrite_summary(SummaryValues values);

}  // namespace quorvel_py::bindings
