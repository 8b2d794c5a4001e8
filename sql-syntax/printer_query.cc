// Printing of queries, table sources, joins and statements.

#include "sql-syntax/printer.h"
#include "sql-syntax/printer_internal.h"

namespace sql_syntax {
namespace printer_detail {

using namespace std::string_view_literals;

// Prints names separated by ", ". An empty vector prints nothing, so callers write the surrounding
// parentheses themselves.
void Writer::ident_list(const std::vector<AstIdent>& ids) {
  bool first = true;
  for (const auto& id : ids) {
    if (!first) put(", ");
    first = false;
    ident(id);
  }
}

// Prints "WITH " or "WITH RECURSIVE " and then each CTE as name, optional column list, AS and the
// parenthesised query. For example, one CTE t with columns a and b gives "WITH t(a, b) AS (...) ".
void Writer::with_clause(const AstWith& w) {
  put(w.recursive ? "WITH RECURSIVE "sv : "WITH "sv);
  bool first = true;
  for (const auto& cte : w.ctes) {
    if (!first) put(", ");
    first = false;
    ident(cte.alias.name);
    if (!cte.alias.columns.empty()) {
      put('(');
      ident_list(cte.alias.columns);
      put(')');
    }
    put(" AS ");
    // The optional has three states: absent prints nothing, true prints MATERIALIZED and false
    // prints NOT MATERIALIZED.
    if (cte.materialized) put(*cte.materialized ? "MATERIALIZED "sv : "NOT MATERIALIZED "sv);
    put('(');
    // A CTE whose query pointer is empty still prints its parentheses, giving "()".
    if (cte.query) query(*cte.query);
    put(')');
  }
  // The trailing space lets the caller write SELECT, INSERT, UPDATE or DELETE straight after the
  // WITH clause.
  put(' ');
}

// Clauses print in a fixed order: WITH, body, ORDER BY, LIMIT, OFFSET, FETCH, then locking. Every
// clause after the body begins with its own space, so the body's text starts the query with no
// leading blank.
void Writer::query(const AstQuery& q) {
  if (q.with) with_clause(*q.with);
  if (q.body) body(*q.body);
  // An explicit ORDER BY list wins: order_by_all is printed only when the list is empty.
  if (!q.order_by.empty()) {
    put(" ORDER BY ");
    order_by_list(q.order_by);
  } else if (q.order_by_all) {
    put(" ORDER BY ALL");
    // Both asc and nulls_first are optional, so an absent value prints no word. For example,
    // asc=false with nulls_first unset gives " ORDER BY ALL DESC".
    if (q.order_by_all->asc) put(*q.order_by_all->asc ? " ASC"sv : " DESC"sv);
    if (q.order_by_all->nulls_first) put(*q.order_by_all->nulls_first ? " NULLS FIRST"sv : " NULLS LAST"sv);
  }
  // A LIMIT expression wins over limit_all. The percent form either attaches '%' directly ("LIMIT
  // 10%") or adds a word ("LIMIT 10 PERCENT").
  if (q.limit) {
    put(" LIMIT ");
    expr(*q.limit);
    if (q.limit_percent == AstLimitPercent::Sign) put('%');
    if (q.limit_percent == AstLimitPercent::Word) put(" PERCENT");
  } else if (q.limit_all) {
    put(" LIMIT ALL");
  }
  if (q.offset) {
    put(" OFFSET ");
    if (q.offset->value) expr(*q.offset->value);
    if (q.offset->rows == AstRowsWord::Row) put(" ROW");
    if (q.offset->rows == AstRowsWord::Rows) put(" ROWS");
  }
  if (q.fetch) {
    const AstFetch& f = *q.fetch;
    // Each flag picks one word. For example, quantity 5 with percent=false, rows_plural=true and
    // with_ties=false gives " FETCH FIRST 5 ROWS ONLY". Without a quantity the same flags give "
    // FETCH FIRST ROWS ONLY".
    put(f.next_word ? " FETCH NEXT "sv : " FETCH FIRST "sv);
    if (f.quantity) {
      expr(*f.quantity);
      put(f.percent ? " PERCENT "sv : " "sv);
    }
    put(f.rows_plural ? "ROWS"sv : "ROW"sv);
    put(f.with_ties ? " WITH TIES"sv : " ONLY"sv);
  }
  // Several locking clauses are printed one after another in tree order, each with its own leading
  // space.
  for (const AstLockingClause& lock : q.locking) locking_clause(lock);
}

// Prints the lock strength, then an optional OF list of qualified names, then at most one wait
// policy.
void Writer::locking_clause(const AstLockingClause& lock) {
  switch (lock.strength) {
    case AstLockStrength::Update: put(" FOR UPDATE"); break;
    case AstLockStrength::NoKeyUpdate: put(" FOR NO KEY UPDATE"); break;
    case AstLockStrength::Share: put(" FOR SHARE"); break;
    case AstLockStrength::KeyShare: put(" FOR KEY SHARE"); break;
  }
  if (!lock.of.empty()) {
    put(" OF ");
    bool first = true;
    for (const auto& name : lock.of) {
      if (!first) put(", ");
      first = false;
      qualified_name(name);
    }
  }
  if (lock.wait == AstLockWait::NoWait) put(" NOWAIT");
  if (lock.wait == AstLockWait::SkipLocked) put(" SKIP LOCKED");
}

// Wraps a set-operation side in parentheses only when the caller decides its precedence requires
// it.
void Writer::set_operand(const AstQueryBody& b, bool parenthesise) {
  if (parenthesise) {
    put('(');
    body(b);
    put(')');
  } else {
    body(b);
  }
}

void Writer::body(const AstQueryBody& b) {
  switch (b.kind()) {
    case AstQueryBodyKind::Select:
      select_block(std::get<AstSelectBlock>(b.node));
      return;
    case AstQueryBodyKind::Parenthesized:
      put('(');
      query(std::get<AstQuery>(b.node));
      put(')');
      return;
    case AstQueryBodyKind::SetOperation: {
      const auto& s = std::get<AstSetOperation>(b.node);
      // The left operand is parenthesised only when its operator binds strictly weaker than this
      // one. The right operand is parenthesised also when it binds equally, since an equal
      // operator on the right would otherwise re-read left-associatively. For example, the tree A
      // UNION (B UNION C) keeps its parentheses, while (A UNION B) UNION C prints without them.
      const int p = set_operator_precedence(s.op);
      // Set operations read left-associatively with INTERSECT binding tighter; a built tree
      // that says otherwise gets parentheses.
      if (s.left) {
        const auto* l = s.left->as<AstSetOperation>();
        set_operand(*s.left, l != nullptr && set_operator_precedence(l->op) < p);
      }
      switch (s.op) {
        case AstSetOperator::Union: put(" UNION"); break;
        case AstSetOperator::Intersect: put(" INTERSECT"); break;
        case AstSetOperator::Except: put(" EXCEPT"); break;
      }
      switch (s.quantifier) {
        case AstSetQuantifier::None: break;
        case AstSetQuantifier::All: put(" ALL"); break;
        case AstSetQuantifier::Distinct: put(" DISTINCT"); break;
        case AstSetQuantifier::ByName: put(" BY NAME"); break;
        case AstSetQuantifier::AllByName: put(" ALL BY NAME"); break;
      }
      // Separates the operator words from the right operand, which has no leading space of its
      // own.
      put(' ');
      if (s.right) {
        const auto* r = s.right->as<AstSetOperation>();
        set_operand(*s.right, r != nullptr && set_operator_precedence(r->op) <= p);
      }
      return;
    }
    // Each row is parenthesised and rows are joined by ", ". For example, two rows (1, 2) and (3,
    // 4) give "VALUES (1, 2), (3, 4)".
    case AstQueryBodyKind::Values: {
      put("VALUES ");
      bool first = true;
      for (const auto& row : std::get<AstValues>(b.node).rows) {
        if (!first) put(", ");
        first = false;
        put('(');
        expr_list(row);
        put(')');
      }
      return;
    }
    // TABLE takes only a qualified name, with no alias or further clauses.
    case AstQueryBodyKind::Table:
      put("TABLE ");
      qualified_name(std::get<AstTableRef>(b.node).name);
      return;
  }
}

// EXCLUDE prints before REPLACE, and each prints only when its list is non-empty. For example: "*
// EXCLUDE (a) REPLACE (x + 1 AS x)".
void Writer::wildcard_options(const AstWildcardOptions& o) {
  if (!o.exclude.empty()) {
    put(" EXCLUDE (");
    ident_list(o.exclude);
    put(')');
  }
  if (!o.replace.empty()) {
    put(" REPLACE (");
    bool first = true;
    for (const auto& r : o.replace) {
      if (!first) put(", ");
      first = false;
      // A replacement without an expression still prints " AS name".
      if (r.expr) expr(*r.expr);
      put(" AS ");
      ident(r.name);
    }
    put(')');
  }
}

// This out-of-line wrapper gives the public print() entry a member to point at, while select_items
// uses the inlined body directly.
void Writer::select_item(const AstSelectListItem& item) { select_item_body(item); }

// Inlined into the list loop, which keeps its registers for all the items.
[[gnu::always_inline]] inline void Writer::select_item_body(const AstSelectListItem& item) {
  switch (item.kind) {
    case AstSelectItemKind::UnnamedExpr:
      expr(item.expr);
      return;
    case AstSelectItemKind::ExprWithAlias:
      expr(item.expr);
      put(" AS ");
      ident(item.alias);
      return;
    case AstSelectItemKind::Wildcard:
      put('*');
      wildcard_options(item.options());
      return;
    // The qualifier is printed as a qualified name, so each part goes through the name quoting
    // rules before ".*".
    case AstSelectItemKind::QualifiedWildcard:
      qualified_name(item.qualifier());
      put(".*");
      wildcard_options(item.options());
      return;
  }
}

void Writer::select_items(const std::vector<AstSelectListItem>& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) put(", ");
    first = false;
    select_item_body(item);
  }
}

