/*
 * Provides the module's Python entry points for policy text: parsing to JSON, checking a
 * constraint expression, normalising source and dimension lists, and labelling a resolution. Every
 * function runs inside call_boundary, binds its arguments by keyword, converts them with the
 * argument converters and calls the core. A failed core result maps to a Python exception:
 * notation errors become ValueError, and a failed constraint check becomes QuorvelRewriteError.
 * Each returns a new reference, None, or nullptr with the error set; g_functions lists them and
 * add_module_functions registers that table.
 */
#include "quorvel-py/bindings/functions.h"

#include <string>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/policy/validation.h"
#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"
#include "quorvel-py/bindings/errors.h"

namespace quorvel_py::bindings {

namespace {

using quorvel::policy::Resolution;
using quorvel::policy::TextMap;

// The overload is chosen by the normaliser's result type: a list of names becomes a Python list,
// and a TextMap becomes a dict in the map's iteration order.
PyObject* to_python(const std::vector<std::string>& names) { return to_python_str_list(names); }
PyObject* to_python(const TextMap& map) { return to_python_str_dict(map); }

// The list normalisers share one shape: a sequence of str in, the normaliser's list or map
// out, a notation error as ValueError.
template <class Normaliser>
PyObject* call_list_normaliser(PyObject* args, PyObject* kwargs, const char* format,
                               const char* const* keywords, Normaliser normalise) {
  return call_boundary([&]() -> PyObject* {
    PyObject* entries_arg = nullptr;
    if (!bind_arguments(args, kwargs, format, keywords, &entries_arg)) return nullptr;
    // The sole parameter's keyword, keywords[0], also names it in conversion errors, so the
    // message matches what the caller typed.
    const auto entries = str_list_argument(entries_arg, keywords[0]);
    if (!entries) return nullptr;
    // The normaliser gets copied texts that no longer depend on the Python sequence; a result that
    // is not ok carries a notation error.
    const auto result = normalise(*entries);
    if (!result.ok()) {
      raise_policy_parse_error(result.error());
      return nullptr;
    }
    return to_python(*result);
  });
}

PyObject* parse_policy_to_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyObject* {
    // Static so the nullptr-terminated list outlives every call; bind_arguments reads it to match
    // parameters by name and position.
    static const char* const keywords[] = {"policy_text", nullptr};
    PyObject* text_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:parse_policy_to_json", keywords, &text_arg)) return nullptr;
    const auto text = str_argument(text_arg, "policy_text");
    if (!text) return nullptr;
    const auto policy = quorvel::policy::parse_policy_text(*text);
    if (!policy.ok()) {
      raise_policy_parse_error(policy.error());
      return nullptr;
    }
    return to_python_str(policy->to_json());
  });
}

PyObject* validate_constraint_expression_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"sql", "label", nullptr};
    PyObject* sql_arg = nullptr;
    PyObject* label_arg = nullptr;
    if (!bind_arguments(args, kwargs, "OO:validate_constraint_expression_py", keywords, &sql_arg, &label_arg)) {
      return nullptr;
    }
    const auto sql = str_argument(sql_arg, "sql");
    if (!sql) return nullptr;
    // The label must be a str like any text argument; the check itself does not use it.
    if (!str_argument(label_arg, "label")) return nullptr;
    // The expression is checked in the DuckDB dialect. A returned error becomes
    // QuorvelRewriteError with its kind code; no error means the call returns None.
    if (const auto error = quorvel::policy::validate_constraint_expression(*sql, quorvel::sql::DialectContext::duckdb())) {
      raise_rewrite_error(*error);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// Shared by the normalisers that take the same parameter, so sources and dimensions each keep one
// keyword.
constexpr const char* kSourcesKeywords[] = {"sources", nullptr};
constexpr const char* kDimensionsKeywords[] = {"dimensions", nullptr};

PyObject* normalize_policy_sources_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_list_normaliser(args, kwargs, "O:normalize_policy_sources_py", kSourcesKeywords,
                              quorvel::policy::normalize_policy_sources);
}

PyObject* normalize_policy_source_aliases_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_list_normaliser(args, kwargs, "O:normalize_policy_source_aliases_py", kSourcesKeywords,
                              quorvel::policy::normalize_policy_source_aliases);
}

