// Test-only extension module: drives binding code that no function of the public module
// reaches (yet) through the same call boundary, so the Python tests can watch what a caller
// sees: a broken core invariant, and the policy records `register_policy_specs` will read.

#include <Python.h>

#include <string>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"
#include "quorvel-py/bindings/policy_records.h"

namespace {

using quorvel_py::bindings::call_boundary;
using quorvel_py::bindings::str_argument;

PyObject* fail_invariant(PyObject*, PyObject* text_arg) {
  return call_boundary([&]() -> PyObject* {
    const auto text = str_argument(text_arg, "text");
    if (!text) return nullptr;
    quorvel::diagnostics::invariant_failed(std::string(*text));
  });
}

// The policies of a record list, each as its pretty JSON document.
PyObject* read_policy_records(PyObject*, PyObject* json_arg) {
  return call_boundary([&]() -> PyObject* {
    const auto json = str_argument(json_arg, "policies_json");
    if (!json) return nullptr;
    const auto policies = quorvel_py::bindings::read_policy_records(*json);
    if (!policies) return nullptr;
    std::vector<std::string> documents;
    for (const auto& policy : *policies) documents.push_back(policy.to_json());
    return quorvel_py::bindings::to_python_str_list(documents);
  });
}

PyMethodDef g_methods[] = {
    {"fail_invariant", fail_invariant, METH_O, nullptr},
    {"read_policy_records", read_policy_records, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_binding_probe", nullptr, -1, g_methods,
                     nullptr,               nullptr,           nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__binding_probe() { return PyModule_Create(&g_def); }
