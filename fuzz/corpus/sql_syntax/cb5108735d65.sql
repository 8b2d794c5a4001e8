SELECT trim(BOTH 'x' FROM y), trim(LEADING FROM y), trim('x' FROM y), trim(FROM y), trim(TRAILING y) FROM t
