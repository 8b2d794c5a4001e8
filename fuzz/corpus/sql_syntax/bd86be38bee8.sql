SELECT cntrycode, count(*) FROM (SELECT substring(c_phone FROM 1 FOR 2) AS cntrycode FROM customer WHERE substring(c_phone FROM 1 FOR 2) IN ('13', '31')) AS s GROUP BY cntrycode
