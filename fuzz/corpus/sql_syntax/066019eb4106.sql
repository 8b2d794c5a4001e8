SELECT [x * 2 FOR x IN l IF x > 0], [x + i FOR x, i IN [1, 2]] FROM t
