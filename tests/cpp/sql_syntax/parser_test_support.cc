/*
 * Renders parsed AST trees as compact parenthesised text ("shapes"), so that a test can compare a
 * whole tree against one string. The overloaded sexpr functions each handle one node family by
 * visiting its variant, and they recurse into one another. A statement calls the query printer,
 * which calls the body printer; that in turn uses the FROM-entry, table-source and expression
 * printers. The helpers in the anonymous namespace render shared pieces such as names, aliases,
 * ORDER BY and window specs. expr_shape and statement_shape parse text under a given grammar and
 * return either the shape or "ERROR: " followed by the parser's message.
 */
#include "parser_test_support.h"

#include "sql-syntax/printer_internal.h"

namespace sql_syntax::testing {

namespace {

// The printer's spelling, except AND and OR, which the shapes spell as words.
std::string binop(AstBinaryOperator op) {
  if (op == AstBinaryOperator::Or) return "Or";
  if (op == AstBinaryOperator::And) return "And";
  // All other operators reuse the SQL printer's symbol, so a shape like (= b 2) follows whatever
  // spelling that printer uses.
  return std::string(printer_detail::binary_operator_sql(op));
}

std::string ident(const AstIdent& id) {
  // A quote_style of 0 means the identifier was unquoted; otherwise the stored quote character is
  // written back around the value, so "T" prints as "T".
  if (id.quote_style == 0) return id.value;
  // Bracket quoting is the only style whose closing character differs from its opener, so [x]
  // prints back as [x]; every other style closes with the same character it opened with.
  char close = id.quote_style == '[' ? ']' : id.quote_style;
  return std::string(1, id.quote_style) + id.value + close;
}

std::string name(const AstQualifiedName& n) {
  std::string out;
  // Parts are joined by dots with no spaces, so the parts s and "T" print as s."T".
  for (size_t i = 0; i < n.parts.size(); ++i) out += (i ? "." : "") + ident(n.parts[i]);
  return out;
}

std::string list(const std::vector<AstExpr>& items) {
  std::string out;
  // Expression lists are joined by single spaces, whereas select items use ", " and column lists
  // use ",", so the separator shows which kind of list is being printed.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + sexpr(items[i]);
  return out;
}

// An absent optional expression prints as "-", so every slot keeps its position: a slice with only
// an upper bound u prints as (Slice e - u -).
std::string opt(const Box<AstExpr>& e) { return e ? sexpr(*e) : "-"; }

std::string order_by(const std::vector<AstOrderByExpr>& items) {
  std::string out = "(OrderBy";
  for (auto& o : items) {
    out += " " + sexpr(*o.expr);
    // asc and nulls_first are optional: when unset nothing is printed, so ORDER BY a and ORDER BY
    // a ASC give different shapes (":asc" appears only in the second).
    if (o.asc) out += *o.asc ? ":asc" : ":desc";
    if (o.nulls_first) out += *o.nulls_first ? ":nullsfirst" : ":nullslast";
    // A USING operator is appended in binop's spelling, for example ":using<".
    if (o.using_op) out += std::string(":using") + binop(*o.using_op);
  }
  return out + ")";
}

std::string window(const AstWindowSpec& w) {
  std::string out = "(Window";
  // base_window is the named window that this spec builds on, printed as base=name.
  if (w.base_window) out += " base=" + ident(*w.base_window);
  if (!w.partition_by.empty()) out += " (PartitionBy " + list(w.partition_by) + ")";
  if (!w.order_by.empty()) out += " " + order_by(w.order_by);
  // A frame prints its units, then its start bound, then its end bound only when one is present.
  if (w.frame) {
    auto bound = [](const AstFrameBound& b) -> std::string {
      switch (b.kind) {
        case AstFrameBoundKind::CurrentRow: return "current";
        case AstFrameBoundKind::UnboundedPreceding: return "unbounded_preceding";
        case AstFrameBoundKind::UnboundedFollowing: return "unbounded_following";
        // Only the Preceding and Following bounds carry an offset expression, which prints before
        // the direction, for example 3_preceding.
        case AstFrameBoundKind::Preceding: return sexpr(*b.offset) + "_preceding";
        case AstFrameBoundKind::Following: return sexpr(*b.offset) + "_following";
      }
      // Reached only for a value outside the listed enumerators.
      return "?";
    };
    // Any units value other than Rows or Range prints as groups.
    out += std::string(" (Frame ") +
           (w.frame->units == AstFrameUnits::Rows ? "rows" : w.frame->units == AstFrameUnits::Range ? "range" : "groups") +
           " " + bound(w.frame->start) + (w.frame->end ? " " + bound(*w.frame->end) : "") + ")";
  }
  return out + ")";
}

std::string arg(const AstFunctionArg& a) {
  std::string prefix;
  // A named argument prints its name followed by the operator as written: => for Arrow, := for
  // Assign and = otherwise, so header=false prints unchanged.
  if (a.kind == AstFunctionArgKind::Named) {
    const char* op = a.arg_operator == AstArgOperator::Arrow ? "=>" : a.arg_operator == AstArgOperator::Assign ? ":=" : "=";
    prefix = ident(a.name) + op;
  }
  // Wildcard and qualified-wildcard arguments are variant alternatives rather than expressions, so
  // they must be handled before a.expr() is used.
  if (std::holds_alternative<AstWildcardArg>(a.value)) return prefix + "*";
  if (auto* q = std::get_if<AstQualifiedWildcardArg>(&a.value)) return prefix + name(q->qualifier) + ".*";
  return prefix + sexpr(*a.expr());
}

std::string alias(const std::optional<AstTableAlias>& a) {
  // With no alias nothing is printed; an alias with column names prints like " AS s(a,b)".
  if (!a) return "";
  std::string out = " AS " + ident(a->name);
  if (!a->columns.empty()) {
    out += "(";
    for (size_t i = 0; i < a->columns.size(); ++i) out += (i ? "," : "") + ident(a->columns[i]);
    out += ")";
  }
  return out;
}

std::string select_item(const AstSelectListItem& item) {
  // EXCLUDE names are collected into one exclude(...) group, while each REPLACE entry gets its own
  // replace(expr AS name).
  auto options = [](const AstWildcardOptions& o) {
    std::string out;
    if (!o.exclude.empty()) {
      out += " exclude(";
      for (size_t i = 0; i < o.exclude.size(); ++i) out += (i ? "," : "") + ident(o.exclude[i]);
      out += ")";
    }
    for (auto& r : o.replace) out += " replace(" + sexpr(*r.expr) + " AS " + ident(r.name) + ")";
    return out;
  };
  switch (item.kind) {
    case AstSelectItemKind::UnnamedExpr: return sexpr(item.expr);
    case AstSelectItemKind::ExprWithAlias: return sexpr(item.expr) + " AS " + ident(item.alias);
    case AstSelectItemKind::Wildcard: return "*" + options(item.options());
    case AstSelectItemKind::QualifiedWildcard: return name(item.qualifier()) + ".*" + options(item.options());
  }
  // Fallback for a kind value outside the enumeration.
  return "?";
}

std::string items(const std::vector<AstSelectListItem>& v) {
  std::string out;
  // Select items are joined by ", ", which gives the "x, y" seen in (Select x, y (From {s})).
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + select_item(v[i]);
  return out;
}

// Each assignment becomes one space-prefixed (Set ...) group, so the result can be appended
// directly after the target. A tuple assignment such as (a, b) = ... prints its targets inside
// parentheses, joined by commas.
std::string assignments(const std::vector<AstAssignment>& v) {
  std::string out;
  for (auto& a : v) {
    out += " (Set ";
    if (a.tuple) out += "(";
    for (size_t i = 0; i < a.targets.size(); ++i) out += (i ? "," : "") + name(a.targets[i]);
    if (a.tuple) out += ")";
    out += " " + sexpr(a.value) + ")";
  }
  return out;
}

// Only the operator word comes from here; the ON, USING or NATURAL part is added by the FROM-entry
// printer.
std::string join_op(AstJoinOperator op) {
  switch (op) {
    case AstJoinOperator::Inner: return "Inner";
    case AstJoinOperator::LeftOuter: return "Left";
    case AstJoinOperator::RightOuter: return "Right";
    case AstJoinOperator::FullOuter: return "Full";
    case AstJoinOperator::Cross: return "Cross";
    case AstJoinOperator::Semi: return "Semi";
    case AstJoinOperator::LeftSemi: return "LeftSemi";
    case AstJoinOperator::RightSemi: return "RightSemi";
    case AstJoinOperator::Anti: return "Anti";
    case AstJoinOperator::LeftAnti: return "LeftAnti";
    case AstJoinOperator::RightAnti: return "RightAnti";
    case AstJoinOperator::CrossApply: return "CrossApply";
    case AstJoinOperator::OuterApply: return "OuterApply";
    case AstJoinOperator::AsOf: return "AsOf";
    case AstJoinOperator::Positional: return "Positional";
  }
  return "?";
}

}  // namespace

std::string sexpr(const AstExpr& e) {
  // Dispatches on the active alternative of e.node, and each branch returns the shape of the whole
  // subtree by recursing through its boxed children.
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AstIdent>) {
          return ident(n);
        } else if constexpr (std::is_same_v<T, AstCompoundIdent>) {
          std::string out;
          for (size_t i = 0; i < n.parts.size(); ++i) out += (i ? "." : "") + ident(n.parts[i]);
          return out;
        } else if constexpr (std::is_same_v<T, AstLiteral>) {
          // Only numbers, strings, booleans, NULL and DEFAULT print bare; every other literal is
          // wrapped in a tagged group, for example (Typed T 's').
          switch (n.kind) {
            case AstLiteralKind::Number: return n.text;
            // The text holds the literal's value with any doubled quote already collapsed, and it
            // is printed without re-escaping, so 'o''k' shows as 'o'k'.
            case AstLiteralKind::String: return "'" + n.text + "'";
            case AstLiteralKind::Boolean: return n.boolean ? "true" : "false";
            case AstLiteralKind::Null: return "NULL";
            case AstLiteralKind::Placeholder: return "(Param " + n.text + ")";
            case AstLiteralKind::TypedString: return "(Typed " + n.type_name + " '" + n.text + "')";
            case AstLiteralKind::EscapeString: return "(E '" + n.text + "')";
            case AstLiteralKind::NationalString: return "(N '" + n.text + "')";
            case AstLiteralKind::HexString: return "(X '" + n.text + "')";
            case AstLiteralKind::DollarString: return "(Dollar " + n.type_name + " '" + n.text + "')";
            case AstLiteralKind::Default: return "DEFAULT";
          }
          return "?";
        } else if constexpr (std::is_same_v<T, AstBinaryOp>) {
          // Binary operators print in prefix form, so x.id = s.id becomes (= x.id s.id).
          return std::string("(") + binop(n.op) + " " + sexpr(*n.left) + " " + sexpr(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, AstUnaryOp>) {
          // Any operator other than Not, Minus or Plus prints as BitNot.
          const char* op = n.op == AstUnaryOperator::Not ? "Not" : n.op == AstUnaryOperator::Minus ? "Neg"
                           : n.op == AstUnaryOperator::Plus ? "Pos" : "BitNot";
          return std::string("(") + op + " " + sexpr(*n.operand) + ")";
        } else if constexpr (std::is_same_v<T, AstNested>) {
          return "(Nested " + sexpr(*n.inner) + ")";
        } else if constexpr (std::is_same_v<T, AstIsNull>) {
          return std::string(n.negated ? "(IsNotNull " : "(IsNull ") + sexpr(*n.operand) + ")";
        } else if constexpr (std::is_same_v<T, AstIsBool>) {
          const char* v = n.value == AstTruthValue::True ? "True" : n.value == AstTruthValue::False ? "False" : "Unknown";
          // Negation inserts Not after Is, so IS NOT TRUE x prints as (IsNotTrue x); a truth value
          // that is neither True nor False prints as Unknown.
          return std::string("(Is") + (n.negated ? "Not" : "") + v + " " + sexpr(*n.operand) + ")";
        } else if constexpr (std::is_same_v<T, AstIsDistinctFrom>) {
          return std::string(n.negated ? "(IsNotDistinctFrom " : "(IsDistinctFrom ") + sexpr(*n.left) + " " +
                 sexpr(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, AstInList>) {
          return std::string(n.negated ? "(NotIn " : "(In ") + sexpr(*n.expr) + " [" + list(n.list) + "])";
        } else if constexpr (std::is_same_v<T, AstInSubquery>) {
          return std::string(n.negated ? "(NotInSubquery " : "(InSubquery ") + sexpr(*n.expr) + " " +
                 sexpr(*n.subquery) + ")";
        } else if constexpr (std::is_same_v<T, AstBetween>) {
          return std::string(n.negated ? "(NotBetween " : "(Between ") + sexpr(*n.expr) + " " + sexpr(*n.low) + " " +
                 sexpr(*n.high) + ")";
        } else if constexpr (std::is_same_v<T, AstLike>) {
          // A kind not matched by the earlier tests prints as RLike.
          const char* k = n.kind == AstLikeKind::Like ? "Like" : n.kind == AstLikeKind::ILike ? "ILike"
                          : n.kind == AstLikeKind::SimilarTo ? "SimilarTo" : n.kind == AstLikeKind::Glob ? "Glob" : "RLike";
          // Negation prefixes the kind name, for example (NotILike a p), and escape= appears only
          // when an ESCAPE clause exists.
          return std::string("(") + (n.negated ? "Not" : "") + k + " " + sexpr(*n.expr) + " " + sexpr(*n.pattern) +
                 (n.escape ? " escape=" + sexpr(*n.escape) : "") + ")";
        } else if constexpr (std::is_same_v<T, AstAnyAll>) {
          const char* q = n.quantifier == AstQuantifier::Any ? "Any" : n.quantifier == AstQuantifier::Some ? "Some" : "All";
          return std::string("(") + q + " " + binop(n.op) + " " + sexpr(*n.left) + " " + sexpr(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, AstCast>) {
          const char* k = n.kind == AstCastKind::Cast ? "Cast" : n.kind == AstCastKind::TryCast ? "TryCast" : "ColonCast";
          // The target type prints as its stored source text, not in any normalised form.
          return std::string("(") + k + " " + sexpr(*n.expr) + " " + n.type.text + ")";
        } else if constexpr (std::is_same_v<T, AstAtTimeZone>) {
          return "(AtTimeZone " + sexpr(*n.timestamp) + " " + sexpr(*n.zone) + ")";
        } else if constexpr (std::is_same_v<T, AstExtract>) {
          return "(Extract " + n.field + " " + sexpr(*n.expr) + ")";
        } else if constexpr (std::is_same_v<T, AstCollate>) {
          return "(Collate " + sexpr(*n.expr) + " " + name(n.collation) + ")";
        } else if constexpr (std::is_same_v<T, AstSubscript>) {
          // A plain index has one child, while a slice always prints all three slots through opt.
          if (!n.is_slice) return "(Index " + sexpr(*n.expr) + " " + sexpr(*n.index) + ")";
          return "(Slice " + sexpr(*n.expr) + " " + opt(n.lower) + " " + opt(n.upper) + " " + opt(n.stride) + ")";
        } else if constexpr (std::is_same_v<T, AstStructLiteral>) {
          std::string out = "(Struct";
          for (auto& f : n.fields) out += " " + ident(f.key) + ":" + sexpr(*f.value);
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstMapLiteral>) {
          std::string out = "(Map";
          for (auto& f : n.entries) out += " " + sexpr(*f.key) + ":" + sexpr(*f.value);
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstArrayLiteral>) {
          // named tells ARRAY[...] apart from a bare [...], so the bare list ['id', 'status']
          // prints as (['id' 'status']).
          return std::string(n.named ? "(ARRAY [" : "([") + list(n.elements) + "])";
        } else if constexpr (std::is_same_v<T, AstTuple>) {
          // row_keyword tells ROW(...) apart from a bare tuple, so (1, 2) prints as (Tuple 1 2).
          return std::string(n.row_keyword ? "(Row " : "(Tuple ") + list(n.elements) + ")";
        } else if constexpr (std::is_same_v<T, AstInterval>) {
          return "(Interval " + sexpr(*n.value) + (n.leading_unit.empty() ? "" : " " + n.leading_unit) +
                 (n.trailing_unit.empty() ? "" : " TO " + n.trailing_unit) + ")";
        } else if constexpr (std::is_same_v<T, AstScalarSubquery>) {
          return "(Subquery " + sexpr(*n.query) + ")";
        } else if constexpr (std::is_same_v<T, AstExists>) {
          return std::string(n.negated ? "(NotExists " : "(Exists ") + sexpr(*n.subquery) + ")";
        } else if constexpr (std::is_same_v<T, AstCase>) {
          std::string out = "(Case";
          if (n.operand) out += " operand=" + sexpr(*n.operand);
          // conditions[i] is paired with results[i], giving one When group per branch.
          for (size_t i = 0; i < n.conditions.size(); ++i)
            out += " (When " + sexpr(n.conditions[i]) + " " + sexpr(n.results[i]) + ")";
          if (n.else_result) out += " (Else " + sexpr(*n.else_result) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstFunctionCall>) {
          std::string out = "(Call " + name(n.name);
          if (n.parameters()) out += " params[" + list(*n.parameters()) + "]";
          // A call with no argument list prints noargs, which keeps it distinct from an empty
          // list, which prints [].
          if (std::holds_alternative<AstFunctionArgsNone>(n.args)) {
            out += " noargs";
          } else if (auto* s = std::get_if<AstFunctionArgsSubquery>(&n.args)) {
            out += " " + sexpr(*s->query);
          } else {
            auto& l = std::get<AstFunctionArgList>(n.args);
            out += " [";
            // DISTINCT or ALL and an ORDER BY written inside the argument list print inside the
            // brackets; WITHIN GROUP prints after them.
            if (l.duplicate_treatment) out += *l.duplicate_treatment == AstDuplicateTreatment::Distinct ? "DISTINCT " : "ALL ";
            for (size_t i = 0; i < l.args.size(); ++i) out += (i ? " " : "") + arg(l.args[i]);
            if (!n.order_by().empty()) out += " " + order_by(n.order_by());
            out += "]";
          }
          if (!n.within_group().empty()) out += " within=" + order_by(n.within_group());
          if (n.filter()) out += " filter=" + sexpr(*n.filter());
          if (n.null_treatment) out += *n.null_treatment == AstNullTreatment::IgnoreNulls ? " ignore_nulls" : " respect_nulls";
          if (n.over()) {
            // OVER holds either an inline window spec or the name of a window.
            if (auto* w = std::get_if<AstWindowSpec>(&*n.over())) out += " over=" + window(*w);
            else out += " over=" + ident(std::get<AstIdent>(*n.over()));
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstGroupingSets>) {
          std::string out = "(GroupingSets";
          // Each grouping set prints in its own parentheses, so an empty set shows as ().
          for (auto& s : n.sets) out += " (" + list(s) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstLambda>) {
          std::string out = "(Lambda";
          for (auto& p : n.params) out += " " + ident(p);
          return out + " -> " + sexpr(*n.body) + ")";
        } else if constexpr (std::is_same_v<T, AstFieldAccess>) {
          return "(Field " + sexpr(*n.expr) + " " + ident(n.field) + ")";
        } else if constexpr (std::is_same_v<T, AstListComprehension>) {
          std::string out = "(ListFor " + sexpr(*n.result);
          for (auto& v : n.variables) out += " " + ident(v);
          out += " IN " + sexpr(*n.list);
          if (n.condition) out += " IF " + sexpr(*n.condition);
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstNamedOperator>) {
          std::string out = "(Op ";
          // Each schema qualifier is followed by a dot before the symbol. When there is no left
          // operand, the prefix form prints as (Op sym right).
          for (auto& p : n.schema) out += ident(p) + ".";
          out += n.symbol;
          if (n.left) out += " " + sexpr(*n.left);
          return out + " " + sexpr(*n.right) + ")";
        }
      },
      e.node);
}

std::string sexpr(const AstTableSource& s) {
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AstNamedTable>) {
          // Table-function arguments print in parentheses separated by spaces, as in read_csv('x'
          // delim='\t'), and the alias follows the closing parenthesis.
          std::string out = name(n.name);
          if (n.args) {
            out += "(";
            for (size_t i = 0; i < n.args->size(); ++i) out += (i ? " " : "") + arg((*n.args)[i]);
            out += ")";
          }
          return out + alias(n.alias);
        } else if constexpr (std::is_same_v<T, AstDerivedTable>) {
          // LATERAL switches the tag from Derived to Lateral; the alias prints after the group.
          return std::string(n.lateral ? "(Lateral " : "(Derived ") + sexpr(*n.subquery) + ")" + alias(n.alias);
        } else if constexpr (std::is_same_v<T, AstNestedJoin>) {
          return "(NestedJoin " + sexpr(*n.entry) + ")" + alias(n.alias);
        } else if constexpr (std::is_same_v<T, AstTableFunction>) {
          return "(TableFn " + sexpr(*n.expr) + ")" + alias(n.alias);
        } else if constexpr (std::is_same_v<T, AstLateralFunction>) {
          std::string out = "(LateralFn " + name(n.name);
          for (auto& a : n.args) out += " " + arg(a);
          return out + ")" + alias(n.alias);
        } else {
          std::string out = "(Unnest " + list(n.exprs) + (n.with_ordinality ? " ordinality" : "") + ")";
          return out + alias(n.alias);
        }
      },
      s.node);
}

