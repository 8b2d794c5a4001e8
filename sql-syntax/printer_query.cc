// Printing of queries, table sources, joins and statements.

#include "sql-syntax/printer.h"
#include "sql-syntax/printer_internal.h"

namespace sql_syntax {
namespace printer_detail {

void Writer::ident_list(const std::vector<AstIdent>& ids) {
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out_ += ", ";
    first = false;
    ident(id);
  }
}

void Writer::with_clause(const AstWith& w) {
  out_ += w.recursive ? "WITH RECURSIVE " : "WITH ";
  bool first = true;
  for (const auto& cte : w.ctes) {
    if (!first) out_ += ", ";
    first = false;
    ident(cte.alias.name);
    if (!cte.alias.columns.empty()) {
      out_ += '(';
      ident_list(cte.alias.columns);
      out_ += ')';
    }
    out_ += " AS ";
    if (cte.materialized) out_ += *cte.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
    out_ += '(';
    if (cte.query) query(*cte.query);
    out_ += ')';
  }
  out_ += ' ';
}

void Writer::query(const AstQuery& q) {
  if (q.with) with_clause(*q.with);
  if (q.body) body(*q.body);
  if (!q.order_by.empty()) {
    out_ += " ORDER BY ";
    order_by_list(q.order_by);
  }
  if (q.limit) {
    out_ += " LIMIT ";
    expr(*q.limit);
  }
  if (q.offset) {
    out_ += " OFFSET ";
    if (q.offset->value) expr(*q.offset->value);
    if (q.offset->rows == AstRowsWord::Row) out_ += " ROW";
    if (q.offset->rows == AstRowsWord::Rows) out_ += " ROWS";
  }
  if (q.fetch) {
    const AstFetch& f = *q.fetch;
    out_ += f.next_word ? " FETCH NEXT " : " FETCH FIRST ";
    if (f.quantity) {
      expr(*f.quantity);
      out_ += f.percent ? " PERCENT " : " ";
    }
    out_ += f.rows_plural ? "ROWS" : "ROW";
    out_ += f.with_ties ? " WITH TIES" : " ONLY";
  }
}

void Writer::set_operand(const AstQueryBody& b, bool parenthesise) {
  if (parenthesise) {
    out_ += '(';
    body(b);
    out_ += ')';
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
      out_ += '(';
      query(std::get<AstQuery>(b.node));
      out_ += ')';
      return;
    case AstQueryBodyKind::SetOperation: {
      const auto& s = std::get<AstSetOperation>(b.node);
      const int p = set_operator_precedence(s.op);
      // Set operations read left-associatively with INTERSECT binding tighter; a built tree
      // that says otherwise gets parentheses.
      if (s.left) {
        const auto* l = s.left->as<AstSetOperation>();
        set_operand(*s.left, l != nullptr && set_operator_precedence(l->op) < p);
      }
      switch (s.op) {
        case AstSetOperator::Union: out_ += " UNION"; break;
        case AstSetOperator::Intersect: out_ += " INTERSECT"; break;
        case AstSetOperator::Except: out_ += " EXCEPT"; break;
      }
      switch (s.quantifier) {
        case AstSetQuantifier::None: break;
        case AstSetQuantifier::All: out_ += " ALL"; break;
        case AstSetQuantifier::Distinct: out_ += " DISTINCT"; break;
        case AstSetQuantifier::ByName: out_ += " BY NAME"; break;
        case AstSetQuantifier::AllByName: out_ += " ALL BY NAME"; break;
      }
      out_ += ' ';
      if (s.right) {
        const auto* r = s.right->as<AstSetOperation>();
        set_operand(*s.right, r != nullptr && set_operator_precedence(r->op) <= p);
      }
      return;
    }
    case AstQueryBodyKind::Values: {
      out_ += "VALUES ";
      bool first = true;
      for (const auto& row : std::get<AstValues>(b.node).rows) {
        if (!first) out_ += ", ";
        first = false;
        out_ += '(';
        expr_list(row);
        out_ += ')';
      }
      return;
    }
    case AstQueryBodyKind::Table:
      out_ += "TABLE ";
      qualified_name(std::get<AstTableRef>(b.node).name);
      return;
  }
}

void Writer::wildcard_options(const AstWildcardOptions& o) {
  if (!o.exclude.empty()) {
    out_ += " EXCLUDE (";
    ident_list(o.exclude);
    out_ += ')';
  }
  if (!o.replace.empty()) {
    out_ += " REPLACE (";
    bool first = true;
    for (const auto& r : o.replace) {
      if (!first) out_ += ", ";
      first = false;
      if (r.expr) expr(*r.expr);
      out_ += " AS ";
      ident(r.name);
    }
    out_ += ')';
  }
}

void Writer::select_item(const AstSelectListItem& item) {
  switch (item.kind) {
    case AstSelectItemKind::UnnamedExpr:
      expr(item.expr);
      return;
    case AstSelectItemKind::ExprWithAlias:
      expr(item.expr);
      out_ += " AS ";
      ident(item.alias);
      return;
    case AstSelectItemKind::Wildcard:
      out_ += '*';
      wildcard_options(item.options);
      return;
    case AstSelectItemKind::QualifiedWildcard:
      qualified_name(item.qualifier);
      out_ += ".*";
      wildcard_options(item.options);
      return;
  }
}

void Writer::select_items(const std::vector<AstSelectListItem>& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out_ += ", ";
    first = false;
    select_item(item);
  }
}