void Writer::from_entries(const std::vector<AstFromEntry>& entries) {
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) put(", ");
    first = false;
    from_entry(entry);
  }
}

// With the Select form, SELECT comes first and FROM follows only when the list is non-empty.
// FromFirst prints the FROM list first and then SELECT with the projection. Any other form prints
// only the FROM list, with no SELECT at all. WHERE and the later clauses follow in every form.
void Writer::select_block(const AstSelectBlock& s) {
  if (s.form != AstSelectForm::Select) {
    put("FROM ");
    from_entries(s.from);
    if (s.form == AstSelectForm::FromFirst) {
      put(" SELECT");
      projection(s);
    }
  } else {
    put("SELECT");
    projection(s);
    if (!s.from.empty()) {
      put(" FROM ");
      from_entries(s.from);
    }
  }
  select_clauses(s);
}

// DISTINCT variants and the item list each carry a leading space. An empty projection therefore
// leaves a bare "SELECT", as in "FROM t SELECT".
void Writer::projection(const AstSelectBlock& s) {
  switch (s.distinct.kind) {
    case AstDistinctKind::None:
      break;
    case AstDistinctKind::Distinct:
      put(" DISTINCT");
      break;
    case AstDistinctKind::DistinctOn:
      put(" DISTINCT ON (");
      expr_list(s.distinct.on);
      put(')');
      break;
    case AstDistinctKind::All:
      put(" ALL");
      break;
  }
  if (!s.projection.empty()) {
    put(' ');
    select_items(s.projection);
  }
}

