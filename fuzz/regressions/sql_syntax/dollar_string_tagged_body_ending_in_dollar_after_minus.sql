SELECT DISTXT, E'x\'y', -$ab$



















$ RST \'y', $$ab$





