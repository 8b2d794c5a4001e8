"""tessaline: rewrites SQL so the database itself enforces data-flow policies.

The engine is the native module ``tessaline._quorvel``.
"""

from tessaline._errors import InvariantViolation

__all__ = ["InvariantViolation"]
