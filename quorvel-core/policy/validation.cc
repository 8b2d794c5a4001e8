/*
 * Checks a parsed policy constraint against the table catalog and against the policy's sources,
 * sink and dimension tables. It returns the first problem as a RewriteError, or nothing when every
 * check passes. Three expression walks gather sets of lower-cased source columns: those used
 * outside any aggregate or non-row-level function, those compared by = or <> with a sink column,
 * and those compared with something that is not a qualified column. validate_zvk_policy_parsed
 * runs its checks in a fixed order, so an earlier failure hides later ones.
 * validate_constraint_expression only parses the text and checks qualification.
 */
#include "quorvel-core/policy/validation.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel-core/policy/predicate_walk.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

namespace {

using diagnostics::ErrorKind;
using diagnostics::RewriteError;
using names::QualifiedColumn;
using names::TableKey;
using sql_syntax::AstExpr;
using sql_syntax::AstExprKind;

// Phase labels attached to errors: the catalog checks, and the parse-only check of
// validate_constraint_expression.
constexpr std::string_view kCatalogPhase = "catalog_validation";
constexpr std::string_view kSyntaxPhase = "constraint_syntax";
// A qualifier that always stands for the sink, even when the policy names no sink.
constexpr std::string_view kOutputQualifier = "_output_";

using ColumnSet = absl::flat_hash_set<std::string>;
using ColumnSets = absl::flat_hash_map<TableKey, ColumnSet>;

// Only a compound identifier gives a column, and only when from_compound_identifier accepts its
// parts.
std::optional<QualifiedColumn> compound_column(const AstExpr& expr) {
  const auto* compound = expr.as<sql_syntax::AstCompoundIdent>();
  if (compound == nullptr) return std::nullopt;
  return QualifiedColumn::from_compound_identifier(compound->parts);
}

TableKey qualifier_key(const QualifiedColumn& column) { return TableKey::from_table(names::TableName(column.qualifier)); }

// Both halves are lower-cased, matching the ascii_lower of collect_source_sink_equality_pairs, so
// all three collected sets compare by the same text.
std::string joined_lower(const QualifiedColumn& column) {
  std::string out = text::ascii_lower(column.qualifier);
  out += '.';
  out += text::ascii_lower(column.column);
  return out;
}

std::string join(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

bool is_row_level_scalar_function(std::string_view name) {
  return std::find(ROW_LEVEL_SCALAR_FUNCTIONS.begin(), ROW_LEVEL_SCALAR_FUNCTIONS.end(), name) !=
         ROW_LEVEL_SCALAR_FUNCTIONS.end();
}

// Every leading and trailing double quote is removed; quotes in the middle stay.
std::string_view strip_double_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The normalised column names the catalog lists for a table, or nothing for an unknown table.
std::optional<ColumnSet> catalog_column_set(const TableCatalog& catalog, std::string_view table) {
  // Names go through names::normalize_key, the same normalisation that step 8 applies to
  // referenced columns before looking them up.
  auto columns = catalog.columns(table);
  if (!columns) return std::nullopt;
  ColumnSet out;
  out.reserve(columns->size());
  for (const std::string& column : *columns) out.insert(names::normalize_key(column));
  return out;
}

RewriteError unqualified_error(std::span<const std::string> columns, const std::string& constraint,
                               std::string_view phase) {
  return RewriteError::catalog_with_context(
      ErrorKind::UnqualifiedColumn,
      "All columns in constraints and dimensions must be qualified with table names. Unqualified columns found: " +
          join(columns),
      std::nullopt, std::nullopt, constraint, phase);
}

RewriteError unknown_table(std::string message, const std::string& table, const std::string& constraint) {
  return RewriteError::catalog_with_context(ErrorKind::UnknownTable, std::move(message), table, std::nullopt,
                                            constraint, kCatalogPhase);
}

RewriteError unknown_column(const QualifiedColumn& ref, std::string_view where, std::string_view table,
                            const std::string& constraint) {
  std::string message = "Column '" + ref.qualifier + "." + ref.column + "' referenced in constraint does not exist in ";
  message += where;
  message += " table '";
  message += table;
  message += "'";
  return RewriteError::catalog_with_context(ErrorKind::UnknownColumn, std::move(message), ref.qualifier, ref.column,
                                            constraint, kCatalogPhase);
}

// The message lists each source quoted by sql::debug_quoted, and shows the sink as Some(...)
// around its quoted name, or as None.
RewriteError table_of_no_role(const QualifiedColumn& ref, std::span<const std::string> sources,
                              const std::optional<std::string>& sink, const std::string& constraint) {
  std::string message = "Column '" + ref.qualifier + "." + ref.column + "' referenced in constraint references table '" +
                        ref.qualifier + "', which is not in sources ([";
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) message += ", ";
    message += sql::debug_quoted(sources[i]);
  }
  message += "]) or sink ('";
  if (sink) {
    message += "Some(";
    message += sql::debug_quoted(*sink);
    message += ")";
  } else {
    message += "None";
  }
  message += "')";
  return RewriteError::catalog_with_context(ErrorKind::UnknownColumn, std::move(message), ref.qualifier, ref.column,
                                            constraint, kCatalogPhase);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Expression walks

void UnaggregatedSourceColumnCollector::visit_expr_with_context(const AstExpr& expr, bool inside_aggregate,
                                                                bool inside_other_function) {
  // State that the walk passes down to nested nodes; the callback updates it when it meets a
  // function call.
  struct Marks {
    bool inside_aggregate;
    bool inside_other_function;
  };
  // Columns are recorded in order of first occurrence: the walk is in pre-order.
  sql_syntax::walk_expr_with(
      kUnaggregatedColumnWalk, expr, Marks{inside_aggregate, inside_other_function},
      [this](const AstExpr& node, Marks& marks) {
        if (node.kind() == AstExprKind::CompoundIdentifier) {
          // A column under an aggregate, or under a function outside the row-level list, is not
          // reported.
          if (marks.inside_aggregate || marks.inside_other_function) return sql_syntax::WalkStep::Enter;
          std::optional<QualifiedColumn> column = compound_column(node);
          // Columns whose qualifier is not a source key, such as sink or dimension columns, are
          // ignored.
          if (!column || !source_table_keys.contains(qualifier_key(*column))) return sql_syntax::WalkStep::Enter;
          std::string text = joined_lower(*column);
          // seen drops repeats, so a column used twice is reported once.
          if (seen.insert(text).second) collected.push_back(std::move(text));
        } else if (const auto* call = node.as<sql_syntax::AstFunctionCall>()) {
          // A call without an argument list is skipped with everything beneath it.
          if (call->arg_list() == nullptr) return sql_syntax::WalkStep::Skip;
          const std::string name = sql::function_name(*call);
          if (registry.is_aggregate_name(name)) {
            marks.inside_aggregate = true;
            marks.inside_other_function = false;
          } else {
            // A row-level scalar function leaves its columns countable, as in lower(t.x). The name
            // is matched after stripping quotes and lower-casing.
            marks.inside_other_function = !is_row_level_scalar_function(text::ascii_lower(strip_double_quotes(name)));
          }
        }
        return sql_syntax::WalkStep::Enter;
      });
}

std::vector<std::string> unaggregated_source_columns_expr(const AstExpr& expr, const sql::AggregateRegistry& registry,
                                                          const TableKeySet& source_keys) {
  // The walk starts outside any function.
  UnaggregatedSourceColumnCollector collector{source_keys, {}, {}, registry};
  collector.visit_expr_with_context(expr, false, false);
  return std::move(collector.collected);
}

std::optional<std::string> qualified_sink_column(const AstExpr& expr, const TableKeySet& keys) {
  std::optional<QualifiedColumn> column = compound_column(expr);
  // Gives qualifier.column in its written case when the qualifier is in keys. It is called with
  // source keys as well as sink keys.
  if (!column || !keys.contains(qualifier_key(*column))) return std::nullopt;
  std::string out = std::move(column->qualifier);
  out += '.';
  out += column->column;
  return out;
}

void collect_source_sink_equality_pairs(const AstExpr& expr, const TableKeySet& source_keys,
                                        const TableKeySet& sink_keys, TextSet& out) {
  sql_syntax::walk_expr(kSinkEqualityWalk, expr, [&](const AstExpr& node) {
    const auto* op = node.as<sql_syntax::AstBinaryOp>();
    // Only = and <> count, and the source column may stand on either side: t.id = s.id and s.id <>
    // t.id both record t.id.
    if (op != nullptr && (op->op == sql_syntax::AstBinaryOperator::Eq || op->op == sql_syntax::AstBinaryOperator::NotEq)) {
      std::optional<std::string> source = qualified_sink_column(*op->left, source_keys);
      if (source && qualified_sink_column(*op->right, sink_keys)) {
        out.insert(text::ascii_lower(*source));
      } else if ((source = qualified_sink_column(*op->right, source_keys)) &&
                 qualified_sink_column(*op->left, sink_keys)) {
        out.insert(text::ascii_lower(*source));
      }
    }
    return sql_syntax::WalkStep::Enter;
  });
}

TextSet source_columns_in_sink_equality_expr(const AstExpr& expr, const TableKeySet& source_keys,
                                             const TableKeySet& sink_keys) {
  TextSet out;
  collect_source_sink_equality_pairs(expr, source_keys, sink_keys, out);
  return out;
}

void collect_implicit_uniqueness_source_columns(const AstExpr& expr, const TableKeySet& source_keys, TextSet& out) {
  using sql_syntax::AstBinaryOperator;
  sql_syntax::walk_expr(kImplicitUniquenessWalk, expr, [&](const AstExpr& node) {
    const auto* op = node.as<sql_syntax::AstBinaryOp>();
    if (op == nullptr) return sql_syntax::WalkStep::Enter;
    switch (op->op) {
      case AstBinaryOperator::Gt:
      case AstBinaryOperator::Lt:
      case AstBinaryOperator::GtEq:
      case AstBinaryOperator::LtEq:
      case AstBinaryOperator::Eq:
      case AstBinaryOperator::NotEq: {
        std::optional<QualifiedColumn> left = compound_column(*op->left);
        std::optional<QualifiedColumn> right = compound_column(*op->right);
        // A column compared with anything but another qualified column is pinned.
        if (left.has_value() != right.has_value()) {
          const QualifiedColumn& column = left ? *left : *right;
          // Only source and source-alias qualifiers are recorded; for example, t.x > 5 pins t.x,
          // while t.x = s.y pins neither.
          if (source_keys.contains(qualifier_key(column))) out.insert(joined_lower(column));
        }
        break;
      }
      default:
        break;
    }
    return sql_syntax::WalkStep::Enter;
  });
}

TextSet implicit_uniqueness_source_columns_expr(const AstExpr& expr, const TableKeySet& source_keys) {
  TextSet out;
  collect_implicit_uniqueness_source_columns(expr, source_keys, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Validation

std::optional<RewriteError> validate_zvk_policy_parsed(const TableCatalog& catalog, const sql::AggregateRegistry& registry,
                                                       std::span<const std::string> sources,
                                                       std::span<const std::string> dimension_tables,
                                                       const TextMap& dimension_aliases,
                                                       const TextMap& dimension_queries,
                                                       const std::optional<std::string>& sink,
                                                       const std::optional<std::string>& sink_alias,
                                                       const TextMap& source_aliases,
                                                       const ParsedPolicyConstraint& constraint) {
  const std::string& text = constraint.text;

  // 1. Every column is qualified.
  if (!constraint.unqualified_columns.empty()) {
    // Qualification is checked before any catalog lookup.
    return unqualified_error(constraint.unqualified_columns, text, kCatalogPhase);
  }

  // 2. Sources exist.
  ColumnSets source_columns;
  for (const std::string& source : sources) {
    std::optional<ColumnSet> columns = catalog_column_set(catalog, source);
    // The first unknown source stops validation; later tables are not looked up.
    if (!columns) return unknown_table("Source table '" + source + "' does not exist", source, text);
    source_columns.insert_or_assign(TableKey::from_source(source), std::move(*columns));
  }

  // 3. The sink exists.
  std::optional<ColumnSet> sink_columns;
  if (sink) {
    sink_columns = catalog_column_set(catalog, *sink);
    if (!sink_columns) return unknown_table("Sink table '" + *sink + "' does not exist", *sink, text);
  }

  // 4. Dimension tables exist.
  ColumnSets dimension_columns;
  TableKeySet dimension_table_keys;
  for (const std::string& table : dimension_tables) {
    std::optional<ColumnSet> columns = catalog_column_set(catalog, table);
    if (!columns) return unknown_table("Dimension table '" + table + "' does not exist", table, text);
    TableKey key = TableKey::from_source(table);
    dimension_table_keys.insert(key);
    dimension_columns.insert_or_assign(std::move(key), std::move(*columns));
  }

  // 5. Tables behind dimension aliases exist (subquery aliases have no table).
  for (const auto& [alias, table] : dimension_aliases) {
    // A subquery alias has no catalog table, so it is skipped here.
    if (dimension_queries.contains(alias)) continue;
    std::optional<ColumnSet> columns = catalog_column_set(catalog, table);
    if (!columns) return unknown_table("Dimension table '" + table + "' does not exist", table, text);
    // Both the alias and the table it names map to the table's columns, so step 8 finds them by
    // either qualifier.
    dimension_columns.insert_or_assign(TableKey::from_source(alias), *columns);
    dimension_columns.insert_or_assign(TableKey::from_source(table), std::move(*columns));
  }

  // 6. The key sets.
  TableKeySet source_keys;
  for (const std::string& source : sources) source_keys.insert(TableKey::from_source(source));
  // Source aliases count as sources for step 7; step 8 instead resolves them through
  // source_aliases.
  TableKeySet source_or_alias_keys = source_keys;
  for (const auto& entry : source_aliases) source_or_alias_keys.insert(TableKey::from_source(entry.first));
  TableKeySet sink_keys;
  if (sink) {
    const bool sink_is_a_source = std::any_of(sources.begin(), sources.end(), [&sink](const std::string& source) {
      return text::ascii_iequals(source, *sink);
    });
    // When the sink has an alias and is also a source, only the alias and the output qualifier
    // stand for the sink; otherwise the sink's own name is a sink key too.
    if (!sink_alias || !sink_is_a_source) sink_keys.insert(TableKey::from_source(*sink));
  }
  sink_keys.insert(TableKey::from_source(kOutputQualifier));
  if (sink_alias) sink_keys.insert(TableKey::from_source(*sink_alias));

  // 7. Without a sink, source columns must be aggregated unless they are single-valued.
  if (!sources.empty() && !sink) {
    const std::vector<std::string> unaggregated =
        unaggregated_source_columns_expr(constraint.expr, registry, source_or_alias_keys);
    if (!unaggregated.empty()) {
      const TextSet equalities = source_columns_in_sink_equality_expr(constraint.expr, source_or_alias_keys, sink_keys);
      const TextSet implicit = implicit_uniqueness_source_columns_expr(constraint.expr, source_or_alias_keys);
      std::vector<std::string> remaining;
      for (const std::string& column : unaggregated) {
        // Collected names are qualifier.column, and the last dot splits them; a name without a dot
        // skips the uniqueness lookup.
        const size_t dot = column.rfind('.');
        if (dot != std::string::npos &&
            catalog.is_unique_column(std::string_view(column).substr(0, dot), std::string_view(column).substr(dot + 1))) {
          continue;
        }
        if (implicit.contains(column) || equalities.contains(column)) continue;
        remaining.push_back(column);
      }
      // The remaining columns keep their first-occurrence order in the message.
      if (!remaining.empty()) {
        return RewriteError::catalog_with_context(
            ErrorKind::UnaggregatedSourceColumn,
            "Source columns in Policy constraints must be aggregated: " + join(remaining), std::nullopt,
            std::nullopt, text, kCatalogPhase);
      }
    }
  }

  // 8. Every referenced column exists in a table of the policy.
  for (const QualifiedColumn& ref : constraint.qualified_columns) {
    const TableKey key = qualifier_key(ref);
    const std::string column = names::normalize_key(ref.column);

    // source_key points at key or at aliased, and both live until the end of this iteration.
    const TableKey* source_key = nullptr;
    TableKey aliased;
    if (source_keys.contains(key)) {
      source_key = &key;
    } else if (const std::string* table = source_aliases.find(key.text())) {
      aliased = TableKey::from_source(*table);
      if (source_keys.contains(aliased)) source_key = &aliased;
    }
    if (source_key != nullptr) {
      const auto it = source_columns.find(*source_key);
      if (it == source_columns.end() || !it->second.contains(column)) {
        // The message names the resolved source table, not the alias as written.
        return unknown_column(ref, "source", source_key->text(), text);
      }
      continue;
    }

    if (sink_keys.contains(key)) {
      // Without a sink, columns under the output qualifier or the sink alias are not checked
      // against any table.
      if (sink_columns && !sink_columns->contains(column)) return unknown_column(ref, "sink", *sink, text);
      continue;
    }

    const std::string* aliased_dimension = dimension_aliases.find(key.text());
    TableKey lookup = key;
    // A qualifier that is itself a dimension table takes precedence over an alias of the same
    // spelling.
    if (!dimension_table_keys.contains(key) && aliased_dimension != nullptr) {
      lookup = TableKey::from_source(*aliased_dimension);
    }
    const auto it = dimension_columns.find(lookup);
    // A qualifier that belongs to no table of the policy is reported with
    // ErrorKind::UnknownColumn.
    if (it == dimension_columns.end()) return table_of_no_role(ref, sources, sink, text);
    if (!it->second.contains(column)) {
      return unknown_column(ref, "dimension", aliased_dimension != nullptr ? *aliased_dimension : ref.qualifier, text);
    }
  }
  return std::nullopt;
}

std::optional<RewriteError> validate_constraint_expression(std::string_view text,
                                                          const sql::DialectContext& dialect) {
  // No catalog is consulted here: the text is only parsed and checked for unqualified columns.
  auto compiled = parse_policy_constraint_with_registry(text, dialect.aggregates());
  if (!compiled.ok()) return std::move(compiled).error();
  const ParsedPolicyConstraint& constraint = compiled.value();
  if (!constraint.unqualified_columns.empty()) {
    return unqualified_error(constraint.unqualified_columns, constraint.text, kSyntaxPhase);
  }
  return std::nullopt;
}

}  // namespace quorvel::policy
