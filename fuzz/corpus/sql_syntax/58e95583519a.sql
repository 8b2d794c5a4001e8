SELECT |/ 25, ||/ 27, @ -5 + 1, a OPERATOR(pg_catalog.+) b * 2, OPERATOR(s.~~) a FROM t
