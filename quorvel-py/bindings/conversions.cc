#include "quorvel-py/bindings/conversions.h"

namespace quorvel_py::bindings {

namespace {

// Prefixes a pending TypeError with the parameter name; any other pending error is left as it
// is. Always returns std::nullopt so conversions can `return argument_error(...)`.
std::nullopt_t argument_error(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return std::nullopt;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* reason = value == nullptr ? nullptr : PyObject_Str(value);
  if (reason == nullptr) {
    // The original error's text cannot be had; report the original error itself.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return std::nullopt;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, reason);
  Py_DECREF(reason);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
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
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return argument_error(parameter);
  return std::string_view(data, static_cast<size_t>(size));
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
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quorvel_py::bindings