std::string sexpr(const AstFromEntry& e) {
  // The base relation is printed first, followed by one parenthesised group per join, in join
  // order.
  std::string out = sexpr(e.relation);
  for (auto& j : e.joins) {
    // asof_left appends Left to the operator word, so an AsOf join with asof_left set prints
    // AsOfLeft.
    out += " (" + join_op(j.kind.op) + (j.kind.asof_left ? "Left" : "") + " " + sexpr(j.relation);
    // Each constraint alternative is tested separately, so a constraint that is none of ON, USING
    // or NATURAL adds nothing.
    if (auto* on = std::get_if<AstJoinOn>(&j.kind.constraint)) out += " ON " + sexpr(*on->expr);
    if (auto* u = std::get_if<AstJoinUsing>(&j.kind.constraint)) {
      out += " USING(";
      for (size_t i = 0; i < u->columns.size(); ++i) out += (i ? "," : "") + ident(u->columns[i]);
      out += ")";
    }
    if (std::holds_alternative<AstJoinNatural>(j.kind.constraint)) out += " NATURAL";
    out += ")";
  }
  return out;
}

std::string sexpr(const AstQueryBody& b) {
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AstSelectBlock>) {
          std::string out = "(Select";
          // A distinct kind other than these three prints nothing.
          if (n.distinct.kind == AstDistinctKind::Distinct) out += " DISTINCT";
          if (n.distinct.kind == AstDistinctKind::All) out += " ALL";
          if (n.distinct.kind == AstDistinctKind::DistinctOn) out += " DISTINCT ON[" + list(n.distinct.on) + "]";
          out += " " + items(n.projection);
          // Each FROM entry is braced so its joins stay grouped with it, as in (From {s} {u}).
          if (!n.from.empty()) {
            out += " (From";
            for (auto& f : n.from) out += " {" + sexpr(f) + "}";
            out += ")";
          }
          if (n.selection) out += " (Where " + sexpr(*n.selection) + ")";
          // GROUP BY ALL is checked first; when it applies, the expression list is not printed.
          // Modifiers follow either form.
          if (n.group_by.kind == AstGroupByKind::All) out += " (GroupBy ALL)";
          else if (!n.group_by.exprs.empty()) out += " (GroupBy " + list(n.group_by.exprs) + ")";
          for (auto m : n.group_by.modifiers)
            out += m == AstGroupByModifier::Rollup ? " WITH_ROLLUP" : m == AstGroupByModifier::Cube ? " WITH_CUBE" : " WITH_TOTALS";
          if (n.having) out += " (Having " + sexpr(*n.having) + ")";
          for (auto& w : n.windows) out += " (NamedWindow " + ident(w.name) + " " + window(w.spec) + ")";
          if (n.qualify) out += " (Qualify " + sexpr(*n.qualify) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstQuery>) {
          // A parenthesised query used as a body is wrapped in Paren, so INSERT INTO t (SELECT 1)
          // prints as (Insert t (Paren (Select 1))).
          return "(Paren " + sexpr(n) + ")";
        } else if constexpr (std::is_same_v<T, AstSetOperation>) {
          const char* op = n.op == AstSetOperator::Union ? "Union" : n.op == AstSetOperator::Intersect ? "Intersect" : "Except";
          // A quantifier of None adds nothing; any value not matched by the earlier tests prints
          // ALL_BY_NAME.
          const char* q = n.quantifier == AstSetQuantifier::None ? "" : n.quantifier == AstSetQuantifier::All ? " ALL"
                          : n.quantifier == AstSetQuantifier::Distinct ? " DISTINCT"
                          : n.quantifier == AstSetQuantifier::ByName ? " BY_NAME" : " ALL_BY_NAME";
          return std::string("(") + op + q + " " + sexpr(*n.left) + " " + sexpr(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, AstValues>) {
          std::string out = "(Values";
          // Each VALUES row prints in brackets, so VALUES (1) becomes (Values [1]).
          for (auto& r : n.rows) out += " [" + list(r) + "]";
          return out + ")";
        } else {
          // The remaining alternative is a bare table reference, printed as (Table name).
          return "(Table " + name(n.name) + ")";
        }
      },
      b.node);
}

