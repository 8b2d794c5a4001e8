// Diagnostic dumps of query bodies and table sources: the node kind and its parts, with the
// SQL text of each part, for error messages that name a form the caller does not handle.

#include "sql-syntax/printer.h"
#include "sql-syntax/printer_internal.h"

namespace sql_syntax {

namespace {

void dump_body(const AstQueryBody& body, std::string& out);

// Appends nothing when the alias is absent; otherwise ", alias: " and the name, then the column
// names in parentheses only when there are any, e.g. alias t with columns a and b gives ", alias:
// t(a, b)". Each name goes through print, so it gets the printer's quoting.
void dump_alias(const std::optional<AstTableAlias>& alias, std::string& out) {
  if (!alias) return;
  out += ", alias: ";
  print(alias->name, out);
  if (!alias->columns.empty()) {
    out += '(';
    bool first = true;
    for (const auto& c : alias->columns) {
      if (!first) out += ", ";
      first = false;
      print(c, out);
    }
    out += ')';
  }
}

// Each source kind appends "Kind { field: value, ... }" to `out`, parts shown as SQL text, with
// the alias last; a nested join recurses into this function for its relations.
void dump_source(const AstTableSource& source, std::string& out) {
  switch (source.kind()) {
    case AstTableSourceKind::Named: {
      const auto& t = std::get<AstNamedTable>(source.node);
      out += "NamedTable { name: ";
      print(t.name, out);
      // An absent argument list prints nothing, while an empty one prints "args: 0"; only the
      // count is shown, never the arguments.
      if (t.args) out += ", args: " + std::to_string(t.args->size());
      dump_alias(t.alias, out);
      out += " }";
      return;
    }
    case AstTableSourceKind::Derived: {
      const auto& t = std::get<AstDerivedTable>(source.node);
      out += "Derived { lateral: ";
      out += t.lateral ? "true" : "false";
      out += ", subquery: ";
      // A missing subquery leaves "subquery: " with nothing after it; a present one is printed as
      // SQL in parentheses.
      if (t.subquery) {
        out += '(';
        print(*t.subquery, out);
        out += ')';
      }
      dump_alias(t.alias, out);
      out += " }";
      return;
    }
    case AstTableSourceKind::NestedJoin: {
      const auto& t = std::get<AstNestedJoin>(source.node);
      out += "NestedJoin { relation: ";
      // Without an entry both the relation text and the joins list are left out, so the dump shows
      // only "relation: " and any alias.
      if (t.entry) {
        dump_source(t.entry->relation, out);
        out += ", joins: [";
        bool first = true;
        // Only each joined relation is dumped; join kinds and conditions do not appear.
        for (const auto& j : t.entry->joins) {
          if (!first) out += ", ";
          first = false;
          dump_source(j.relation, out);
        }
        out += ']';
      }
      dump_alias(t.alias, out);
      out += " }";
      return;
    }
    case AstTableSourceKind::TableFunction: {
      const auto& t = std::get<AstTableFunction>(source.node);
      out += "TableFunction { expr: ";
      if (t.expr) print(*t.expr, out);
      dump_alias(t.alias, out);
      out += " }";
      return;
    }
    case AstTableSourceKind::LateralFunction: {
      const auto& t = std::get<AstLateralFunction>(source.node);
      out += "LateralFunction { name: ";
      print(t.name, out);
      // Unlike the named table, these arguments are always counted, so zero prints as "args: 0".
      out += ", args: " + std::to_string(t.args.size());
      dump_alias(t.alias, out);
      out += " }";
      return;
    }
    case AstTableSourceKind::Unnest: {
      const auto& t = std::get<AstUnnest>(source.node);
      out += "Unnest { exprs: [";
      bool first = true;
      for (const auto& e : t.exprs) {
        if (!first) out += ", ";
        first = false;
        print(e, out);
      }
      out += "], with_ordinality: ";
      out += t.with_ordinality ? "true" : "false";
      dump_alias(t.alias, out);
      out += " }";
      return;
    }
  }
}

// Select blocks, parenthesised queries and VALUES bodies are shown as SQL inside a label; set
// operations recurse through this function so that their tree shape stays visible.
void dump_body(const AstQueryBody& body, std::string& out) {
  switch (body.kind()) {
    case AstQueryBodyKind::Select:
      out += "Select(";
      print(std::get<AstSelectBlock>(body.node), out);
      out += ')';
      return;
    case AstQueryBodyKind::Parenthesized:
      out += "Query(";
      print(std::get<AstQuery>(body.node), out);
      out += ')';
      return;
    case AstQueryBodyKind::SetOperation: {
      const auto& s = std::get<AstSetOperation>(body.node);
      out += "SetOperation { op: ";
      // Any operator other than Union or Intersect is labelled "Except".
      out += s.op == AstSetOperator::Union ? "Union" : s.op == AstSetOperator::Intersect ? "Intersect" : "Except";
      out += ", quantifier: ";
      switch (s.quantifier) {
        case AstSetQuantifier::None: out += "None"; break;
        case AstSetQuantifier::All: out += "All"; break;
        case AstSetQuantifier::Distinct: out += "Distinct"; break;
        case AstSetQuantifier::ByName: out += "ByName"; break;
        case AstSetQuantifier::AllByName: out += "AllByName"; break;
      }
      out += ", left: ";
      // A null side leaves its label empty, as in "left: , right: ...".
      if (s.left) dump_body(*s.left, out);
      out += ", right: ";
      if (s.right) dump_body(*s.right, out);
      out += " }";
      return;
    }
    case AstQueryBodyKind::Values:
      out += "Values(";
      // The whole body is printed as SQL here, not just its rows.
      print(body, out);
      out += ')';
      return;
    case AstQueryBodyKind::Table:
      out += "Table(";
      print(std::get<AstTableRef>(body.node).name, out);
      out += ')';
      return;
  }
}

}  // namespace

// Each call builds and returns a new string; nothing is shared between calls.
std::string debug_dump(const AstQueryBody& body) {
  std::string out;
  dump_body(body, out);
  return out;
}

std::string debug_dump(const AstTableSource& source) {
  std::string out;
  dump_source(source, out);
  return out;
}

}  // namespace sql_syntax
