#!/usr/bin/env bash
# Round-trips a few statements of different dialects through the SQL syntax layer.
set -euo pipefail
tool=${1:-build/bin/sql-roundtrip}
run() {
  local dialect=$1 sql=$2
  printf '%-10s in : %s\n' "$dialect" "$sql"
  printf '%-10s out: ' "$dialect"
  printf '%s' "$sql" | "$tool" --dialect "$dialect" || true
  echo
}
run duckdb "select region, count(distinct user_id) from orders o join users u on o.uid = u.id group by all qualify row_number() over (partition by region order by 2 desc) = 1"
run postgres "SELECT a FROM t ORDER BY a USING <"
run sqlite 'select "Order Items".id from "Order Items" where price between 1 and 10 limit 5 offset 2'
run clickhouse "SELECT sumIf(amount, status = 'ok'), quantile(0.9)(latency) FROM events GROUP BY user_id"
run duckdb "SELECT 1 +"