// Clauses print in the fixed order WHERE, GROUP BY, HAVING, WINDOW, QUALIFY, USING SAMPLE, each
// only when present.
void Writer::select_clauses(const AstSelectBlock& s) {
  if (s.selection) {
    put(" WHERE ");
    expr(*s.selection);
  }
  // GROUP BY ALL takes precedence over any expressions stored alongside it.
  const bool group_all = s.group_by.kind == AstGroupByKind::All;
  if (group_all || !s.group_by.exprs.empty()) {
    put(" GROUP BY ");
    if (group_all) {
      put("ALL");
    } else {
      expr_list(s.group_by.exprs);
    }
    // Modifiers print only inside a printed GROUP BY. Any modifier other than Rollup or Cube
    // prints " WITH TOTALS".
    for (auto m : s.group_by.modifiers) {
      put(m == AstGroupByModifier::Rollup ? " WITH ROLLUP"sv : m == AstGroupByModifier::Cube ? " WITH CUBE"sv : " WITH TOTALS"sv);
    }
  }
  if (s.having) {
    put(" HAVING ");
    expr(*s.having);
  }
  if (!s.windows.empty()) {
    put(" WINDOW ");
    bool first = true;
    for (const auto& w : s.windows) {
      if (!first) put(", ");
      first = false;
      ident(w.name);
      put(" AS ");
      window_spec(w.spec);
    }
  }
  if (s.qualify) {
    put(" QUALIFY ");
    expr(*s.qualify);
  }
  if (s.sample) {
    put(" USING SAMPLE ");
    sample(*s.sample);
  }
}

