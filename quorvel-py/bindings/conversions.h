#pragma once

// Python arguments to core values and core values back to Python objects. A failed argument
// conversion raises TypeError "argument '<parameter>': <reason>"; errors of other types raised
// while converting (a custom sequence's own exception, a str that is not valid UTF-8) pass
// through unchanged.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_py::bindings {

// Binds a call's positional and keyword arguments to the parameters named by `keywords`
// (nullptr-terminated), with the interpreter's own TypeErrors for a wrong count, an unexpected
// keyword, a parameter given twice or a missing required one. `format` is "O" per parameter,
// with "|" before the first optional one, then ":" and the function name. An optional parameter
// that is left out keeps the nullptr its output started with, so a flag can tell "left out"
// from an explicit None.
template <class... Out>
bool bind_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                    Out**... out) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out...) != 0;
}

// The UTF-8 text of a str (or str subclass). The view stays valid while `obj` is alive.
std::optional<std::string_view> str_argument(PyObject* obj, const char* parameter);

// An optional text: left out (nullptr) or None gives an absent value. False with the error set
// when `obj` is neither None nor a str.
bool optional_str_argument(PyObject* obj, const char* parameter, std::optional<std::string_view>& out);

// A flag: a real bool only (no int, no None); left out (nullptr) is false.
std::optional<bool> bool_argument(PyObject* obj, const char* parameter);

// The texts of a sequence of str (list, tuple, any sequence), in order. A plain str is refused
// although it is a sequence: its characters are never meant as a list of names.
std::optional<std::vector<std::string>> str_list_argument(PyObject* obj, const char* parameter);

// New references: a Python str of UTF-8 text, a list of str, a dict of str to str built in the
// map's iteration order. Return nullptr with an error set on failure.
PyObject* to_python_str(std::string_view text);
PyObject* to_python_str_list(const std::vector<std::string>& texts);

template <class Map>
PyObject* to_python_str_dict(const Map& map) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, value] : map) {
    PyObject* k = to_python_str(key);
    PyObject* v = k == nullptr ? nullptr : to_python_str(value);
    const bool stored = v != nullptr && PyDict_SetItem(dict, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!stored) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

}  // namespace quorvel_py::bindings
