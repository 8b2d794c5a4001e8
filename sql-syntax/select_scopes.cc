#include "sql-syntax/select_scopes.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "sql-syntax/visit_children.h"

namespace sql_syntax {

namespace {

// Whether `p` lies inside the element storage of `items`.
template <class T>
bool stored_in(const void* p, const std::vector<T>& items) {
  if (items.empty()) return false;
  const std::less<const void*> before;
  return !before(p, items.data()) && before(p, items.data() + items.size());
}

bool is_leaf(AstExprKind kind) {
  return kind == AstExprKind::Identifier || kind == AstExprKind::CompoundIdentifier || kind == AstExprKind::Literal;
}

// Both constnesses from one walk: C selects const access, the reference and the scope type.
template <bool C>
class ScopeWalk {
 public:
  template <class T>
  using Q = std::conditional_t<C, const T, T>;
  using Ref = std::conditional_t<C, AstConstNodeRef, AstNodeRef>;
  using Scope = std::conditional_t<C, SelectScope, MutableSelectScope>;
  using Visit = absl::FunctionRef<void(const Scope&)>;

  ScopeWalk(Visit visit, uint32_t next_id) : visit_(visit), next_id_(next_id) {}

  uint32_t next_id() const { return next_id_; }

  void report_table_bodies(const absl::FunctionRef<void(const AstTableRef&)>* table_body) { table_body_ = table_body; }

  void query(Q<AstQuery>& query) {
    // CTEs, the body, then ORDER BY, LIMIT, OFFSET and FETCH: the enumeration's own order.
    each_child(Ref(&query), [this](Ref child) { node(child); });
  }

  void body(Q<AstQueryBody>& body) {
    if constexpr (C) {
      if (table_body_ != nullptr) {
        if (const auto* table = body.template as<AstTableRef>()) (*table_body_)(*table);
      }
    }
    each_child(Ref(&body), [this](Ref child) { node(child); });
  }

  void select(Q<AstSelectBlock>& select) {
    visit_(Scope{&select, nullptr, next_id_++});

    for (auto& entry : select.from) entry_sources(entry);
    if (select.selection) expr(*select.selection);
    if (select.having) expr(*select.having);
    for (auto& item : select.projection) {
      if (item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias) {
        expr(item.expr);
      }
    }
    for (auto& entry : select.from) entry_conditions(entry);
    for (auto& e : select.group_by.exprs) expr(e);
    if (select.qualify) expr(*select.qualify);

    // Everything the steps above did not walk (named windows, DISTINCT ON, wildcard REPLACE
    // expressions and any clause the tree gains later), in the enumeration's order.
    each_child(Ref(&select), [&](Ref child) {
      if (std::holds_alternative<Q<AstFromEntry>*>(child)) return;
      if (const auto* e = std::get_if<Q<AstExpr>*>(&child)) {
        const AstExpr* p = *e;
        // Projection expressions and GROUP BY items are stored inline in their lists; REPLACE
        // expressions of wildcards live in boxes of their own and are not matched here.
        if (p == select.selection.get() || p == select.having.get() || p == select.qualify.get() ||
            stored_in(p, select.projection) || stored_in(p, select.group_by.exprs)) {
          return;
        }
      }
      node(child);
    });
  }

  // Pre-order over the expression on an explicit work stack, so that long operator chains
  // cannot exhaust the call stack; subqueries are numbered where they stand. One work stack
  // serves every nested walk: a walk started inside another (for a subquery) works above the
  // outer walk's entries and leaves the stack as it found it.
  void expr(Q<AstExpr>& root) {
    const size_t base = stack_.size();
    stack_.push_back(Ref(&root));
    while (stack_.size() > base) {
      const Ref current = stack_.back();
      stack_.pop_back();
      auto* const* e = std::get_if<Q<AstExpr>*>(&current);
      if (e == nullptr) {
        node(current);
        continue;
      }
      const size_t first = stack_.size();
      for_each_expr_child_in_slot(**e, [this](Ref child, ChildSlot) {
        // Names and literals hold nothing; about half of all nodes are such leaves.
        if (const auto* leaf = std::get_if<Q<AstExpr>*>(&child); leaf != nullptr && is_leaf((*leaf)->kind())) return;
        stack_.push_back(child);
      });
      std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
    }
  }

  // Any node in enumeration order.
  void node(Ref ref) {
    std::visit(
        [this](auto* n) {
          using T = std::remove_const_t<std::remove_pointer_t<decltype(n)>>;
          if (n == nullptr) return;
          if constexpr (std::is_same_v<T, AstQuery>) {
            query(*n);
          } else if constexpr (std::is_same_v<T, AstQueryBody>) {
            body(*n);
          } else if constexpr (std::is_same_v<T, AstSelectBlock>) {
            select(*n);
          } else if constexpr (std::is_same_v<T, AstExpr>) {
            expr(*n);
          } else {
            each_child(Ref(n), [this](Ref child) { node(child); });
          }
        },
        ref);
  }

  void statement(Q<AstStatement>& statement) {
    const AstTableSource* done = nullptr;
    if (auto* update = statement.template as<AstUpdate>()) {
      visit_(Scope{nullptr, update, next_id_++});
    } else if (auto* merge = statement.template as<AstMerge>()) {
      if (auto* derived = merge->source.template as<AstDerivedTable>(); derived != nullptr && derived->subquery) {
        query(*derived->subquery);
        done = &merge->source;
      }
    }
    // Then every scope in the rest of the statement, in written order.
    each_child(Ref(&statement), [&](Ref child) {
      if (const auto* source = std::get_if<Q<AstTableSource>*>(&child); source != nullptr && *source == done) return;
      node(child);
    });
  }

