#include "quorvel-py/bindings/boundary.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-py/bindings/errors.h"

namespace py = pybind11;

namespace quorvel_py::bindings {

void raise_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const quorvel::diagnostics::InvariantViolation& e) {
    raise_invariant_violation(e.what());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // The core reports failures as values and invariants as InvariantViolation; anything else
    // reaching here is a fault of the binding itself.
    PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
}

}  // namespace quorvel_py::bindings
