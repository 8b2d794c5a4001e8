SELECT (s).x.y, (SELECT s FROM t).x, (l)[1].a::INT FROM t