 private:
  template <class F>
  static void each_child(Ref node, F&& f) {
    for_each_child_in_slot(node, [&f](Ref child, ChildSlot) { f(child); });
  }

  // The FROM phase of a block: what each source holds (derived tables, parenthesised joins,
  // arguments of table functions and UNNEST), sources in written order, conditions left out.
  void entry_sources(Q<AstFromEntry>& entry) {
    each_child(Ref(&entry), [this](Ref child) {
      if (auto* const* source = std::get_if<Q<AstTableSource>*>(&child)) source_contents(**source);
    });
  }

  void source_contents(Q<AstTableSource>& source) {
    each_child(Ref(&source), [this](Ref child) {
      if (auto* const* entry = std::get_if<Q<AstFromEntry>*>(&child)) {
        entry_sources(**entry);
      } else {
        node(child);
      }
    });
  }

  // The join-condition phase: each entry's conditions in written order, those of parenthesised
  // joins where the join stands.
  void entry_conditions(Q<AstFromEntry>& entry) {
    each_child(Ref(&entry), [this](Ref child) {
      if (std::holds_alternative<Q<AstTableSource>*>(child)) {
        each_child(child, [this](Ref inner) {
          if (auto* const* nested = std::get_if<Q<AstFromEntry>*>(&inner)) entry_conditions(**nested);
        });
      } else {
        node(child);
      }
    });
  }

  Visit visit_;
  uint32_t next_id_;
  const absl::FunctionRef<void(const AstTableRef&)>* table_body_ = nullptr;
  absl::InlinedVector<Ref, 32> stack_;
};

}  // namespace

void for_each_select_scope(const AstStatement& statement, absl::FunctionRef<void(const SelectScope&)> visit) {
  ScopeWalk<true>(visit, 0).statement(statement);
}

void for_each_select_scope(const AstStatement& statement, absl::FunctionRef<void(const SelectScope&)> visit,
                           absl::FunctionRef<void(const AstTableRef&)> table_body) {
  ScopeWalk<true> walk(visit, 0);
  walk.report_table_bodies(&table_body);
  walk.statement(statement);
}

void for_each_select_scope(AstStatement& statement, absl::FunctionRef<void(const MutableSelectScope&)> visit) {
  ScopeWalk<false>(visit, 0).statement(statement);
}

uint32_t for_each_select_scope(const AstQuery& query, uint32_t first_id,
                               absl::FunctionRef<void(const SelectScope&)> visit) {
  ScopeWalk<true> walk(visit, first_id);
  walk.query(query);
  return walk.next_id();
}

uint32_t for_each_select_scope(const AstQueryBody& body, uint32_t first_id,
                               absl::FunctionRef<void(const SelectScope&)> visit) {
  ScopeWalk<true> walk(visit, first_id);
  walk.body(body);
  return walk.next_id();
}

uint32_t for_each_select_scope(const AstExpr& expr, uint32_t first_id,
                               absl::FunctionRef<void(const SelectScope&)> visit) {
  ScopeWalk<true> walk(visit, first_id);
  walk.expr(expr);
  return walk.next_id();
}

bool for_each_select_block_outlined(const AstStatement& statement, const StatementOutline& outline,
                                    absl::FunctionRef<void(const AstSelectBlock&)> block,
                                    absl::FunctionRef<void(const AstTableRef&)> table_body) {
  // Every query is the statement's own, one the parser boxed (the outline lists those), or a
  // set operation's parenthesised operand, which stands in the body of another: so the bodies
  // of the first two, looked through, hold every block. Nothing else needs to be walked.
  uint32_t reached = 0;
  absl::InlinedVector<const AstQueryBody*, 16> bodies;
  auto add_query = [&reached, &bodies](const AstQuery& query) {
    ++reached;
    if (query.body) bodies.push_back(query.body.get());
  };
  if (const auto* query = statement.as<AstQuery>()) add_query(*query);
  for (const AstQuery* query : outline.boxed_queries) add_query(*query);
  while (!bodies.empty()) {
    const AstQueryBody& body = *bodies.back();
    bodies.pop_back();
    if (const auto* select = body.as<AstSelectBlock>()) {
      block(*select);
    } else if (const auto* set = body.as<AstSetOperation>()) {
      if (set->right) bodies.push_back(set->right.get());
      if (set->left) bodies.push_back(set->left.get());
    } else if (const auto* inner = body.as<AstQuery>()) {
      add_query(*inner);
    } else if (const auto* table = body.as<AstTableRef>()) {
      table_body(*table);
    }
  }
  return reached == outline.queries;
}

void for_each_direct_source(const AstFromEntry& entry, absl::FunctionRef<void(const AstTableSource&)> visit) {
  // The common entry, one table without joins, needs no stack.
  if (entry.joins.empty() && entry.relation.kind() != AstTableSourceKind::NestedJoin) {
    visit(entry.relation);
    return;
  }
  absl::InlinedVector<AstConstNodeRef, 16> pending;
  pending.push_back(&entry);
  while (!pending.empty()) {
    const AstConstNodeRef current = pending.back();
    pending.pop_back();
    const size_t first = pending.size();
    if (const auto* source = std::get_if<const AstTableSource*>(&current)) {
      visit(**source);
      if ((*source)->kind() != AstTableSourceKind::NestedJoin) continue;
      for_each_child_in_slot(current, [&pending](AstConstNodeRef child, ChildSlot) {
        if (std::holds_alternative<const AstFromEntry*>(child)) pending.push_back(child);
      });
    } else {
      for_each_child_in_slot(current, [&pending](AstConstNodeRef child, ChildSlot) {
        if (std::holds_alternative<const AstTableSource*>(child)) pending.push_back(child);
      });
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
}

}  // namespace sql_syntax
