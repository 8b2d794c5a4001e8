// Test-only extension module: breaks a core invariant on request, through the same call
// boundary the module functions use, so the Python tests can watch what a caller sees.

#include <Python.h>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"

namespace {

PyObject* fail_invariant(PyObject*, PyObject* text_arg) {
  return quorvel_py::bindings::call_boundary([&]() -> PyObject* {
    auto text = quorvel_py::bindings::str_argument(text_arg, "text");
    if (!text) return nullptr;
    quorvel::diagnostics::invariant_failed(std::string(*text));
  });
}

PyMethodDef g_methods[] = {
    {"fail_invariant", fail_invariant, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_invariant_probe", nullptr, -1, g_methods,
                     nullptr,               nullptr,             nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__invariant_probe() { return PyModule_Create(&g_def); }