PyObject* resolution_to_python_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"value", nullptr};
    PyObject* value_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:resolution_to_python_py", keywords, &value_arg)) return nullptr;
    const auto value = str_argument(value_arg, "value");
    if (!value) return nullptr;
    // The JSON form first ("Remove", {"Udf": "f"}); anything that is not one is read as notation.
    auto resolution = quorvel::policy::resolution_from_json(*value);
    if (resolution.ok()) return to_python_str(resolution->as_label());
    // Only the notation parse's failure reaches Python, as ValueError; a failed JSON reading is
    // dropped. Both paths return the resolution's label.
    auto parsed = Resolution::parse(*value);
    if (!parsed.ok()) {
      raise_policy_parse_error(parsed.error());
      return nullptr;
    }
    return to_python_str(parsed->as_label());
  });
}

// Each docstring is only the text signature marker, so __text_signature__ is the parameter
// list and __doc__ is None.
PyObject* normalize_policy_dimensions_py(PyObject*, PyObject* args, PyObject* kwargs) {
  // The dimension normalisers differ only in the core function they call and the name in the
  // format string, which shows up in the interpreter's argument errors.
  return call_list_normaliser(args, kwargs, "O:normalize_policy_dimensions_py", kDimensionsKeywords,
                              quorvel::policy::normalize_policy_dimensions);
}

PyObject* normalize_policy_dimension_aliases_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_list_normaliser(args, kwargs, "O:normalize_policy_dimension_aliases_py", kDimensionsKeywords,
                              quorvel::policy::normalize_policy_dimension_aliases);
}

PyObject* normalize_policy_dimension_queries_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_list_normaliser(args, kwargs, "O:normalize_policy_dimension_queries_py", kDimensionsKeywords,
                              quorvel::policy::normalize_policy_dimension_queries);
}

// Casting through void(*)() lets a three-argument keyword function sit in the PyCFunction slot
// without a direct function-pointer cast. METH_KEYWORDS in its entry makes the interpreter call it
// with args and kwargs.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The all-null entry ends the table, which PyModule_AddFunctions needs to find the end. A new
// function needs its entry here with METH_VARARGS | METH_KEYWORDS and with_keywords.
PyMethodDef g_functions[] = {
    {"parse_policy_to_json", with_keywords<parse_policy_to_json>(), METH_VARARGS | METH_KEYWORDS,
     "parse_policy_to_json(policy_text)\n--\n\n"},
    {"validate_constraint_expression_py", with_keywords<validate_constraint_expression_py>(),
     METH_VARARGS | METH_KEYWORDS, "validate_constraint_expression_py(sql, label)\n--\n\n"},
    {"normalize_policy_sources_py", with_keywords<normalize_policy_sources_py>(), METH_VARARGS | METH_KEYWORDS,
     "normalize_policy_sources_py(sources)\n--\n\n"},
    {"normalize_policy_source_aliases_py", with_keywords<normalize_policy_source_aliases_py>(),
     METH_VARARGS | METH_KEYWORDS, "normalize_policy_source_aliases_py(sources)\n--\n\n"},
    {"normalize_policy_dimensions_py", with_keywords<normalize_policy_dimensions_py>(), METH_VARARGS | METH_KEYWORDS,
     "normalize_policy_dimensions_py(dimensions)\n--\n\n"},
    {"normalize_policy_dimension_aliases_py", with_keywords<normalize_policy_dimension_aliases_py>(),
     METH_VARARGS | METH_KEYWORDS, "normalize_policy_dimension_aliases_py(dimensions)\n--\n\n"},
    {"normalize_policy_dimension_queries_py", with_keywords<normalize_policy_dimension_queries_py>(),
     METH_VARARGS | METH_KEYWORDS, "normalize_policy_dimension_queries_py(dimensions)\n--\n\n"},
    {"resolution_to_python_py", with_keywords<resolution_to_python_py>(), METH_VARARGS | METH_KEYWORDS,
     "resolution_to_python_py(value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns false with the Python error pending if any entry cannot be added.
bool add_module_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions) == 0; }

}  // namespace quorvel_py::bindings
