"""Exceptions of the tessaline package that the native module raises."""


class InvariantViolation(BaseException):
    """An internal invariant of the engine failed; the message names it.

    Derives from BaseException, not Exception: it signals a fault in the engine itself, which a
    broad ``except Exception`` around a rewrite must not mistake for an ordinary refusal. The
    call that raised it has ended; the module stays usable.
    """
