#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::diagnostics {

// A failed internal invariant ("policy id exceeds u32", "rewrite stats lock", ...). It ends
// the current call, never the process: the core lets it pass, and the Python binding turns it
// into an exception derived from BaseException. Nothing else in the core throws.
class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& text) : std::logic_error(text) {}
};

// Throws InvariantViolation with `text` when `condition` is false.
inline void check_invariant(bool condition, const char* text) {
  if (!condition) throw InvariantViolation(text);
}

[[noreturn]] inline void invariant_failed(const std::string& text) { throw InvariantViolation(text); }

}  // namespace quorvel::diagnostics
