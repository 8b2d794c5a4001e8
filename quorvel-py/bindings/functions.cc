#include "quorvel-py/bindings/functions.h"

#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"
#include "quorvel-py/bindings/errors.h"

namespace quorvel_py::bindings {

namespace {

PyMethodDef g_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_module_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions) == 0; }

}  // namespace quorvel_py::bindings
