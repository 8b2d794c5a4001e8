SELECT substring(x FOR 2), position('a' || b IN lower(x)), overlay(x PLACING 'ab' FROM 2 FOR 3) FROM t