void Writer::from_entries(const std::vector<AstFromEntry>& entries) {
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out_ += ", ";
    first = false;
    from_entry(entry);
  }
}

void Writer::select_block(const AstSelectBlock& s) {
  out_ += "SELECT";
  switch (s.distinct.kind) {
    case AstDistinctKind::None:
      break;
    case AstDistinctKind::Distinct:
      out_ += " DISTINCT";
      break;
    case AstDistinctKind::DistinctOn:
      out_ += " DISTINCT ON (";
      expr_list(s.distinct.on);
      out_ += ')';
      break;
    case AstDistinctKind::All:
      out_ += " ALL";
      break;
  }
  if (!s.projection.empty()) {
    out_ += ' ';
    select_items(s.projection);
  }
  if (!s.from.empty()) {
    out_ += " FROM ";
    from_entries(s.from);
  }
  if (s.selection) {
    out_ += " WHERE ";
    expr(*s.selection);
  }
  const bool group_all = s.group_by.kind == AstGroupByKind::All;
  if (group_all || !s.group_by.exprs.empty()) {
    out_ += " GROUP BY ";
    if (group_all) {
      out_ += "ALL";
    } else {
      expr_list(s.group_by.exprs);
    }
    for (auto m : s.group_by.modifiers) {
      out_ += m == AstGroupByModifier::Rollup ? " WITH ROLLUP" : m == AstGroupByModifier::Cube ? " WITH CUBE" : " WITH TOTALS";
    }
  }
  if (s.having) {
    out_ += " HAVING ";
    expr(*s.having);
  }
  if (!s.windows.empty()) {
    out_ += " WINDOW ";
    bool first = true;
    for (const auto& w : s.windows) {
      if (!first) out_ += ", ";
      first = false;
      ident(w.name);
      out_ += " AS ";
      window_spec(w.spec);
    }
  }
  if (s.qualify) {
    out_ += " QUALIFY ";
    expr(*s.qualify);
  }
}

void Writer::table_alias(const std::optional<AstTableAlias>& alias) {
  if (!alias) return;
  out_ += " AS ";
  ident(alias->name);
  if (!alias->columns.empty()) {
    out_ += '(';
    ident_list(alias->columns);
    out_ += ')';
  }
}

