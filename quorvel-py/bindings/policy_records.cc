/*
 * Reads policy JSON in two stages, JSON to specs and then specs to policy IR. A spec read failure
 * raises ValueError with the reader's text. A conversion failure goes through
 * raise_policy_parse_error. Either failure returns nullopt with the exception set.
 */
#include "quorvel-py/bindings/policy_records.h"

#include <utility>

#include "quorvel-core/policy/policy_spec.h"
#include "quorvel-py/bindings/errors.h"

namespace quorvel_py::bindings {

std::optional<std::vector<quorvel::policy::PolicyIr>> read_policy_records(std::string_view json_text) {
  auto specs = quorvel::policy::read_policy_specs(json_text);
  if (!specs.ok()) {
    raise_with_text(PyExc_ValueError, specs.error().text());
    return std::nullopt;
  }
  auto policies = quorvel::policy::policy_specs_to_ir(std::move(specs).value());
  if (!policies.ok()) {
    raise_policy_parse_error(policies.error());
    return std::nullopt;
  }
  return std::move(policies).value();
}

}  // namespace quorvel_py::bindings
