/*
 * Converts Python argument objects to core values, and core strings back to Python objects. Each
 * argument converter either returns a value or leaves a Python error pending and yields
 * std::nullopt or false. argument_error prefixes a plain TypeError with the parameter name, so a
 * caller can return nullptr straight after. str_argument views point into the str object's own
 * UTF-8 buffer, while the list converter copies each item's text.
 */
#include "quorvel-py/bindings/conversions.h"

namespace quorvel_py::bindings {

namespace {

// Prefixes a pending TypeError with the parameter name; any other pending error is left as it
// is. Always returns std::nullopt so conversions can `return argument_error(...)`.
std::nullopt_t argument_error(const char* parameter) {
  // Only a plain TypeError is a conversion failure; a subclass of it, like any other error, is
  // the caller's own exception and passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  if (Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(error);
    return std::nullopt;
  }
#else
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, error, traceback);
    return std::nullopt;
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  // The old message becomes the reason: "'int' object cannot be converted to 'str'" for parameter
  // sql turns into "argument 'sql': 'int' object cannot be converted to 'str'". If str() of it
  // fails, that new error is left pending instead.
  PyObject* reason = PyObject_Str(error);
  Py_DECREF(error);
  if (reason == nullptr) return std::nullopt;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, reason);
  Py_DECREF(reason);
  return std::nullopt;
}

void set_not_str_error(PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", Py_TYPE(obj)->tp_name);
}

}  // namespace

std::optional<std::string_view> str_argument(PyObject* obj, const char* parameter) {
  if (!PyUnicode_Check(obj)) {
    set_not_str_error(obj);
    return argument_error(parameter);
  }
  Py_ssize_t size = 0;
  // Fails for a str holding lone surrogates; that UnicodeEncodeError is not a TypeError and passes
  // through unprefixed.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return argument_error(parameter);
  return std::string_view(data, static_cast<size_t>(size));
}

bool optional_str_argument(PyObject* obj, const char* parameter, std::optional<std::string_view>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  const auto text = str_argument(obj, parameter);
  if (!text) return false;
  out = *text;
  return true;
}

std::optional<bool> bool_argument(PyObject* obj, const char* parameter) {
  // A left-out flag is an engaged false, not nullopt, so callers cannot mistake it for a failure.
  if (obj == nullptr) return false;
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'bool'", Py_TYPE(obj)->tp_name);
    return argument_error(parameter);
  }
  return obj == Py_True;
}

std::optional<std::vector<std::string>> str_list_argument(PyObject* obj, const char* parameter) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted into a list of str");
    return argument_error(parameter);
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to a sequence of str",
                 Py_TYPE(obj)->tp_name);
    return argument_error(parameter);
  }
  const Py_ssize_t size = PySequence_Size(obj);
  // A failing __len__ leaves its own error, and argument_error prefixes it only if it is a plain
  // TypeError.
  if (size < 0) return argument_error(parameter);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return argument_error(parameter);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "item %zd: '%.200s' object cannot be converted to 'str'", i,
                   Py_TYPE(item)->tp_name);
      Py_DECREF(item);
      return argument_error(parameter);
    }
    Py_ssize_t length = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &length);
    // The text is copied before the item is released, because `data` points into the item's own
    // UTF-8 buffer.
    if (data != nullptr) texts.emplace_back(data, static_cast<size_t>(length));
    Py_DECREF(item);
    if (data == nullptr) return argument_error(parameter);
  }
  return texts;
}

PyObject* to_python_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_python_str_list(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_python_str(texts[i]);
    if (item == nullptr) {
      // PyList_SET_ITEM stole each stored item, so releasing the list frees them; slots not yet
      // filled are still NULL.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quorvel_py::bindings
