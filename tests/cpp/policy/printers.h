#pragma once

#include <ostream>

#include "quorvel-core/policy/policy_record.h"

namespace quorvel::policy {

// Readable failure output for the value types under test.
inline void PrintTo(const PolicyParseError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const Resolution& r, std::ostream* os) { *os << r.debug(); }
inline void PrintTo(const PolicyIr& p, std::ostream* os) { *os << p.to_json(); }

}  // namespace quorvel::policy
