#pragma once

// The policy records handed to `register_policy_specs` as JSON, turned into policies with the
// failures Python sees.

#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

#include "quorvel-core/policy/policy_record.h"

namespace quorvel_py::bindings {

// Reads a JSON array of policy records and converts each into a policy, in order. Unreadable
// JSON raises ValueError with the reader's "... at line {} column {}" text; an `on_fail` that
// is no resolution raises ValueError with the notation error's text. Either way no policy is
// returned, so the caller registers all records or none.
std::optional<std::vector<quorvel::policy::PolicyIr>> read_policy_records(std::string_view json_text);

}  // namespace quorvel_py::bindings
