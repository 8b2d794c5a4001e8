// For every grammar: parse the input; when it parses, print each statement, parse the printed
// text again with the same grammar and print that. The printed text must parse back into one
// statement that prints identically, and into a tree of the same meaning (equal once
// parenthesis nodes are set aside: the printer may add parentheses where a grammar would read
// a chain the way DuckDB refuses, as in a = b = c). Any difference is a printer or parser
// defect and stops the run. So does an outline of the parse (parser.h) that does not account
// for every query of the statement.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/select_scopes.h"
#include "sql-syntax/precedence.h"
#include "sql-syntax/tokenizer.h"
#include "sql-syntax/visit.h"

namespace {

[[noreturn]] void fail(const char* what, sql_syntax::Grammar g, std::string_view input, const std::string& a,
                       const std::string& b) {
  std::fprintf(stderr, "%s (grammar %d)\ninput:  %.*s\nfirst:  %s\nsecond: %s\n", what, static_cast<int>(g),
               static_cast<int>(input.size()), input.data(), a.c_str(), b.c_str());
  std::abort();
}

using namespace sql_syntax;  // NOLINT

// Whether `e` is a node of a level DuckDB and PostgreSQL do not chain (comparisons, LIKE, IN,
// BETWEEN), returning its left operand.
const AstExpr* non_associative_left(const AstExpr& e) {
  if (const auto* b = e.as<AstBinaryOp>()) {
    return is_non_associative(binary_precedence(b->op)) && b->left ? &*b->left : nullptr;
  }
  if (const auto* x = e.as<AstLike>()) return x->expr ? &*x->expr : nullptr;
  if (const auto* x = e.as<AstBetween>()) return x->expr ? &*x->expr : nullptr;
  if (const auto* x = e.as<AstInList>()) return x->expr ? &*x->expr : nullptr;
  return nullptr;
}

// A chain the parser reads without recursion (a > b > c > ..., as SQLite allows; a -> b ~ c in
// PostgreSQL) prints with one parenthesis per link the printer will not leave bare. Added to the nesting the statement already used, the printed
// text can pass the nesting limit and is then refused, by design, as any input nested that
// deep is.
bool prints_chain_in_parentheses(const AstStatement& stmt) {
  bool found = false;
  for_each_descendant(AstConstNodeRef(&stmt), [&](AstConstNodeRef node) {
    if (found) return false;
    if (const auto* e = std::get_if<const AstExpr*>(&node)) {
      const AstExpr* left = non_associative_left(**e);
      found = left && non_associative_left(*left);
      const auto* b = (*e)->as<AstBinaryOp>();
      const auto* l = b && b->left ? b->left->as<AstBinaryOp>() : nullptr;
      found = found || (l && !bare_left_operand(b->op, l->op));
    }
    return !found;
  });
  return found;
}

// Whether the printed text of the input's `index`-th statement holds more parentheses than
// that statement as written: the printer wraps an operand whose precedence is too low for its
// place (a - NOT b prints a -(NOT b)), and each added pair is one more level of nesting, which
// can take a statement already near the nesting limit past it. The printed text is then
// refused, as any input nested that deep is: fail closed, not a printer fault.
bool printer_added_parentheses(std::string_view input, size_t index, std::string_view printed, Grammar g) {
  std::vector<Token> tokens;
  SyntaxError error;
  auto count_parens = [](const std::vector<Token>& list, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += list[i].kind == TokenKind::LParen;
    return n;
  };
  if (!tokenize(printed, grammar_features(g), tokens, error)) return false;
  const size_t printed_parens = count_parens(tokens, 0, tokens.size());
  tokens.clear();
  if (!tokenize(input, grammar_features(g), tokens, error)) return false;
  // Statements are the non-empty stretches between semicolons, as the parser splits them.
  size_t statement = 0;
  size_t start = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool end = tokens[i].kind == TokenKind::Semicolon || tokens[i].kind == TokenKind::End;
    if (!end) continue;
    if (i > start) {
      if (statement == index) return printed_parens > count_parens(tokens, start, i);
      ++statement;
    }
    start = i + 1;
  }
  return false;
}