std::string sexpr(const AstQuery& q) {
  std::string out;
  if (q.with) {
    // WITH prints as a prefix group with a trailing space, and each CTE query is printed
    // recursively, as in (With c=(Select 1)) (Select * ...).
    out += std::string("(With") + (q.with->recursive ? " RECURSIVE" : "");
    for (auto& c : q.with->ctes) {
      out += " " + ident(c.alias.name);
      if (c.materialized) out += *c.materialized ? " MATERIALIZED" : " NOT_MATERIALIZED";
      out += "=" + sexpr(*c.query);
    }
    out += ") ";
  }
  out += sexpr(*q.body);
  // The trailing clauses print in a fixed order: ORDER BY, LIMIT, OFFSET, FETCH.
  if (!q.order_by.empty()) out += " " + order_by(q.order_by);
  if (q.limit) out += " (Limit " + sexpr(*q.limit) + ")";
  if (q.offset)
    out += " (Offset " + sexpr(*q.offset->value) +
           (q.offset->rows == AstRowsWord::Row ? " ROW" : q.offset->rows == AstRowsWord::Rows ? " ROWS" : "") + ")";
  if (q.fetch) {
    // FETCH always prints FIRST or NEXT, ROW or ROWS, and ONLY or WITH_TIES; a missing quantity
    // shows as "-".
    out += std::string(" (Fetch ") + (q.fetch->next_word ? "NEXT " : "FIRST ") + opt(q.fetch->quantity) +
           (q.fetch->percent ? " PERCENT" : "") + (q.fetch->rows_plural ? " ROWS" : " ROW") +
           (q.fetch->with_ties ? " WITH_TIES" : " ONLY") + ")";
  }
  return out;
}

