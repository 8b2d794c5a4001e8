// Test-only extension module: drives binding code that no function of the public module
// reaches (yet) through the same call boundary, so the Python tests can watch what a caller
// sees: a broken core invariant (also while a planner's borrow is held), the policy records
// `register_policy_specs` will read, and every form of core error the rewrite methods will raise.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-py/bindings/borrow.h"
#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"
#include "quorvel-py/bindings/errors.h"
#include "quorvel-py/bindings/planner_object.h"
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

// A core invariant failure in the middle of a planner call: the borrow is taken as a method
// takes it (exclusive when `exclusive` is true), the rewriter is touched, and the failure
// unwinds through the same guard to the call boundary. The planner must answer its next call.
PyObject* fail_invariant_under_borrow(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    PyObject* planner = nullptr;
    int exclusive = 0;
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "Ops", &planner, &exclusive, &text)) return nullptr;
    PyObject* module = PyImport_ImportModule("tessaline._quorvel");
    if (module == nullptr) return nullptr;
    PyObject* planner_type = PyObject_GetAttrString(module, "PyPlanner");
    Py_DECREF(module);
    if (planner_type == nullptr) return nullptr;
    const int is_planner = PyObject_IsInstance(planner, planner_type);
    Py_DECREF(planner_type);
    if (is_planner < 0) return nullptr;
    if (is_planner == 0) {
      PyErr_SetString(PyExc_TypeError, "a PyPlanner is required");
      return nullptr;
    }
    using quorvel_py::bindings::BorrowAccess;
    quorvel_py::bindings::BorrowGuard borrow(quorvel_py::bindings::borrow_flag(planner),
                                             exclusive != 0 ? BorrowAccess::exclusive : BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    if (quorvel_py::bindings::rewriter_of(planner).policy_store().active_count() == 0) {
      PyErr_SetString(PyExc_AssertionError, "the planner holds no policy");
      return nullptr;
    }
    quorvel::diagnostics::invariant_failed(std::string(text));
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

using quorvel::diagnostics::ErrorKind;
using quorvel::diagnostics::RewriteError;

// Raises the core error named by `name` as the binding layer maps it.
PyObject* raise_rewrite_error(PyObject*, PyObject* name_arg) {
  return call_boundary([&]() -> PyObject* {
    const auto name = str_argument(name_arg, "name");
    if (!name) return nullptr;
    // The parse error of a text that must not parse.
    auto parse_error = [](std::string_view sql) -> std::optional<RewriteError> {
      auto parsed = quorvel::sql::parse_query(sql);
      if (parsed.ok()) {
        PyErr_Format(PyExc_AssertionError, "%s parsed", std::string(sql).c_str());
        return std::nullopt;
      }
      return RewriteError::parse(std::move(parsed).error());
    };
    std::optional<RewriteError> error;
    if (*name == "sql_syntax") {
      error = parse_error("SELECT (");
      if (!error) return nullptr;
    } else if (*name == "two_statements") {
      error = parse_error("SELECT 1; SELECT 2");
      if (!error) return nullptr;
    } else if (*name == "unsupported_query_form") {
      error = RewriteError::parse(quorvel::sql::ParseError::unsupported("table function"));
    } else if (*name == "policy_parse") {
      error = RewriteError::policy_parse(quorvel::policy::PolicyParseError::missing_clause("ON FAIL"));
    } else if (*name == "catalog") {
      error = RewriteError::catalog_with_context(ErrorKind::UnknownTable, "Table 'x' not found", "x", std::nullopt,
                                                 "x.a > 1", "catalog_validation");
    } else if (*name == "unsupported_resolution") {
      error = RewriteError::unsupported_resolution(quorvel::policy::Resolution::udf("f"));
    } else {
      PyErr_SetString(PyExc_LookupError, "no such error");
      return nullptr;
    }
    quorvel_py::bindings::raise_rewrite_error(*error);
    return nullptr;
  });
}

// Raises an Unsupported core error of the kind at position `index` of the enumeration.
PyObject* raise_unsupported(PyObject*, PyObject* index_arg) {
  return call_boundary([&]() -> PyObject* {
    const long index = PyLong_AsLong(index_arg);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    if (index < 0 || index >= static_cast<long>(quorvel::diagnostics::kErrorKindCount)) {
      PyErr_SetString(PyExc_IndexError, "no such error kind");
      return nullptr;
    }
    quorvel_py::bindings::raise_rewrite_error(
        RewriteError::unsupported(static_cast<ErrorKind>(index), "kind " + std::to_string(index)));
    return nullptr;
  });
}

PyMethodDef g_methods[] = {
    {"fail_invariant", fail_invariant, METH_O, nullptr},
    {"fail_invariant_under_borrow", fail_invariant_under_borrow, METH_VARARGS, nullptr},
    {"read_policy_records", read_policy_records, METH_O, nullptr},
    {"raise_rewrite_error", raise_rewrite_error, METH_O, nullptr},
    {"raise_unsupported", raise_unsupported, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_binding_probe", nullptr, -1, g_methods,
                     nullptr,               nullptr,           nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__binding_probe() { return PyModule_Create(&g_def); }