// Names the printer had to quote (reserved words, names that are not plain words) read back
// double-quoted with the same text; that is the same name.
void unquote(AstIdent& id) {
  if (id.quote_style == '"') id.quote_style = 0;
}
void unquote(AstQualifiedName& name) {
  for (auto& p : name.parts) unquote(p);
}
void unquote(std::optional<AstTableAlias>& alias) {
  if (!alias) return;
  unquote(alias->name);
  for (auto& c : alias->columns) unquote(c);
}
void unquote_items(std::vector<AstSelectListItem>& items) {
  for (auto& item : items) {
    unquote(item.alias);
    if (AstWildcardParts* parts = item.wildcard_if()) {
      unquote(parts->qualifier);
      for (auto& e : parts->options.exclude) unquote(e);
      for (auto& r : parts->options.replace) unquote(r.name);
    }
  }
}

// Call arguments are an AstList, table-function arguments a std::vector.
template <class Args>
void unquote_args(Args& args) {
  for (auto& a : args) {
    unquote(a.name);
    if (auto* q = std::get_if<AstQualifiedWildcardArg>(&a.value)) unquote(q->qualifier);
  }
}

// Sets aside what printing may legitimately change: parentheses and the quoting of names.
void normalise(AstNodeRef node) {
  if (auto* e = std::get_if<AstExpr*>(&node)) {
    while (auto* n = (*e)->as<AstNested>()) {
      if (!n->inner) break;
      AstExpr inner = std::move(*n->inner);
      **e = std::move(inner);
    }
    if (auto* id = (*e)->as<AstIdent>()) unquote(*id);
    if (auto* c = (*e)->as<AstCompoundIdent>()) {
      for (auto& p : c->parts) unquote(p);
    }
    if (auto* l = (*e)->as<AstLambda>()) {
      for (auto& p : l->params) unquote(p);
    }
    if (auto* c = (*e)->as<AstCollate>()) unquote(c->collation);
    if (auto* st = (*e)->as<AstStructLiteral>()) {
      for (auto& f : st->fields) unquote(f.key);
    }
    if (auto* f = (*e)->as<AstFunctionCall>()) {
      unquote(f->name);
      if (auto* extras = f->extras_if(); extras != nullptr && extras->over) {
        if (auto* w = std::get_if<AstIdent>(&*extras->over)) unquote(*w);
        if (auto* spec = std::get_if<AstWindowSpec>(&*extras->over); spec && spec->base_window) {
          unquote(*spec->base_window);
        }
      }
      if (auto* list = f->arg_list()) unquote_args(list->args);
    }
  } else if (auto* st = std::get_if<AstStatement*>(&node)) {
    auto assignments = [](std::vector<AstAssignment>& list) {
      for (auto& a : list) {
        for (auto& t : a.targets) unquote(t);
      }
    };
    if (auto* ins = (*st)->as<AstInsert>()) {
      unquote(ins->table);
      if (ins->table_alias) unquote(*ins->table_alias);
      for (auto& c : ins->columns) unquote(c);
      unquote_items(ins->returning);
    } else if (auto* up = (*st)->as<AstUpdate>()) {
      assignments(up->assignments);
      unquote_items(up->returning);
    } else if (auto* del = (*st)->as<AstDelete>()) {
      unquote_items(del->returning);
    } else if (auto* merge = (*st)->as<AstMerge>()) {
      for (auto& clause : merge->clauses) {
        if (auto* u = std::get_if<AstMergeUpdate>(&clause.action)) assignments(u->assignments);
        if (auto* i = std::get_if<AstMergeInsert>(&clause.action)) {
          for (auto& c : i->columns) unquote(c);
        }
      }
    }
  } else if (auto* body = std::get_if<AstQueryBody*>(&node)) {
    if (auto* t = (*body)->as<AstTableRef>()) unquote(t->name);
  } else if (auto* b = std::get_if<AstSelectBlock*>(&node)) {
    unquote_items((*b)->projection);
    for (auto& w : (*b)->windows) {
      unquote(w.name);
      if (w.spec.base_window) unquote(*w.spec.base_window);
    }
  } else if (auto* q = std::get_if<AstQuery*>(&node)) {
    if ((*q)->with) {
      for (auto& cte : (*q)->with->ctes) {
        unquote(cte.alias.name);
        for (auto& c : cte.alias.columns) unquote(c);
      }
    }
  } else if (auto* f = std::get_if<AstFromEntry*>(&node)) {
    for (auto& j : (*f)->joins) {
      if (auto* u = std::get_if<AstJoinUsing>(&j.kind.constraint)) {
        for (auto& c : u->columns) unquote(c);
      }
    }
  } else if (auto* s = std::get_if<AstTableSource*>(&node)) {
    std::visit(
        [](auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, AstNamedTable>) {
            unquote(t.name);
            if (t.args) unquote_args(*t.args);
          }
          if constexpr (std::is_same_v<T, AstLateralFunction>) {
            unquote(t.name);
            unquote_args(t.args);
          }
          unquote(t.alias);
        },
        (*s)->node);
  }
  for_each_child(node, normalise);
}