// The size is stored as text and copied verbatim, followed by its unit. For example, size "10"
// with PercentSign prints "10%". SizeThenMethod gives "10% (m, 42)". MethodCall gives "m(10%)
// REPEATABLE (42)", or "m(a, b)" when the size is empty and args are used.
void Writer::sample(const AstSample& s) {
  auto size = [&] {
    put(s.size);
    switch (s.unit) {
      case AstSampleUnit::None: break;
      case AstSampleUnit::PercentSign: put('%'); break;
      case AstSampleUnit::PercentWord: put(" PERCENT"); break;
      case AstSampleUnit::Rows: put(" ROWS"); break;
    }
  };
  switch (s.form) {
    case AstSampleForm::Size:
      size();
      return;
    case AstSampleForm::SizeThenMethod:
      size();
      put(" (");
      qualified_name(s.method);
      if (s.seed) {
        put(", ");
        expr(*s.seed);
      }
      put(')');
      return;
    case AstSampleForm::MethodCall:
      // In the call form the method name may be empty, leaving only the parenthesised size or
      // args.
      if (!s.method.parts.empty()) qualified_name(s.method);
      put('(');
      // An empty size text is what selects the argument list over the size.
      if (s.size.empty()) {
        expr_list(s.args);
      } else {
        size();
      }
      put(')');
      if (s.seed) {
        put(" REPEATABLE (");
        expr(*s.seed);
        put(')');
      }
      return;
  }
}

// An alias always prints with the AS keyword, and any column list follows the name in parentheses.
void Writer::table_alias(const std::optional<AstTableAlias>& alias) {
  if (!alias) return;
  put(" AS ");
  if (alias->columns.empty()) {
    ident(alias->name);  // the usual alias: the name is the last thing printed
    return;
  }
  ident(alias->name);
  put('(');
  ident_list(alias->columns);
  put(')');
}

