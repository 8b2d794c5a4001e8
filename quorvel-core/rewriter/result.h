#pragma once

// The result types of the enforcement rewrites: a value or the RewriteError that ends the
// rewrite. Errors are values; nothing here throws.

#include <variant>

#include "quorvel-core/diagnostics/errors.h"
#include "sql-syntax/expected.h"

namespace quorvel::rewriter {

template <class T>
using Result = sql_syntax::Expected<T, diagnostics::RewriteError>;

// Success without a value, or the error.
using Status = Result<std::monostate>;

inline Status ok_status() { return Status(std::monostate{}); }

}  // namespace quorvel::rewriter
