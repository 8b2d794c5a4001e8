SELECT a IS b, a IS NOT b + 1 FROM t