void Writer::table_source(const AstTableSource& source) {
  switch (source.kind()) {
    case AstTableSourceKind::Named: {
      const auto& t = std::get<AstNamedTable>(source.node);
      qualified_name(t.name);
      // The args optional tells apart no call at all from an empty call: present but empty prints
      // "()".
      if (t.args) {
        put('(');
        bool first = true;
        for (const auto& arg : *t.args) {
          if (!first) put(", ");
          first = false;
          function_arg(arg);
        }
        put(')');
      }
      table_alias(t.alias);
      if (t.sample) {
        put(" TABLESAMPLE ");
        sample(*t.sample);
      }
      return;
    }
    case AstTableSourceKind::Derived: {
      const auto& t = std::get<AstDerivedTable>(source.node);
      if (t.lateral) put("LATERAL ");
      put('(');
      if (t.subquery) query(*t.subquery);
      put(')');
      table_alias(t.alias);
      if (t.sample) {
        put(" TABLESAMPLE ");
        sample(*t.sample);
      }
      return;
    }
    case AstTableSourceKind::NestedJoin: {
      // The parenthesised entry is printed through from_entry, so its joins appear inside the
      // parentheses before any alias.
      const auto& t = std::get<AstNestedJoin>(source.node);
      put('(');
      if (t.entry) from_entry(*t.entry);
      put(')');
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::TableFunction: {
      const auto& t = std::get<AstTableFunction>(source.node);
      put("TABLE(");
      if (t.expr) expr(*t.expr);
      put(')');
      table_alias(t.alias);
      return;
    }
    // Only the first name part is passed as leading, so only that part gets the reserved-word
    // check for a name that starts a call. The argument parentheses always print, even with no
    // arguments.
    case AstTableSourceKind::LateralFunction: {
      const auto& t = std::get<AstLateralFunction>(source.node);
      put("LATERAL ");
      bool first = true;
      for (const auto& part : t.name.parts) {
        if (!first) put('.');
        function_name_part(part, first);
        first = false;
      }
      put('(');
      first = true;
      for (const auto& arg : t.args) {
        if (!first) put(", ");
        first = false;
        function_arg(arg);
      }
      put(')');
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::Unnest: {
      const auto& t = std::get<AstUnnest>(source.node);
      put("UNNEST(");
      expr_list(t.exprs);
      put(')');
      // WITH ORDINALITY is placed before the alias, which the alias's column list can then cover.
      if (t.with_ordinality) put(" WITH ORDINALITY");
      table_alias(t.alias);
      return;
    }
  }
}

// The join text begins with a space so it follows the previous relation directly. NATURAL comes
// from the constraint alternative rather than from the operator. For example, a natural LeftOuter
// join of t prints " NATURAL LEFT JOIN t".
void Writer::join(const AstJoin& j) {
  const AstJoinKind& k = j.kind;
  const bool natural = std::holds_alternative<AstJoinNatural>(k.constraint);
  put(natural ? " NATURAL "sv : " "sv);
  switch (k.op) {
    case AstJoinOperator::Inner: put("JOIN "); break;
    case AstJoinOperator::LeftOuter: put("LEFT JOIN "); break;
    case AstJoinOperator::RightOuter: put("RIGHT JOIN "); break;
    case AstJoinOperator::FullOuter: put("FULL JOIN "); break;
    case AstJoinOperator::Cross: put("CROSS JOIN "); break;
    case AstJoinOperator::Semi: put("SEMI JOIN "); break;
    case AstJoinOperator::LeftSemi: put("LEFT SEMI JOIN "); break;
    case AstJoinOperator::RightSemi: put("RIGHT SEMI JOIN "); break;
    case AstJoinOperator::Anti: put("ANTI JOIN "); break;
    case AstJoinOperator::LeftAnti: put("LEFT ANTI JOIN "); break;
    case AstJoinOperator::RightAnti: put("RIGHT ANTI JOIN "); break;
    case AstJoinOperator::CrossApply: put("CROSS APPLY "); break;
    case AstJoinOperator::OuterApply: put("OUTER APPLY "); break;
    case AstJoinOperator::AsOf: put(k.asof_left ? "ASOF LEFT JOIN "sv : "ASOF JOIN "sv); break;
    case AstJoinOperator::Positional: put("POSITIONAL JOIN "); break;
  }
  table_source(j.relation);
  // MATCH_CONDITION is printed after the relation and before any ON or USING.
  if (k.match_condition) {
    put(" MATCH_CONDITION (");
    expr(*k.match_condition);
    put(')');
  }
  // A natural join, or any constraint that is neither ON nor USING, prints nothing after the
  // relation.
  if (const auto* on = std::get_if<AstJoinOn>(&k.constraint)) {
    put(" ON ");
    if (on->expr) expr(*on->expr);
  } else if (const auto* u = std::get_if<AstJoinUsing>(&k.constraint)) {
    put(" USING (");
    ident_list(u->columns);
    put(')');
  }
}

void Writer::from_entry(const AstFromEntry& entry) {
  table_source(entry.relation);
  for (const auto& j : entry.joins) join(j);
}

// With tuple set, the targets are wrapped together, as in "(a, b) = expr".
void Writer::assignment(const AstAssignment& a) {
  if (a.tuple) put('(');
  bool first = true;
  for (const auto& target : a.targets) {
    if (!first) put(", ");
    first = false;
    qualified_name(target);
  }
  if (a.tuple) put(')');
  put(" = ");
  expr(a.value);
}

void Writer::assignments(const std::vector<AstAssignment>& list) {
  bool first = true;
  for (const auto& a : list) {
    if (!first) put(", ");
    first = false;
    assignment(a);
  }
}

void Writer::on_conflict(const AstOnConflict& c) {
  put(" ON CONFLICT");
  // A conflict target list takes precedence over a named constraint. Its WHERE prints only
  // together with the list.
  if (!c.target.empty()) {
    put(" (");
    expr_list(c.target);
    put(')');
    if (c.target_where) {
      put(" WHERE ");
      expr(*c.target_where);
    }
  } else if (c.constraint) {
    put(" ON CONSTRAINT ");
    ident(*c.constraint);
  }
  // Without do_update, the assignments and selection are not printed.
  if (!c.do_update) {
    put(" DO NOTHING");
    return;
  }
  put(" DO UPDATE SET ");
  assignments(c.assignments);
  if (c.selection) {
    put(" WHERE ");
    expr(*c.selection);
  }
}

// An empty list prints nothing, not even the keyword.
void Writer::returning(const std::vector<AstSelectListItem>& items) {
  if (items.empty()) return;
  put(" RETURNING ");
  select_items(items);
}

void Writer::statement(const AstStatement& s) {
  switch (s.kind()) {
    case AstStatementKind::Query:
      query(std::get<AstQuery>(s.node));
      return;
    case AstStatementKind::Insert: {
      const auto& n = std::get<AstInsert>(s.node);
      // with_clause ends in a space, so the statement keyword can follow it directly.
      if (n.with) with_clause(*n.with);
      put("INSERT ");
      // or_action goes through word_text, which quotes it with '"' when it is not keyword-like
      // text.
      if (!n.or_action.empty()) {
        put("OR ");
        word_text(n.or_action, '"');
        put(' ');
      }
      put("INTO ");
      qualified_name(n.table);
      if (n.table_alias) {
        put(" AS ");
        ident(*n.table_alias);
      }
      if (n.by_name) put(" BY NAME");
      if (n.by_position) put(" BY POSITION");
      if (!n.columns.empty()) {
        put(" (");
        ident_list(n.columns);
        put(')');
      }
      // A source query wins over default_values. When neither is set, nothing follows the target
      // or column list.
      if (n.source) {
        put(' ');
        query(*n.source);
      } else if (n.default_values) {
        put(" DEFAULT VALUES");
      }
      if (n.on_conflict) on_conflict(*n.on_conflict);
      returning(n.returning);
      return;
    }
    case AstStatementKind::Update: {
      const auto& n = std::get<AstUpdate>(s.node);
      if (n.with) with_clause(*n.with);
      put("UPDATE ");
      // The target is a full from_entry, so any joins attached to it print after the table.
      from_entry(n.target);
      put(" SET ");
      assignments(n.assignments);
      if (!n.from.empty()) {
        put(" FROM ");
        from_entries(n.from);
      }
      if (n.selection) {
        put(" WHERE ");
        expr(*n.selection);
      }
      returning(n.returning);
      return;
    }
    case AstStatementKind::Delete: {
      const auto& n = std::get<AstDelete>(s.node);
      if (n.with) with_clause(*n.with);
      put("DELETE FROM ");
      from_entry(n.from);
      if (!n.using_.empty()) {
        put(" USING ");
        from_entries(n.using_);
      }
      if (n.selection) {
        put(" WHERE ");
        expr(*n.selection);
      }
      returning(n.returning);
      return;
    }
    case AstStatementKind::Merge: {
      const auto& n = std::get<AstMerge>(s.node);
      put("MERGE INTO ");
      // MERGE prints no WITH clause. Target and source go through table_source, so each may carry
      // an alias or a sample.
      table_source(n.target);
      put(" USING ");
      table_source(n.source);
      put(" ON ");
      expr(n.on);
      for (const auto& c : n.clauses) {
        switch (c.match) {
          case AstMergeMatch::Matched: put(" WHEN MATCHED"); break;
          case AstMergeMatch::NotMatched: put(" WHEN NOT MATCHED"); break;
          case AstMergeMatch::NotMatchedBySource: put(" WHEN NOT MATCHED BY SOURCE"); break;
        }
        if (c.condition) {
          put(" AND ");
          expr(*c.condition);
        }
        put(" THEN ");
        // The action alternative chooses the text. Any alternative other than update, insert or
        // delete prints "DO NOTHING".
        if (const auto* u = std::get_if<AstMergeUpdate>(&c.action)) {
          put("UPDATE SET ");
          assignments(u->assignments);
        } else if (const auto* ins = std::get_if<AstMergeInsert>(&c.action)) {
          put("INSERT");
          if (!ins->columns.empty()) {
            put(" (");
            ident_list(ins->columns);
            put(')');
          }
          // default_values overrides the values list, which is then not printed.
          if (ins->default_values) {
            put(" DEFAULT VALUES");
          } else {
            put(" VALUES (");
            expr_list(ins->values);
            put(')');
          }
        } else if (std::holds_alternative<AstMergeDelete>(c.action)) {
          put("DELETE");
        } else {
          put("DO NOTHING");
        }
      }
      return;
    }
    case AstStatementKind::Other:
      // The stored statement text is copied unchanged, with no quoting.
      put(std::get<AstOtherStatement>(s.node).text);
      return;
  }
}

}  // namespace printer_detail

using printer_detail::print_with;
using printer_detail::Writer;

// Every entry point goes through print_with, which creates a Writer over out, runs the named
// member and calls finish().
void print(const AstStatement& stmt, std::string& out) { print_with(out, &Writer::statement, stmt); }
void print(const AstQuery& query, std::string& out) { print_with(out, &Writer::query, query); }
void print(const AstQueryBody& body, std::string& out) { print_with(out, &Writer::body, body); }
void print(const AstSelectBlock& block, std::string& out) { print_with(out, &Writer::select_block, block); }
void print(const AstSelectListItem& item, std::string& out) { print_with(out, &Writer::select_item, item); }
void print(const AstTableSource& source, std::string& out) { print_with(out, &Writer::table_source, source); }
void print(const AstFromEntry& entry, std::string& out) { print_with(out, &Writer::from_entry, entry); }

}  // namespace sql_syntax
