#include "quorvel-py/bindings/functions.h"

#include <string>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"
#include "quorvel-py/bindings/errors.h"

namespace quorvel_py::bindings {

namespace {

using quorvel::policy::Resolution;

PyObject* resolution_to_python_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"value", nullptr};
    PyObject* value_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:resolution_to_python_py", keywords, &value_arg)) return nullptr;
    const auto value = str_argument(value_arg, "value");
    if (!value) return nullptr;
    // The JSON form first ("Remove", {"Udf": "f"}); anything that is not one is read as notation.
    auto resolution = Resolution::deserialize(*value);
    if (resolution.ok()) return to_python_str(resolution->as_label());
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
PyMethodDef g_functions[] = {
    {"resolution_to_python_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolution_to_python_py)),
     METH_VARARGS | METH_KEYWORDS, "resolution_to_python_py(value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_module_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions) == 0; }

}  // namespace quorvel_py::bindings
