// Statements: queries, INSERT, UPDATE, DELETE, MERGE, and every other statement kept as text.

#include "sql-syntax/parser_internal.h"

#include <algorithm>
#include <iterator>

namespace sql_syntax::detail {

// Any run of semicolons before a statement is skipped, so empty statements and a trailing ;
// produce nothing; each statement must be followed by ; or End, and that ; is consumed on the next
// pass.
std::vector<AstStatement> Parser::parse_all() {
  std::vector<AstStatement> statements;
  while (true) {
    while (eat(TokenKind::Semicolon)) {
    }
    if (at(TokenKind::End)) break;
    // When an outline list is given, one entry is added for each statement, before the statement
    // is parsed.
    if (outlines_ != nullptr) outlines_->emplace_back();
    if (at_query_statement()) {
      // A query, nearly every statement, is built where the list keeps it: a query built
      // aside would be moved twice (into a statement, then into the list) and its emptied
      // shells destroyed, each move and destruction a dispatch on the node's kind.
      parse_query_fill(std::get<AstQuery>(statements.emplace_back().node));
    } else {
      // Every other start, WITH included, goes through parse_statement.
      statements.push_back(parse_statement());
    }
    if (!at(TokenKind::Semicolon) && !at(TokenKind::End)) fail_expected("end of statement");
  }
  return statements;
}

// The query starts of parse_statement without WITH: (, SELECT, VALUES, FROM when FROM-first is on,
// and TABLE not followed by (.
bool Parser::at_query_statement() const {
  const Token& t = peek();
  if (t.kind == TokenKind::LParen) return true;
  if (t.kind != TokenKind::Word) return false;
  switch (t.keyword) {
    case Keyword::SELECT:
    case Keyword::VALUES:
      return true;
    case Keyword::FROM:
      return f_.from_first;
    case Keyword::TABLE:
      return f_.table_statement && !at(TokenKind::LParen, 1);
    default:
      return false;
  }
}

AstStatement Parser::parse_statement() {
  // Keywords with no statement here and words reserved in expressions fail; any other word on the
  // dialect's list of other statement words is kept as text by parse_other.
  const Token& t = peek();
  if (t.kind == TokenKind::LParen) return parse_query();
  if (t.kind != TokenKind::Word) fail_expected("a SQL statement");
  switch (t.keyword) {
    case Keyword::WITH:
      return parse_with_statement();
    case Keyword::SELECT:
    case Keyword::VALUES:
      return parse_query();
    case Keyword::FROM:
      if (f_.from_first) return parse_query();
      break;
    case Keyword::TABLE:
      if (f_.table_statement && !at(TokenKind::LParen, 1)) return parse_query();
      break;
    case Keyword::INSERT: return parse_insert();
    case Keyword::UPDATE: return parse_update();
    case Keyword::DELETE: return parse_delete();
    case Keyword::MERGE:
      if (f_.merge_statement) return parse_merge();
      break;
    // END is kept as text without the word-list check.
    case Keyword::END: return parse_other();
    default: break;
  }
  if (is_reserved_for_expression(t.keyword) || !at_other_statement_word()) fail_expected("a SQL statement");
  return parse_other();
}

bool Parser::at_other_statement_word() const {
  // Walks the dialect's word list, comparing each word with the current token.
  for (size_t i = 0; i < f_.other_statement_word_count; ++i) {
    if (at_word(f_.other_statement_words[i])) return true;
  }
  return false;
}

// The WITH clause is read first and then attached to what follows: INSERT, UPDATE or DELETE when
// the dialect allows them after WITH, else a query whose body and tail are read as in
// parse_query_fill.
AstStatement Parser::parse_with_statement() {
  AstWith with;
  {
    // The same nesting level as the query the clause belongs to.
    DepthGuard guard(*this);
    parse_with(with);
  }
  if (f_.dml_with) {
    if (at_kw(Keyword::INSERT)) {
      AstInsert insert = parse_insert();
      insert.with = std::move(with);
      return insert;
    }
    if (at_kw(Keyword::UPDATE)) {
      AstUpdate update = parse_update();
      update.with = std::move(with);
      return update;
    }
    if (at_kw(Keyword::DELETE)) {
      AstDelete del = parse_delete();
      del.with = std::move(with);
      return del;
    }
  }
  // The first guard was released when the WITH clause ended, so this one covers the query at the
  // same level parse_query_fill would give it.
  DepthGuard guard(*this);
  AstQuery query;
  note_query();
  query.with = std::move(with);
  query.body.build([&] { return parse_set_expr(0); });
  parse_query_tail(query);
  return query;
}

AstInsert Parser::parse_insert() {
  expect_kw(Keyword::INSERT);
  AstInsert insert;
  if (f_.insert_or_action && eat_kw(Keyword::OR)) {
    // Only the conflict actions a database knows: any other word would be kept as text the
    // printer has to quote, and a quoted action no longer parses.
    static constexpr std::string_view kActions[] = {"REPLACE", "IGNORE", "ABORT", "FAIL", "ROLLBACK"};
    if (!at(TokenKind::Word)) fail_expected("REPLACE, IGNORE or another conflict action");
    std::string action(peek().text(sql_));
    // The action is uppercased in ASCII before the lookup, so or ignore matches and is stored as
    // IGNORE.
    for (char& c : action)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
      fail_expected("REPLACE, IGNORE or another conflict action");
    advance();
    insert.or_action = std::move(action);
  }
  expect_kw(Keyword::INTO);
  // A reserved word cannot name the target table.
  if (at_reserved_name_word()) fail_expected("a table name");
  insert.table = parse_qualified_name("a table name");
  if (eat_kw(Keyword::AS)) insert.table_alias = parse_ident("an alias");
  if (f_.insert_by_name && at_kw(Keyword::BY) && at_kw(Keyword::NAME, 1)) {
    advance();
    advance();
    insert.by_name = true;
  } else if (f_.insert_by_name && at_kw(Keyword::BY) && at_word("POSITION", 1)) {
    advance();
    advance();
    insert.by_position = true;
  }
  // BY NAME matches the source's columns by their names: there is no list to match them to.
  if (!insert.by_name && at(TokenKind::LParen) && !paren_can_hold_query(pos()))
    insert.columns = parse_ident_list_in_parens();
  // DEFAULT VALUES needs both words adjacent; a ( that could hold a query was left unread above,
  // so it goes to the source branch.
  if (at_kw(Keyword::DEFAULT) && at_kw(Keyword::VALUES, 1)) {
    advance();
    advance();
    insert.default_values = true;
  } else if (at(TokenKind::LParen) || is_query_start(pos())) {
    // DEFAULT stands for a column's default only in the rows of the VALUES list itself.
    default_in_values_ = f_.default_values_in_dml && at_kw(Keyword::VALUES);
    parse_query_into(insert.source);
    default_in_values_ = false;
  } else {
    fail_expected("SELECT, VALUES or DEFAULT VALUES");
  }
  // ON CONFLICT is read only when the dialect has it, before RETURNING.
  if (f_.on_conflict && at_kw(Keyword::ON) && at_word("CONFLICT", 1)) insert.on_conflict = parse_on_conflict();
  insert.returning = parse_returning();
  return insert;
}

AstOnConflict Parser::parse_on_conflict() {
  // The caller has already checked ON CONFLICT, so both tokens are consumed without a check.
  advance();  // ON
  advance();  // CONFLICT
  AstOnConflict conflict;
  // The target is optional: a parenthesized list with its own optional WHERE, or ON CONSTRAINT
  // name.
  if (at(TokenKind::LParen)) {
    DepthGuard guard(*this);
    advance();
    conflict.target = parse_expr_list();
    expect(TokenKind::RParen, ")");
    if (eat_kw(Keyword::WHERE)) parse_expr_into(conflict.target_where);
  } else if (f_.on_conflict_constraint && at_kw(Keyword::ON) && at_word("CONSTRAINT", 1)) {
    advance();
    advance();
    conflict.constraint = parse_ident("a constraint name");
  }
  expect_kw(Keyword::DO);
  // DO NOTHING returns at once; DO UPDATE SET reads assignments and an optional WHERE.
  if (eat_kw(Keyword::NOTHING)) return conflict;
  if (!at_kw(Keyword::UPDATE)) fail_expected("NOTHING or UPDATE");
  advance();
  expect_kw(Keyword::SET);
  conflict.do_update = true;
  conflict.assignments = parse_assignments();
  if (eat_kw(Keyword::WHERE)) parse_expr_into(conflict.selection);
  return conflict;
}

std::vector<AstAssignment> Parser::parse_assignments() {
  std::vector<AstAssignment> out;
  do {
    AstAssignment a;
    // A parenthesized target list sets tuple even with one target, e.g. (a) = 1.
    if (at(TokenKind::LParen)) {
      advance();
      a.tuple = true;
      do {
        parse_assignment_target(a.targets.emplace_back());
      } while (eat(TokenKind::Comma));
      expect(TokenKind::RParen, ")");
    } else {
      parse_assignment_target(a.targets.emplace_back());
    }
    expect(TokenKind::Eq, "=");
    // at_default_item decides whether the value is DEFAULT, stored as a Default literal rather
    // than an expression.
    if (!at_default_item()) {
      a.value = parse_expr();
    } else {
      advance();
      a.value = AstLiteral::of_kind(AstLiteralKind::Default);
    }
    out.push_back(std::move(a));
  } while (eat(TokenKind::Comma));
  return out;
}

void Parser::parse_assignment_target(AstQualifiedName& target) {
  // With qualified targets on, t.a is kept whole; otherwise only one identifier is read, and a dot
  // after it fails the = check.
  if (f_.qualified_assignment_targets) {
    target = parse_qualified_name("a column name");
    return;
  }
  // SET t.a = 1: these databases name the column alone.
  parse_ident_into(target.parts.emplace_back(), "a column name");
}

AstUpdate Parser::parse_update() {
  expect_kw(Keyword::UPDATE);
  AstUpdate update;
  // The target is a full FROM entry, so it may carry joins; SET, FROM, WHERE and RETURNING follow
  // in that order.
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
  if (f_.delete_using && eat_kw(Keyword::USING)) parse_from_list(del.using_);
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
  // At least one WHEN clause is required, and the loop reads WHEN clauses until none follows.
  if (!at_kw(Keyword::WHEN)) fail_expected("WHEN");
  while (eat_kw(Keyword::WHEN)) {
    AstMergeClause clause;
    if (eat_kw(Keyword::MATCHED)) {
      clause.match = AstMergeMatch::Matched;
    } else {
      expect_kw(Keyword::NOT);
      expect_kw(Keyword::MATCHED);
      clause.match = AstMergeMatch::NotMatched;
      // NOT MATCHED BY TARGET keeps NotMatched, while BY SOURCE gets its own kind.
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
    // Only plain NOT MATCHED clauses may insert; MATCHED and NOT MATCHED BY SOURCE may update or
    // delete, and any clause may DO NOTHING.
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
      // INSERT takes DEFAULT VALUES, or one VALUES row with an optional column list before it.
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
    // k skips OR REPLACE and any run of the listed words; e.g. CREATE OR REPLACE TEMP VIEW gives k
    // = 4 at VIEW, so the kind is CreateView.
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
  // A ; inside parentheses does not end the statement, and a ) with no open ( leaves the count at
  // zero.
  while (!at(TokenKind::End) && !(open_parens == 0 && at(TokenKind::Semicolon))) {
    const Token& t = advance();
    if (t.kind == TokenKind::LParen) ++open_parens;
    if (t.kind == TokenKind::RParen && open_parens > 0) --open_parens;
    last_end = t.end_offset();
  }
  // The text runs from the first token's start to the end of the last token read, so whitespace
  // between tokens is kept but whatever follows the last token is not.
  other.text = std::string(sql_.substr(first.offset, last_end - first.offset));
  return other;
}

}  // namespace sql_syntax::detail
