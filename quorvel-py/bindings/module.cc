// Init entry of the extension module `_quorvel` (held by the package as tessaline._quorvel).

#include <Python.h>

#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/errors.h"
#include "quorvel-py/bindings/functions.h"
#include "quorvel-py/bindings/planner.h"
#include "quorvel-py/bindings/stats_classes.h"

namespace quorvel_py::bindings {

namespace {

using InitStep = bool (*)(PyObject* module);

// What the module holds, in the order it is added; the first failing step fails the import.
// Classes are bound ahead of the exception type, one step each.
constexpr InitStep kInitSteps[] = {
    add_planner_type,
    add_rewrite_stats_timings_type,
    add_rewrite_stats_type,
    add_statement_rewrite_summary_type,
    add_rewrite_error_type,
    add_module_functions,
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "",       // __doc__ is the empty string
    0,        // no per-module state
    nullptr,  // functions are added by the init steps, in order
    nullptr, nullptr, nullptr, nullptr,
};

// The module object of the first successful initialisation: importing again (for example after
// removing it from sys.modules) hands back the same module, classes and exception type.
PyObject* g_module = nullptr;

PyObject* create_module() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    // The process-wide type objects belong to the main interpreter.
    PyErr_SetString(PyExc_ImportError,
                    "tessaline._quorvel can only be imported in the main interpreter of a process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  for (InitStep step : kInitSteps) {
    if (!step(module)) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}

}  // namespace

}  // namespace quorvel_py::bindings

PyMODINIT_FUNC PyInit__quorvel() {
  return quorvel_py::bindings::call_boundary([] { return quorvel_py::bindings::create_module(); });
}
