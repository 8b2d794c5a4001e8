SELECT (s).x.y, (SELECT s FROM t).FROM t
