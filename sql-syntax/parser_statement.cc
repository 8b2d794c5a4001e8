// Statements: queries, INSERT, UPDATE, DELETE, MERGE, and every other statement kept as text.

#include "sql-syntax/parser_internal.h"

#include <algorithm>
#include <iterator>

namespace sql_syntax::detail {

std::vector<AstStatement> Parser::parse_all() {
  std::vector<AstStatement> statements;
  while (true) {
    while (eat(TokenKind::Semicolon)) {
    }
    if (at(TokenKind::End)) break;
    statements.push_back(parse_statement());
    if (!at(TokenKind::Semicolon) && !at(TokenKind::End)) fail_expected("end of statement");
  }
  return statements;
}

AstStatement Parser::parse_statement() {
  const Token& t = peek();
  if (t.kind == TokenKind::LParen) return parse_query();
  if (t.kind != TokenKind::Word) fail_expected("a SQL statement");
  switch (t.keyword) {
    case Keyword::SELECT:
    case Keyword::WITH:
    case Keyword::VALUES:
      return parse_query();
    case Keyword::TABLE:
      if (!at(TokenKind::LParen, 1)) return parse_query();
      break;
    case Keyword::INSERT: return parse_insert();
    case Keyword::UPDATE: return parse_update();
    case Keyword::DELETE: return parse_delete();
    case Keyword::MERGE: return parse_merge();
    case Keyword::END: return parse_other();
    default: break;
  }
  if (is_reserved_for_expression(t.keyword)) fail_expected("a SQL statement");
  return parse_other();
}

AstInsert Parser::parse_insert() {
  expect_kw(Keyword::INSERT);
  AstInsert insert;
  if (eat_kw(Keyword::OR)) {
    // Only the conflict actions a database knows: any other word would be kept as text the
    // printer has to quote, and a quoted action no longer parses.
    static constexpr std::string_view kActions[] = {"REPLACE", "IGNORE", "ABORT", "FAIL", "ROLLBACK"};
    if (!at(TokenKind::Word)) fail_expected("REPLACE, IGNORE or another conflict action");
    std::string action(peek().text);
    for (char& c : action)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
      fail_expected("REPLACE, IGNORE or another conflict action");
    advance();
    insert.or_action = std::move(action);
  }
  expect_kw(Keyword::INTO);
  insert.table = parse_qualified_name("a table name");
  if (eat_kw(Keyword::AS)) insert.table_alias = parse_ident("an alias");
  if (at(TokenKind::LParen) && !paren_can_hold_query(pos_)) insert.columns = parse_ident_list_in_parens();
  if (at_kw(Keyword::DEFAULT) && at_kw(Keyword::VALUES, 1)) {
    advance();
    advance();
    insert.default_values = true;
  } else if (at(TokenKind::LParen) || is_query_start(pos_)) {
    parse_query_into(insert.source);
  } else {
    fail_expected("SELECT, VALUES or DEFAULT VALUES");
  }
  insert.returning = parse_returning();
  return insert;
}

std::vector<AstAssignment> Parser::parse_assignments() {
  std::vector<AstAssignment> out;
  do {
    AstAssignment a;
    if (at(TokenKind::LParen)) {
      advance();
      a.tuple = true;
      do {
        a.targets.push_back(parse_qualified_name("a column name"));
      } while (eat(TokenKind::Comma));
      expect(TokenKind::RParen, ")");
    } else {
      a.targets.push_back(parse_qualified_name("a column name"));
    }
    expect(TokenKind::Eq, "=");
    a.value = parse_expr();
    out.push_back(std::move(a));
  } while (eat(TokenKind::Comma));
  return out;
}

AstUpdate Parser::parse_update() {
  expect_kw(Keyword::UPDATE);
  AstUpdate update;
  update.target = parse_from_entry();
  expect_kw(Keyword::SET);
  update.assignments = parse_assignments();
  if (eat_kw(Keyword::FROM)) parse_from_list(update.from);
  if (eat_kw(Keyword::WHERE)) parse_expr_into(update.selection);
  update.returning = parse_returning();
  return update;
}

AstDelete Parser::parse_delete() {
  expect_kw(Keyword::DELETE);
  expect_kw(Keyword::FROM);
  AstDelete del;
  del.from = parse_from_entry();
  if (eat_kw(Keyword::USING)) parse_from_list(del.using_);
  if (eat_kw(Keyword::WHERE)) parse_expr_into(del.selection);
  del.returning = parse_returning();
  return del;
}

AstMerge Parser::parse_merge() {
  expect_kw(Keyword::MERGE);
  expect_kw(Keyword::INTO);
  AstMerge merge;
  merge.target = parse_table_source();
  expect_kw(Keyword::USING);
  merge.source = parse_table_source();
  expect_kw(Keyword::ON);
  merge.on = parse_expr();
  if (!at_kw(Keyword::WHEN)) fail_expected("WHEN");
  while (eat_kw(Keyword::WHEN)) {
    AstMergeClause clause;
    if (eat_kw(Keyword::MATCHED)) {
      clause.match = AstMergeMatch::Matched;
    } else {
      expect_kw(Keyword::NOT);
      expect_kw(Keyword::MATCHED);
      clause.match = AstMergeMatch::NotMatched;
      if (at_kw(Keyword::BY)) {
        advance();
        if (eat_kw(Keyword::SOURCE)) {
          clause.match = AstMergeMatch::NotMatchedBySource;
        } else {
          expect_kw(Keyword::TARGET);
        }
      }
    }
    if (eat_kw(Keyword::AND)) clause.condition = parse_expr();
    expect_kw(Keyword::THEN);
    bool inserting_allowed = clause.match == AstMergeMatch::NotMatched;
    if (at_kw(Keyword::UPDATE) && !inserting_allowed) {
      advance();
      expect_kw(Keyword::SET);
      clause.action = AstMergeUpdate{parse_assignments()};
    } else if (at_kw(Keyword::DELETE) && !inserting_allowed) {
      advance();
      clause.action = AstMergeDelete{};
    } else if (at_kw(Keyword::INSERT) && inserting_allowed) {
      advance();
      AstMergeInsert insert;
      if (at_kw(Keyword::DEFAULT) && at_kw(Keyword::VALUES, 1)) {
        advance();
        advance();
        insert.default_values = true;
      } else {
        if (at(TokenKind::LParen)) insert.columns = parse_ident_list_in_parens();
        expect_kw(Keyword::VALUES);
        DepthGuard guard(*this);
        expect(TokenKind::LParen, "(");
        insert.values = parse_expr_list();
        expect(TokenKind::RParen, ")");
      }
      clause.action = std::move(insert);
    } else if (at_kw(Keyword::DO) && at_kw(Keyword::NOTHING, 1)) {
      advance();
      advance();
      clause.action = AstMergeDoNothing{};
    } else {
      fail_expected(inserting_allowed ? "INSERT or DO NOTHING" : "UPDATE, DELETE or DO NOTHING");
    }
    merge.clauses.push_back(std::move(clause));
  }
  return merge;
}

AstOtherStatement Parser::parse_other() {
  const Token& first = peek();
  AstOtherStatement other;
  auto word_is = [&](size_t k, std::string_view upper) { return at_word(upper, k); };
  if (word_is(0, "CREATE")) {
    // CREATE [OR REPLACE] [TEMP | TEMPORARY | ...] TABLE / VIEW / MATERIALIZED VIEW ...
    size_t k = 1;
    if (at_kw(Keyword::OR, k) && at_kw(Keyword::REPLACE, k + 1)) k += 2;
    while (word_is(k, "TEMP") || word_is(k, "TEMPORARY") || word_is(k, "GLOBAL") || word_is(k, "LOCAL") ||
           word_is(k, "UNLOGGED") || word_is(k, "TRANSIENT") || word_is(k, "EXTERNAL"))
      ++k;
    if (at_kw(Keyword::TABLE, k)) {
      other.kind = AstOtherKind::CreateTable;
    } else if (at_kw(Keyword::VIEW, k) || (at_kw(Keyword::MATERIALIZED, k) && at_kw(Keyword::VIEW, k + 1)) ||
               (word_is(k, "RECURSIVE") && at_kw(Keyword::VIEW, k + 1))) {
      other.kind = AstOtherKind::CreateView;
    } else {
      other.kind = AstOtherKind::CreateOther;
    }
  } else if (word_is(0, "DROP")) {
    other.kind = AstOtherKind::Drop;
  } else if (word_is(0, "ALTER")) {
    other.kind = AstOtherKind::Alter;
  } else if (word_is(0, "EXPLAIN")) {
    other.kind = AstOtherKind::Explain;
  } else if (word_is(0, "COPY")) {
    other.kind = AstOtherKind::Copy;
  } else if (word_is(0, "SET")) {
    other.kind = AstOtherKind::Set;
  } else if (word_is(0, "TRUNCATE")) {
    other.kind = AstOtherKind::Truncate;
  } else {
    other.kind = AstOtherKind::Other;
  }
  // The statement runs to the next ";" outside any string, identifier, comment (the tokenizer
  // settled those) and parentheses.
  size_t last_end = first.offset;
  size_t open_parens = 0;
  while (!at(TokenKind::End) && !(open_parens == 0 && at(TokenKind::Semicolon))) {
    const Token& t = advance();
    if (t.kind == TokenKind::LParen) ++open_parens;
    if (t.kind == TokenKind::RParen && open_parens > 0) --open_parens;
    last_end = t.end_offset();
  }
  other.text = std::string(sql_.substr(first.offset, last_end - first.offset));
  return other;
}

}  // namespace sql_syntax::detail