void Writer::table_source(const AstTableSource& source) {
  switch (source.kind()) {
    case AstTableSourceKind::Named: {
      const auto& t = std::get<AstNamedTable>(source.node);
      qualified_name(t.name);
      if (t.args) {
        out_ += '(';
        bool first = true;
        for (const auto& arg : *t.args) {
          if (!first) out_ += ", ";
          first = false;
          function_arg(arg);
        }
        out_ += ')';
      }
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::Derived: {
      const auto& t = std::get<AstDerivedTable>(source.node);
      if (t.lateral) out_ += "LATERAL ";
      out_ += '(';
      if (t.subquery) query(*t.subquery);
      out_ += ')';
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::NestedJoin: {
      const auto& t = std::get<AstNestedJoin>(source.node);
      out_ += '(';
      if (t.entry) from_entry(*t.entry);
      out_ += ')';
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::TableFunction: {
      const auto& t = std::get<AstTableFunction>(source.node);
      out_ += "TABLE(";
      if (t.expr) expr(*t.expr);
      out_ += ')';
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::LateralFunction: {
      const auto& t = std::get<AstLateralFunction>(source.node);
      out_ += "LATERAL ";
      bool first = true;
      for (const auto& part : t.name.parts) {
        if (!first) out_ += '.';
        function_name_part(part, first);
        first = false;
      }
      out_ += '(';
      first = true;
      for (const auto& arg : t.args) {
        if (!first) out_ += ", ";
        first = false;
        function_arg(arg);
      }
      out_ += ')';
      table_alias(t.alias);
      return;
    }
    case AstTableSourceKind::Unnest: {
      const auto& t = std::get<AstUnnest>(source.node);
      out_ += "UNNEST(";
      expr_list(t.exprs);
      out_ += ')';
      if (t.with_ordinality) out_ += " WITH ORDINALITY";
      table_alias(t.alias);
      return;
    }
  }
}

void Writer::join(const AstJoin& j) {
  const AstJoinKind& k = j.kind;
  const bool natural = std::holds_alternative<AstJoinNatural>(k.constraint);
  out_ += natural ? " NATURAL " : " ";
  switch (k.op) {
    case AstJoinOperator::Inner: out_ += "JOIN "; break;
    case AstJoinOperator::LeftOuter: out_ += "LEFT JOIN "; break;
    case AstJoinOperator::RightOuter: out_ += "RIGHT JOIN "; break;
    case AstJoinOperator::FullOuter: out_ += "FULL JOIN "; break;
    case AstJoinOperator::Cross: out_ += "CROSS JOIN "; break;
    case AstJoinOperator::Semi: out_ += "SEMI JOIN "; break;
    case AstJoinOperator::LeftSemi: out_ += "LEFT SEMI JOIN "; break;
    case AstJoinOperator::RightSemi: out_ += "RIGHT SEMI JOIN "; break;
    case AstJoinOperator::Anti: out_ += "ANTI JOIN "; break;
    case AstJoinOperator::LeftAnti: out_ += "LEFT ANTI JOIN "; break;
    case AstJoinOperator::RightAnti: out_ += "RIGHT ANTI JOIN "; break;
    case AstJoinOperator::CrossApply: out_ += "CROSS APPLY "; break;
    case AstJoinOperator::OuterApply: out_ += "OUTER APPLY "; break;
    case AstJoinOperator::AsOf: out_ += k.asof_left ? "ASOF LEFT JOIN " : "ASOF JOIN "; break;
    case AstJoinOperator::Positional: out_ += "POSITIONAL JOIN "; break;
  }
  table_source(j.relation);
  if (k.match_condition) {
    out_ += " MATCH_CONDITION (";
    expr(*k.match_condition);
    out_ += ')';
  }
  if (const auto* on = std::get_if<AstJoinOn>(&k.constraint)) {
    out_ += " ON ";
    if (on->expr) expr(*on->expr);
  } else if (const auto* u = std::get_if<AstJoinUsing>(&k.constraint)) {
    out_ += " USING (";
    ident_list(u->columns);
    out_ += ')';
  }
}

void Writer::from_entry(const AstFromEntry& entry) {
  table_source(entry.relation);
  for (const auto& j : entry.joins) join(j);
}

void Writer::assignment(const AstAssignment& a) {
  if (a.tuple) out_ += '(';
  bool first = true;
  for (const auto& target : a.targets) {
    if (!first) out_ += ", ";
    first = false;
    qualified_name(target);
  }
  if (a.tuple) out_ += ')';
  out_ += " = ";
  expr(a.value);
}

void Writer::assignments(const std::vector<AstAssignment>& list) {
  bool first = true;
  for (const auto& a : list) {
    if (!first) out_ += ", ";
    first = false;
    assignment(a);
  }
}

void Writer::returning(const std::vector<AstSelectListItem>& items) {
  if (items.empty()) return;
  out_ += " RETURNING ";
  select_items(items);
}

void Writer::statement(const AstStatement& s) {
  switch (s.kind()) {
    case AstStatementKind::Query:
      query(std::get<AstQuery>(s.node));
      return;
    case AstStatementKind::Insert: {
      const auto& n = std::get<AstInsert>(s.node);
      out_ += "INSERT ";
      if (!n.or_action.empty()) {
        out_ += "OR ";
        word_text(n.or_action, '"');
        out_ += ' ';
      }
      out_ += "INTO ";
      qualified_name(n.table);
      if (n.table_alias) {
        out_ += " AS ";
        ident(*n.table_alias);
      }
      if (!n.columns.empty()) {
        out_ += " (";
        ident_list(n.columns);
        out_ += ')';
      }
      if (n.source) {
        out_ += ' ';
        query(*n.source);
      } else if (n.default_values) {
        out_ += " DEFAULT VALUES";
      }
      returning(n.returning);
      return;
    }
    case AstStatementKind::Update: {
      const auto& n = std::get<AstUpdate>(s.node);
      out_ += "UPDATE ";
      from_entry(n.target);
      out_ += " SET ";
      assignments(n.assignments);
      if (!n.from.empty()) {
        out_ += " FROM ";
        from_entries(n.from);
      }
      if (n.selection) {
        out_ += " WHERE ";
        expr(*n.selection);
      }
      returning(n.returning);
      return;
    }
    case AstStatementKind::Delete: {
      const auto& n = std::get<AstDelete>(s.node);
      out_ += "DELETE FROM ";
      from_entry(n.from);
      if (!n.using_.empty()) {
        out_ += " USING ";
        from_entries(n.using_);
      }
      if (n.selection) {
        out_ += " WHERE ";
        expr(*n.selection);
      }
      returning(n.returning);
      return;
    }
    case AstStatementKind::Merge: {
      const auto& n = std::get<AstMerge>(s.node);
      out_ += "MERGE INTO ";
      table_source(n.target);
      out_ += " USING ";
      table_source(n.source);
      out_ += " ON ";
      expr(n.on);
      for (const auto& c : n.clauses) {
        switch (c.match) {
          case AstMergeMatch::Matched: out_ += " WHEN MATCHED"; break;
          case AstMergeMatch::NotMatched: out_ += " WHEN NOT MATCHED"; break;
          case AstMergeMatch::NotMatchedBySource: out_ += " WHEN NOT MATCHED BY SOURCE"; break;
        }
        if (c.condition) {
          out_ += " AND ";
          expr(*c.condition);
        }
        out_ += " THEN ";
        if (const auto* u = std::get_if<AstMergeUpdate>(&c.action)) {
          out_ += "UPDATE SET ";
          assignments(u->assignments);
        } else if (const auto* ins = std::get_if<AstMergeInsert>(&c.action)) {
          out_ += "INSERT";
          if (!ins->columns.empty()) {
            out_ += " (";
            ident_list(ins->columns);
            out_ += ')';
          }
          if (ins->default_values) {
            out_ += " DEFAULT VALUES";
          } else {
            out_ += " VALUES (";
            expr_list(ins->values);
            out_ += ')';
          }
        } else if (std::holds_alternative<AstMergeDelete>(c.action)) {
          out_ += "DELETE";
        } else {
          out_ += "DO NOTHING";
        }
      }
      return;
    }
    case AstStatementKind::Other:
      out_ += std::get<AstOtherStatement>(s.node).text;
      return;
  }
}

}  // namespace printer_detail

void print(const AstStatement& stmt, std::string& out) { printer_detail::Writer(out).statement(stmt); }
void print(const AstQuery& query, std::string& out) { printer_detail::Writer(out).query(query); }
void print(const AstQueryBody& body, std::string& out) { printer_detail::Writer(out).body(body); }
void print(const AstSelectBlock& block, std::string& out) { printer_detail::Writer(out).select_block(block); }
void print(const AstSelectListItem& item, std::string& out) { printer_detail::Writer(out).select_item(item); }
void print(const AstTableSource& source, std::string& out) { printer_detail::Writer(out).table_source(source); }
void print(const AstFromEntry& entry, std::string& out) { printer_detail::Writer(out).from_entry(entry); }

}  // namespace sql_syntax