bool same_meaning(const AstStatement& a, const AstStatement& b) {
  if (a == b) return true;
  AstStatement x = a;
  AstStatement y = b;
  normalise(&x);
  normalise(&y);
  return x == y;
}

// The outline a parse leaves must account for every query of the statement: the blocks read
// off it are exactly the blocks of the tree (a block it misses would be a table read that no
// policy check sees).
void check_outline(const AstStatement& stmt, const StatementOutline& outline, Grammar g, std::string_view input) {
  std::set<const AstSelectBlock*> blocks;
  size_t queries = 0;
  for_each_descendant(AstConstNodeRef(&stmt), [&](AstConstNodeRef node) {
    if (const auto* block = std::get_if<const AstSelectBlock*>(&node)) blocks.insert(*block);
    if (std::holds_alternative<const AstQuery*>(node)) ++queries;
    return true;
  });
  std::set<const AstSelectBlock*> outlined;
  const bool complete = for_each_select_block_outlined(
      stmt, outline, [&outlined](const AstSelectBlock& block) { outlined.insert(&block); }, [](const AstTableRef&) {});
  if (!complete || queries != outline.queries || outlined != blocks) {
    fail("the outline does not account for every query", g, input, std::to_string(outline.queries),
         std::to_string(queries));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sql_syntax::Grammar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql, Grammar::Sqlite, Grammar::ClickHouse, Grammar::Generic}) {
    std::vector<StatementOutline> outlines;
    auto parsed = sql_syntax::parse_statements(input, g, outlines);
    if (!parsed.ok()) continue;
    for (size_t index = 0; index < parsed->size(); ++index) {
      const AstStatement& stmt = (*parsed)[index];
      check_outline(stmt, outlines[index], g, input);
      const std::string first = sql_syntax::to_sql(stmt);
      auto reparsed = sql_syntax::parse_statements(first, g);
      if (!reparsed.ok()) {
        if (reparsed.error().kind == SyntaxError::Kind::RecursionLimit &&
            (prints_chain_in_parentheses(stmt) || printer_added_parentheses(input, index, first, g))) {
          continue;
        }
        fail("printed text does not parse", g, input, first, reparsed.error().text());
      }
      if (reparsed->size() != 1) fail("printed text is not one statement", g, input, first, "");
      const std::string second = sql_syntax::to_sql(reparsed->front());
      if (first != second) fail("second print differs", g, input, first, second);
      if (!same_meaning(reparsed->front(), stmt)) fail("printed text parses into another tree", g, input, first, second);
    }
  }
  return 0;
}