std::string sexpr(const AstStatement& s) {
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AstQuery>) {
          return sexpr(n);
        } else if constexpr (std::is_same_v<T, AstInsert>) {
          std::string out = "(Insert";
          // or_action follows OR_ directly, so INSERT OR REPLACE prints OR_REPLACE.
          if (!n.or_action.empty()) out += " OR_" + n.or_action;
          out += " " + name(n.table);
          if (n.table_alias) out += " AS " + ident(*n.table_alias);
          if (!n.columns.empty()) {
            out += " (";
            for (size_t i = 0; i < n.columns.size(); ++i) out += (i ? "," : "") + ident(n.columns[i]);
            out += ")";
          }
          // DEFAULT_VALUES prints before the source query, if one exists, and RETURNING items come
          // last.
          if (n.default_values) out += " DEFAULT_VALUES";
          if (n.source) out += " " + sexpr(*n.source);
          if (!n.returning.empty()) out += " (Returning " + items(n.returning) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstUpdate>) {
          // The target is braced like a FROM entry, and the assignment groups follow it directly.
          std::string out = "(Update {" + sexpr(n.target) + "}" + assignments(n.assignments);
          if (!n.from.empty()) {
            out += " (From";
            for (auto& f : n.from) out += " {" + sexpr(f) + "}";
            out += ")";
          }
          if (n.selection) out += " (Where " + sexpr(*n.selection) + ")";
          if (!n.returning.empty()) out += " (Returning " + items(n.returning) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstDelete>) {
          std::string out = "(Delete {" + sexpr(n.from) + "}";
          if (!n.using_.empty()) {
            out += " (Using";
            for (auto& f : n.using_) out += " {" + sexpr(f) + "}";
            out += ")";
          }
          if (n.selection) out += " (Where " + sexpr(*n.selection) + ")";
          if (!n.returning.empty()) out += " (Returning " + items(n.returning) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, AstMerge>) {
          // Target and source are table sources, so their aliases print inline, as in "t AS x
          // USING ... AS s".
          std::string out = "(Merge " + sexpr(n.target) + " USING " + sexpr(n.source) + " ON " + sexpr(n.on);
          for (auto& c : n.clauses) {
            // A match value other than Matched or NotMatched prints as NotMatchedBySource.
            out += c.match == AstMergeMatch::Matched ? " (Matched" : c.match == AstMergeMatch::NotMatched ? " (NotMatched"
                                                                                                          : " (NotMatchedBySource";
            if (c.condition) out += " AND " + sexpr(*c.condition);
            // An action that is not Update, Insert or Delete prints as DoNothing.
            std::visit(
                [&](const auto& a) {
                  using A = std::decay_t<decltype(a)>;
                  if constexpr (std::is_same_v<A, AstMergeUpdate>) out += " Update" + assignments(a.assignments);
                  else if constexpr (std::is_same_v<A, AstMergeInsert>) {
                    out += " Insert";
                    if (a.default_values) out += " DEFAULT_VALUES";
                    if (!a.columns.empty()) {
                      out += " (";
                      for (size_t i = 0; i < a.columns.size(); ++i) out += (i ? "," : "") + ident(a.columns[i]);
                      out += ")";
                    }
                    if (!a.values.empty()) out += " [" + list(a.values) + "]";
                  } else if constexpr (std::is_same_v<A, AstMergeDelete>) out += " Delete";
                  else out += " DoNothing";
                },
                c.action);
            out += ")";
          }
          return out + ")";
        } else {
          // The array is indexed by the enum's integer value, so its order must match the enum's
          // declaration, with one entry per enumerator; for example, index 3 must be Drop.
          const char* kinds[] = {"CreateTable", "CreateView", "CreateOther", "Drop", "Alter",
                                 "Explain",     "Copy",       "Set",         "Truncate", "Other"};
          // The kept source text is placed inside double quotes without escaping.
          return std::string("(Other ") + kinds[static_cast<int>(n.kind)] + " \"" + n.text + "\")";
        }
      },
      s.node);
}

std::string expr_shape(std::string_view expr, Grammar grammar) {
  // Parses one expression under the given grammar. A failure is returned as text, so a failing
  // comparison shows the parser's message in its diff.
  auto parsed = tessaline::testing::parse_expr(expr, grammar);
  if (!parsed) return "ERROR: " + parsed.error();
  return sexpr(*parsed);
}

std::string statement_shape(std::string_view sql, Grammar grammar) {
  // parse_one is used here, so the input is expected to hold a single statement; a parse failure
  // is returned as "ERROR: " plus the message.
  auto parsed = parse_one(sql, grammar);
  if (!parsed) return "ERROR: " + parsed.error();
  return sexpr(*parsed);
}

}  // namespace sql_syntax::testing
