// Queries: WITH, set operations, SELECT blocks, FROM clauses and joins.

#include <algorithm>
#include <cstdlib>

#include "sql-syntax/parser_internal.h"

namespace sql_syntax::detail {

namespace {

// Words reserved as aliases only because they modify a preceding table.
bool is_table_modifier(Keyword k) {
  // parse_table_source refuses a table name that is a word reserved as an alias, except these six,
  // which pass that check and go on to be read as a qualified name.
  return k == Keyword::FINAL || k == Keyword::FORMAT || k == Keyword::PREWHERE || k == Keyword::SAMPLE ||
         k == Keyword::SETTINGS || k == Keyword::TABLESAMPLE;
}

// The kind test keeps a non-word token from matching through its keyword field alone; FETCH uses
// this to find where its optional quantity stops.
bool is_rows_word(const Token& t) {
  return t.kind == TokenKind::Word && (t.keyword == Keyword::ROW || t.keyword == Keyword::ROWS);
}

}  // namespace

// Builds a query by value through parse_query_fill; callers that already own storage for the
// query, such as parse_all, call parse_query_fill on it directly.
AstQuery Parser::parse_query() {
  AstQuery query;
  parse_query_fill(query);
  return query;
}

void Parser::parse_query_fill(AstQuery& query) {
  // One nesting level for the whole query, held while this call runs, so subqueries reached
  // through the body and tail count on top of it.
  DepthGuard guard(*this);
  note_query();
  // WITH is optional; emplace creates the clause only when the keyword is there, and parse_with
  // consumes WITH itself.
  if (at_kw(Keyword::WITH)) parse_with(query.with.emplace());
  // Built in its heap block.
  query.body.build([&] { return parse_set_expr(0); });
  // ORDER BY, LIMIT, OFFSET, FETCH and locking clauses are read after the whole set expression, so
  // they belong to the union as a whole rather than to its last operand.
  parse_query_tail(query);
}

void Parser::parse_query_into(Box<AstQuery>& slot) {
  // Built in its heap block: no temporary query to move and destroy.
  slot.build([&] { return parse_query(); });
  // note_boxed_query receives the query's address only after the query is fully built in its box.
  note_boxed_query(slot.get());
}

void Parser::parse_query_tail(AstQuery& query) {
  // ORDER must be followed by BY; otherwise nothing is consumed and the tail goes on to LIMIT and
  // the rest.
  if (at_kw(Keyword::ORDER) && at_kw(Keyword::BY, 1)) {
    advance();
    advance();
    // ORDER BY ALL, where the dialect has it, takes one optional direction and an optional NULLS
    // placement instead of a list; asc and nulls_first keep their defaults when those words are
    // absent.
    if (f_.order_by_all && at_kw(Keyword::ALL)) {
      advance();
      AstOrderByAll& all = query.order_by_all.emplace();
      if (eat_kw(Keyword::ASC)) {
        all.asc = true;
      } else if (eat_kw(Keyword::DESC)) {
        all.asc = false;
      }
      if (eat_kw(Keyword::NULLS)) {
        if (eat_kw(Keyword::FIRST)) {
          all.nulls_first = true;
        } else {
          // After NULLS only FIRST or LAST may follow; expect_kw reports any other token.
          expect_kw(Keyword::LAST);
          all.nulls_first = false;
        }
      }
    } else {
      query.order_by = parse_order_by_list();
    }
  }
  // LIMIT, OFFSET and FETCH may come in any order, each at most once: a clause already read is no
  // longer matched, so a second LIMIT stops the loop and is left to the caller.
  bool seen_limit = false;
  while (true) {
    if (!seen_limit && at_kw(Keyword::LIMIT)) {
      advance();
      seen_limit = true;
      if (f_.limit_all && at_kw(Keyword::ALL)) {
        advance();
        query.limit_all = true;
      } else if (f_.limit_percent && at(TokenKind::Number) && at(TokenKind::Percent, 1) && ends_limit_percent(2)) {
        parse_literal_into(query.limit);
        // The number was read as a literal; this advance consumes the percent sign.
        advance();
        query.limit_percent = AstLimitPercent::Sign;
      } else {
        parse_expr_into(query.limit);
        // The word form, LIMIT n PERCENT, may follow any expression, not only a number.
        if (f_.limit_percent && eat_kw(Keyword::PERCENT)) query.limit_percent = AstLimitPercent::Word;
      }
      continue;
    }
    // query.offset serves as the flag that OFFSET was already read.
    if (!query.offset && at_kw(Keyword::OFFSET)) {
      advance();
      AstOffset offset;
      parse_expr_into(offset.value);
      // A ROW or ROWS after the offset value is taken only with FETCH support, and which of the
      // two words was used is recorded.
      if (f_.fetch_clause && at_kw(Keyword::ROW)) {
        advance();
        offset.rows = AstRowsWord::Row;
      } else if (f_.fetch_clause && at_kw(Keyword::ROWS)) {
        advance();
        offset.rows = AstRowsWord::Rows;
      }
      query.offset = std::move(offset);
      continue;
    }
    // FETCH {FIRST|NEXT} [quantity [PERCENT]] {ROW|ROWS} {ONLY|WITH TIES}: the quantity is
    // optional, so it is parsed only when the next token is not already ROW or ROWS.
    if (f_.fetch_clause && !query.fetch && at_kw(Keyword::FETCH)) {
      advance();
      AstFetch fetch;
      if (eat_kw(Keyword::NEXT)) {
        fetch.next_word = true;
      } else {
        expect_kw(Keyword::FIRST);
      }
      if (!is_rows_word(peek())) {
        fetch.quantity = parse_binary(Precedence::Additive);
        if (eat_kw(Keyword::PERCENT)) fetch.percent = true;
      }
      if (!is_rows_word(peek())) fail_expected("ROW or ROWS");
      // advance returns the ROW or ROWS token just checked; only ROWS sets the plural flag.
      fetch.rows_plural = advance().keyword == Keyword::ROWS;
      // ORDER BY is read before this loop, so query.order_by is already complete when WITH TIES
      // checks it, and the error points at WITH, which has not been consumed yet.
      if (eat_kw(Keyword::ONLY)) {
        fetch.with_ties = false;
      } else if (f_.fetch_with_ties && at_kw(Keyword::WITH) && at_kw(Keyword::TIES, 1)) {
        // Ties are rows equal in the ordering: without one there is nothing to tie.
        if (f_.ties_need_order_by && query.order_by.empty()) fail_at(peek(), "WITH TIES needs ORDER BY");
        advance();
        advance();
        fetch.with_ties = true;
      } else {
        fail_expected("ONLY or WITH TIES");
      }
      query.fetch = std::move(fetch);
      continue;
    }
    break;
  }
  // Any number of locking clauses may follow, each starting with FOR, after every clause above.
  if (f_.locking_clauses) {
    while (at_kw(Keyword::FOR)) parse_locking_clause(query.locking.emplace_back());
  }
}

// True when the token `ahead` places after the current one is End, a semicolon, a closing
// parenthesis or a word reserved in expressions, so only those tokens let a percent sign end
// LIMIT.
bool Parser::ends_limit_percent(size_t ahead) const {
  // `LIMIT 10%` ends the clause; `LIMIT 10 % 3` is a remainder.
  const Token& t = peek(ahead);
  return t.kind == TokenKind::End || t.kind == TokenKind::Semicolon || t.kind == TokenKind::RParen ||
         (t.kind == TokenKind::Word && is_reserved_for_expression(t.keyword));
}

// SHARE, NO, KEY, NOWAIT, SKIP and LOCKED are matched as plain words with at_word rather than as
// keywords; NO KEY UPDATE is taken only when all three words are present.
void Parser::parse_locking_clause(AstLockingClause& lock) {
  expect_kw(Keyword::FOR);
  if (eat_kw(Keyword::UPDATE)) {
    lock.strength = AstLockStrength::Update;
  } else if (at_word("SHARE")) {
    advance();
    lock.strength = AstLockStrength::Share;
  } else if (at_word("NO") && at_word("KEY", 1) && at_kw(Keyword::UPDATE, 2)) {
    advance();
    advance();
    advance();
    lock.strength = AstLockStrength::NoKeyUpdate;
  } else if (at_word("KEY") && at_word("SHARE", 1)) {
    advance();
    advance();
    lock.strength = AstLockStrength::KeyShare;
  } else {
    fail_expected("UPDATE, NO KEY UPDATE, SHARE or KEY SHARE");
  }
  // OF takes one or more comma-separated qualified table names.
  if (eat_kw(Keyword::OF)) {
    do {
      lock.of.push_back(parse_qualified_name("a table name"));
    } while (eat(TokenKind::Comma));
  }
  // Without NOWAIT or SKIP LOCKED, lock.wait keeps its default.
  if (at_word("NOWAIT")) {
    advance();
    lock.wait = AstLockWait::NoWait;
  } else if (at_word("SKIP") && at_word("LOCKED", 1)) {
    advance();
    advance();
    lock.wait = AstLockWait::SkipLocked;
  }
}

// RECURSIVE applies to the whole list, not to one CTE.
void Parser::parse_with(AstWith& with) {
  expect_kw(Keyword::WITH);
  with.recursive = eat_kw(Keyword::RECURSIVE);
  // The position of the first CTE name, after WITH and any RECURSIVE; the tokens from here on are
  // what the growth estimate below divides by.
  const size_t first = pos();
  do {
    // A long WITH list would grow by doubling, moving every CTE read so far each time, and in a
    // large text the moved entries are no longer in the cache. Once the list is full at
    // kSizeCtesFrom entries, it is sized for the rest of the text at the tokens per CTE seen so
    // far (with an eighth to spare): the tokenizer gives no count for a list outside
    // parentheses, and reading ahead to count would be a pass over tokens the parse then reads
    // cold. A CTE takes seven tokens or more (its comma included), so the room made ahead stays
    // under eight bytes per token of the text.
    if (with.ctes.size() == with.ctes.capacity() && with.ctes.size() >= kSizeCtesFrom) {
      const size_t done = with.ctes.size();
      // E.g. if the list is full at 64 entries after 640 tokens and 10000 tokens remain, more is
      // 10000 * 64 / 640 = 1000 and the capacity becomes max(128, 64 + 1000 + 125 + 1) = 1190; the
      // 2 * done floor keeps growth at least doubling when the estimate is small.
      const size_t more = (token_count_ - pos()) * done / (pos() - first);
      with.ctes.reserve(std::max(2 * done, done + more + more / 8 + 1));
    }
    // The CTE is added first and filled where it stays; parse_query_into then builds its query
    // inside the entry's box.
    AstCommonTableExpr& cte = with.ctes.emplace_back();
    parse_ident_into(cte.alias.name, "a CTE name");
    if (at(TokenKind::LParen)) cte.alias.columns = parse_ident_list_in_parens();
    expect_kw(Keyword::AS);
    // materialized is set to true for MATERIALIZED and to false for NOT MATERIALIZED; with neither
    // word it keeps its default.
    if (at_kw(Keyword::MATERIALIZED)) {
      advance();
      cte.materialized = true;
    } else if (at_kw(Keyword::NOT) && at_kw(Keyword::MATERIALIZED, 1)) {
      advance();
      advance();
      cte.materialized = false;
    }
    // The CTE body must be parenthesized; it is read as a full query, so it may carry its own
    // WITH, ORDER BY and LIMIT.
    expect(TokenKind::LParen, "(");
    parse_query_into(cte.query);
    expect(TokenKind::RParen, ")");
  } while (eat(TokenKind::Comma));
}

// Precedence climbing over UNION, EXCEPT and INTERSECT: an operator is taken at this level only
// when its precedence is at least min_precedence, and its right side is parsed at one more; e.g.
// if set_operator_precedence ranks INTERSECT above UNION, a UNION b INTERSECT c reads b INTERSECT
// c as the right operand of UNION.
AstQueryBody Parser::parse_set_expr(int min_precedence) {
  AstQueryBody lhs = parse_set_operand();
  // Counts the operands of this level's chain only; each recursive call for a right side keeps its
  // own count.
  size_t operands = 1;
  while (true) {
    const Token& t = peek();
    // Any non-word token, such as ) or ;, ends the chain.
    if (t.kind != TokenKind::Word) break;
    AstSetOperator op;
    if (t.keyword == Keyword::UNION) {
      op = AstSetOperator::Union;
    } else if (t.keyword == Keyword::EXCEPT) {
      op = AstSetOperator::Except;
    } else if (t.keyword == Keyword::INTERSECT) {
      op = AstSetOperator::Intersect;
    } else {
      break;
    }
    const int precedence = set_operator_precedence(op);
    // An operator too weak for this level is left unconsumed for a caller running at a lower
    // min_precedence.
    if (precedence < min_precedence) break;
    advance();
    AstSetQuantifier quantifier = AstSetQuantifier::None;
    if (eat_kw(Keyword::ALL)) {
      quantifier = AstSetQuantifier::All;
    } else if (eat_kw(Keyword::DISTINCT)) {
      quantifier = AstSetQuantifier::Distinct;
    }
    // BY NAME may follow no quantifier or ALL, giving ByName or AllByName; after DISTINCT, BY is
    // left unread.
    if (f_.union_by_name && at_kw(Keyword::BY) && at_kw(Keyword::NAME, 1) &&
        quantifier != AstSetQuantifier::Distinct) {
      advance();
      advance();
      quantifier = quantifier == AstSetQuantifier::All ? AstSetQuantifier::AllByName : AstSetQuantifier::ByName;
    }
    // Parsing the right side at precedence + 1 makes a following operator of the same rank stop in
    // the recursive call and be taken by this loop, so a UNION b UNION c becomes (a UNION b) UNION
    // c.
    AstQueryBody rhs = parse_set_expr(precedence + 1);
    // Set operations nest like a left-deep tree that copies and teardown descend
    // recursively, so their chains get a tighter bound than expression operators.
    if (++operands > kMaxSetOperationOperands) {
      fail_at(peek(), "set operation chain longer than " + std::to_string(kMaxSetOperationOperands) + " queries");
    }
    AstSetOperation set;
    set.op = op;
    set.quantifier = quantifier;
    set.left = std::move(lhs);
    set.right = std::move(rhs);
    // The finished operation becomes the left operand of the next operator, so the tree grows to
    // the left.
    lhs = std::move(set);
  }
  return lhs;
}

AstQueryBody Parser::parse_set_operand() {
  // A fresh body is an empty SELECT block: the frequent SELECT operand is filled in place.
  AstQueryBody body;
  // A parenthesized operand is read as a full query, with its own WITH and tail, and stored as the
  // body; without the dialect flag a ( falls through to the error below.
  if (at(TokenKind::LParen) && f_.parenthesized_set_operands) {
    advance();
    AstQuery inner = parse_query();
    expect(TokenKind::RParen, ")");
    body = std::move(inner);
  } else if (at_kw(Keyword::SELECT) || (f_.from_first && at_kw(Keyword::FROM))) {
    // Both SELECT and FROM-first blocks go here; parse_select_block tells the two orders apart.
    parse_select_block(std::get<AstSelectBlock>(body.node));
  } else if (at_kw(Keyword::VALUES)) {
    body = parse_values();
  } else if (f_.table_statement && at_kw(Keyword::TABLE)) {
    // TABLE t is stored as a bare table reference to t.
    advance();
    AstTableRef ref;
    ref.name = parse_qualified_name("a table name");
    body = std::move(ref);
  } else {
    fail_expected("SELECT, VALUES or (");
  }
  return body;
}

AstValues Parser::parse_values() {
  expect_kw(Keyword::VALUES);
  // Only this list's own items may be DEFAULT, not those of a VALUES nested inside them.
  const bool defaults = default_in_values_;
  // The flag is read once and cleared before any row is parsed, so a VALUES nested in an
  // expression sees it false; it is not restored when this list ends.
  default_in_values_ = false;
  AstValues values;
  do {
    // Each row counts as its own nesting level while it is read.
    DepthGuard guard(*this);
    expect(TokenKind::LParen, "(");
    std::vector<AstExpr> row;
    if (defaults) {
      // An empty row () is accepted by both branches and stored as an empty vector.
      if (!at(TokenKind::RParen)) {
        do {
          // at_default_item decides whether the next token is DEFAULT used as a whole item; such
          // an item becomes a Default literal rather than an expression.
          if (at_default_item()) {
            advance();
            row.emplace_back(AstLiteral::of_kind(AstLiteralKind::Default));
          } else {
            parse_expr_into(row.emplace_back());
          }
        } while (eat(TokenKind::Comma));
      }
    } else if (!at(TokenKind::RParen)) {
      row = parse_expr_list();
    }
    expect(TokenKind::RParen, ")");
    values.rows.push_back(std::move(row));
  } while (eat(TokenKind::Comma));
  return values;
}

// A block is either FROM first, with or without SELECT after it, or SELECT first with an optional
// FROM; both orders then read the same WHERE to sample clauses.
void Parser::parse_select_block(AstSelectBlock& block) {
  if (f_.from_first && at_kw(Keyword::FROM)) {
    advance();
    parse_from_list(block.from);
    if (eat_kw(Keyword::SELECT)) {
      block.form = AstSelectForm::FromFirst;
      parse_projection(block);
    } else {
      // FROM t alone selects every column.
      block.form = AstSelectForm::FromOnly;
      // The implied star is stored as a real wildcard item, while form FromOnly records that the
      // text had no SELECT.
      block.projection.emplace_back().kind = AstSelectItemKind::Wildcard;
    }
  } else {
    expect_kw(Keyword::SELECT);
    parse_projection(block);
    if (eat_kw(Keyword::FROM)) parse_from_list(block.from);
  }
  parse_select_clauses(block);
}

void Parser::parse_projection(AstSelectBlock& block) {
  if (at_kw(Keyword::DISTINCT)) {
    advance();
    block.distinct.kind = AstDistinctKind::Distinct;
    // DISTINCT ON needs ( right after ON; otherwise ON is left unread and plain DISTINCT stands.
    if (f_.distinct_on && at_kw(Keyword::ON) && at(TokenKind::LParen, 1)) {
      advance();
      advance();
      block.distinct.kind = AstDistinctKind::DistinctOn;
      block.distinct.on = parse_expr_list();
      expect(TokenKind::RParen, ")");
    }
  } else if (at_kw(Keyword::ALL)) {
    advance();
    block.distinct.kind = AstDistinctKind::All;
  }
  // estimate_list_items presizes the item vector before the loop.
  block.projection.reserve(estimate_list_items());
  do {
    // DuckDB allows a trailing comma before the next clause.
    if (f_.duckdb_literals && !block.projection.empty()) {
      // Checked only after the first item, so a projection always has at least one; after a comma,
      // End, ;, ) or a keyword reserved in expressions ends the list, while a word with no keyword
      // never does.
      const Token& t = peek();
      if (t.kind == TokenKind::End || t.kind == TokenKind::Semicolon || t.kind == TokenKind::RParen ||
          (t.kind == TokenKind::Word && t.keyword != Keyword::None && is_reserved_for_expression(t.keyword)))
        break;
    }
    parse_select_item(block.projection.emplace_back());
  } while (eat(TokenKind::Comma));
}

// Each clause is optional and tried once, in this fixed order: WHERE, GROUP BY, HAVING, WINDOW,
// QUALIFY, USING SAMPLE; a clause out of this order is left unread for the caller.
void Parser::parse_select_clauses(AstSelectBlock& block) {
  if (eat_kw(Keyword::WHERE)) parse_expr_into(block.selection);
  if (at_kw(Keyword::GROUP) && at_kw(Keyword::BY, 1)) {
    advance();
    advance();
    block.group_by = parse_group_by();
  }
  if (eat_kw(Keyword::HAVING)) parse_expr_into(block.having);
  if (at_kw(Keyword::WINDOW)) {
    advance();
    do {
      AstNamedWindow w;
      // A reserved word cannot name a window; this is checked before parse_ident reads the name.
      if (at_reserved_name_word()) fail_expected("a window name");
      w.name = parse_ident("a window name");
      expect_kw(Keyword::AS);
      parse_window_spec(w.spec);
      block.windows.push_back(std::move(w));
    } while (eat(TokenKind::Comma));
  }
  if (f_.qualify && eat_kw(Keyword::QUALIFY)) parse_expr_into(block.qualify);
  // USING SAMPLE is taken only as the two-word pair; parse_sample then reads the DuckDB forms,
  // since f_.duckdb_samples is set on this path.
  if (f_.duckdb_samples && at_kw(Keyword::USING) && at_kw(Keyword::SAMPLE, 1)) {
    advance();
    advance();
    parse_sample(block.sample.emplace());
  }
}

namespace {

// DuckDB's sample sizes and seeds are plain numbers: digits with an optional fraction and
// exponent, `_` between digits.
bool is_plain_number(std::string_view text, bool integer) {
  // Empty text is refused. With integer set, only digits and _ pass; otherwise . e E + and - pass
  // too, in any position, since only the characters are checked, not their order.
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!(digit || c == '_' || (!integer && (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')))) return false;
  }
  return true;
}

}  // namespace

void Parser::parse_sample_method(AstSample& sample) {
  const Token& t = peek();
  if (!at_ident()) fail_expected("a sampling method");
  // The method name is compared case-insensitively with the three names and is consumed only after
  // it passes.
  AstIdent method = ident_from(t);
  // DuckDB knows three methods and refuses any other name when it reads the statement.
  if (!equals_ascii_upper(method.value, "SYSTEM") && !equals_ascii_upper(method.value, "BERNOULLI") &&
      !equals_ascii_upper(method.value, "RESERVOIR")) {
    fail_at(t, "Unknown sampling method " + method.value + ": expected system, bernoulli or reservoir");
  }
  advance();
  sample.method.parts.push_back(std::move(method));
}

// The size must be a Number token made only of plain-number characters; it is kept as its source
// text, not converted.
void Parser::parse_sample_size(AstSample& sample) {
  const Token& t = peek();
  if (!at(TokenKind::Number) || !is_plain_number(t.text(sql_), false)) fail_expected("a sample size");
  sample.size = std::string(advance().text(sql_));
  // The unit is %, PERCENT or ROWS; with none of them, sample.unit keeps its default.
  if (eat(TokenKind::Percent)) {
    sample.unit = AstSampleUnit::PercentSign;
  } else if (eat_kw(Keyword::PERCENT)) {
    sample.unit = AstSampleUnit::PercentWord;
  } else if (eat_kw(Keyword::ROWS)) {
    sample.unit = AstSampleUnit::Rows;
  }
  if (sample.unit == AstSampleUnit::PercentSign || sample.unit == AstSampleUnit::PercentWord) {
    // For a percentage, underscores are dropped before strtod, e.g. 1_00 becomes 100 and passes
    // while 100.5 fails; the error points at the size token t.
    std::string digits;
    for (char c : sample.size)
      if (c != '_') digits.push_back(c);
    if (std::strtod(digits.c_str(), nullptr) > 100.0) fail_at(t, "A sample percentage must be between 0 and 100");
  }
}

void Parser::parse_sample_seed(Box<AstExpr>& seed) {
  // The seed must be a Number token of digits and _ only; it is stored as a literal expression.
  if (!at(TokenKind::Number) || !is_plain_number(peek().text(sql_), true)) fail_expected("an integer seed");
  parse_literal_into(seed);
}

void Parser::parse_sample(AstSample& sample) {
  // Without DuckDB samples only the standard form is read, and its arguments and seed may be any
  // expressions, unlike the number checks of the DuckDB forms.
  if (!f_.duckdb_samples) {
    // TABLESAMPLE method(args) [REPEATABLE (seed)]
    sample.form = AstSampleForm::MethodCall;
    sample.method = parse_qualified_name("a sampling method");
    expect(TokenKind::LParen, "(");
    sample.args = parse_expr_list();
    expect(TokenKind::RParen, ")");
    if (at_word("REPEATABLE") && at(TokenKind::LParen, 1)) {
      advance();
      advance();
      parse_expr_into(sample.seed);
      expect(TokenKind::RParen, ")");
    }
    return;
  }
  const Token& start = peek();
  // The call form is chosen when ( comes first or an identifier is directly followed by (; e.g.
  // reservoir(10 ROWS) and (10%) take this branch, while 10% and 10% (bernoulli, 7) take the
  // other.
  if (at(TokenKind::LParen) || (at_ident() && at(TokenKind::LParen, 1))) {
    // [method] (size) [REPEATABLE (seed)]
    sample.form = AstSampleForm::MethodCall;
    if (!at(TokenKind::LParen)) parse_sample_method(sample);
    expect(TokenKind::LParen, "(");
    parse_sample_size(sample);
    expect(TokenKind::RParen, ")");
    if (at_word("REPEATABLE")) {
      advance();
      expect(TokenKind::LParen, "(");
      parse_sample_seed(sample.seed);
      expect(TokenKind::RParen, ")");
    }
  } else {
    // size [(method [, seed])]
    parse_sample_size(sample);
    // The parenthesized method and seed after the size are optional; without them, form keeps its
    // default.
    if (eat(TokenKind::LParen)) {
      sample.form = AstSampleForm::SizeThenMethod;
      parse_sample_method(sample);
      if (eat(TokenKind::Comma)) parse_sample_seed(sample.seed);
      expect(TokenKind::RParen, ")");
    }
  }
  // System and Bernoulli sampling draw a share of the rows; DuckDB refuses a count for them.
  if (!sample.method.parts.empty() && !equals_ascii_upper(sample.method.parts[0].value, "RESERVOIR") &&
      sample.unit != AstSampleUnit::PercentSign && sample.unit != AstSampleUnit::PercentWord) {
    // The check needs a named method: a size with no method passes with any unit, and reservoir
    // accepts either unit; e.g. bernoulli(10 ROWS) fails here while reservoir(10 ROWS) passes.
    fail_at(start, "Sampling method " + sample.method.parts[0].value + " needs a percentage, not a row count");
  }
}

// Three shapes, tried in order: a bare *, a qualified q.* found by looking ahead, else an
// expression with an optional alias after AS or a bare alias.
void Parser::parse_select_item(AstSelectListItem& item) {
  if (at(TokenKind::Star)) {
    advance();
    item.kind = AstSelectItemKind::Wildcard;
    // A bare `*` makes no block for the parts it does not have.
    AstWildcardOptions options = parse_wildcard_options();
    if (!options.exclude.empty() || !options.replace.empty()) item.wildcard().options = std::move(options);
    return;
  }
  size_t star_ahead = 0;
  // The dot one token ahead is a quick test before at_qualified_wildcard scans the dotted name.
  if (at(TokenKind::Dot, 1) && at_qualified_wildcard(star_ahead)) {
    item.kind = AstSelectItemKind::QualifiedWildcard;
    AstWildcardParts& parts = item.wildcard();
    // The qualifier is read by the usual name rule; the dot and star that the lookahead found are
    // then consumed with expect.
    parse_qualified_name_into(parts.qualifier, "a name");
    expect(TokenKind::Dot, ".");
    expect(TokenKind::Star, "*");
    parts.options = parse_wildcard_options();
    return;
  }
  parse_expr_into(item.expr);
  if (eat_kw(Keyword::AS)) {
    item.kind = AstSelectItemKind::ExprWithAlias;
    parse_ident_into(item.alias, "an alias");
  } else if (at_bare_alias()) {
    item.kind = AstSelectItemKind::ExprWithAlias;
    fill_ident(item.alias, step());
  }
}

// EXCLUDE takes one column or a parenthesized list; REPLACE needs ( right after the word, and each
// entry is expr AS name. Both are optional, EXCLUDE must come first, and with the dialect flag off
// nothing is read and the options are empty.
AstWildcardOptions Parser::parse_wildcard_options() {
  AstWildcardOptions options;
  if (!f_.wildcard_exclude_replace) return options;
  if (at_kw(Keyword::EXCLUDE)) {
    advance();
    if (eat(TokenKind::LParen)) {
      do {
        options.exclude.push_back(parse_ident("a column name"));
      } while (eat(TokenKind::Comma));
      expect(TokenKind::RParen, ")");
    } else {
      options.exclude.push_back(parse_ident("a column name"));
    }
  }
  if (at_kw(Keyword::REPLACE) && at(TokenKind::LParen, 1)) {
    advance();
    advance();
    do {
      AstWildcardReplace r;
      parse_expr_into(r.expr);
      expect_kw(Keyword::AS);
      r.name = parse_ident("a column name");
      options.replace.push_back(std::move(r));
    } while (eat(TokenKind::Comma));
    expect(TokenKind::RParen, ")");
  }
  return options;
}

AstGroupBy Parser::parse_group_by() {
  AstGroupBy group_by;
  // GROUP BY ALL replaces the list entirely.
  if (f_.group_by_all && at_kw(Keyword::ALL)) {
    advance();
    group_by.kind = AstGroupByKind::All;
  } else if (f_.empty_grouping_set) {
    group_by.exprs.reserve(estimate_list_items());
    do {
      // () is recognized only as two adjacent tokens and stored as an empty tuple; every other
      // item is a full expression.
      if (at(TokenKind::LParen) && at(TokenKind::RParen, 1)) {
        // GROUP BY (): the one group of all rows.
        advance();
        advance();
        group_by.exprs.emplace_back(AstTuple{});
      } else {
        parse_expr_into(group_by.exprs.emplace_back());
      }
    } while (eat(TokenKind::Comma));
  } else {
    group_by.exprs = parse_expr_list();
  }
  // WITH ROLLUP, WITH CUBE and WITH TOTALS may follow in any number and order and are kept in the
  // order read; WITH followed by any other word is left for the caller.
  while (at_kw(Keyword::WITH) &&
         (at_kw(Keyword::ROLLUP, 1) || at_kw(Keyword::CUBE, 1) || at_kw(Keyword::TOTALS, 1))) {
    advance();
    Keyword m = advance().keyword;
    group_by.modifiers.push_back(m == Keyword::ROLLUP ? AstGroupByModifier::Rollup
                                 : m == Keyword::CUBE ? AstGroupByModifier::Cube
                                                      : AstGroupByModifier::Totals);
  }
  return group_by;
}

// Comma-separated entries, each a table source with its own chain of joins.
void Parser::parse_from_list(std::vector<AstFromEntry>& entries) {
  do {
    parse_from_entry(entries.emplace_back());
  } while (eat(TokenKind::Comma));
}

// Looks ahead without consuming: k counts a leading NATURAL and words counts the join words after
// it, and only on success are all k + words tokens consumed, so a false return leaves the position
// unchanged and NATURAL alone is not taken.
bool Parser::parse_join_operator(AstJoinKind& kind, bool& natural) {
  using Op = AstJoinOperator;
  size_t k = 0;
  natural = false;
  if (at_kw(Keyword::NATURAL)) {
    natural = true;
    k = 1;
  }
  // Gives Keyword::None for any non-word token, so punctuation never matches a case.
  auto kw = [&](size_t i) { return peek(k + i).kind == TokenKind::Word ? peek(k + i).keyword : Keyword::None; };
  Op op;
  size_t words;
  switch (kw(0)) {
    case Keyword::JOIN: op = Op::Inner; words = 1; break;
    case Keyword::INNER:
      if (kw(1) != Keyword::JOIN) return false;
      op = Op::Inner;
      words = 2;
      break;
    case Keyword::LEFT:
    case Keyword::RIGHT: {
      // LEFT and RIGHT share one case and left picks the side; e.g. LEFT OUTER JOIN is three words
      // giving LeftOuter, and RIGHT ANTI JOIN gives RightAnti when semi and anti joins are on.
      bool left = kw(0) == Keyword::LEFT;
      if (kw(1) == Keyword::JOIN) {
        op = left ? Op::LeftOuter : Op::RightOuter;
        words = 2;
      } else if (kw(1) == Keyword::OUTER && kw(2) == Keyword::JOIN) {
        op = left ? Op::LeftOuter : Op::RightOuter;
        words = 3;
      } else if (f_.semi_anti_joins && kw(1) == Keyword::SEMI && kw(2) == Keyword::JOIN) {
        op = left ? Op::LeftSemi : Op::RightSemi;
        words = 3;
      } else if (f_.semi_anti_joins && kw(1) == Keyword::ANTI && kw(2) == Keyword::JOIN) {
        op = left ? Op::LeftAnti : Op::RightAnti;
        words = 3;
      } else {
        return false;
      }
      break;
    }
    case Keyword::FULL:
      if (kw(1) == Keyword::JOIN) {
        words = 2;
      } else if (kw(1) == Keyword::OUTER && kw(2) == Keyword::JOIN) {
        words = 3;
      } else {
        return false;
      }
      op = Op::FullOuter;
      break;
    case Keyword::CROSS:
      // After NATURAL, CROSS, SEMI, ANTI, ASOF and POSITIONAL joins return false, while plain
      // JOIN, INNER, LEFT, RIGHT and FULL accept it.
      if (natural || kw(1) != Keyword::JOIN) return false;
      op = Op::Cross;
      words = 2;
      break;
    case Keyword::SEMI:
    case Keyword::ANTI:
      if (natural || !f_.semi_anti_joins || kw(1) != Keyword::JOIN) return false;
      op = kw(0) == Keyword::SEMI ? Op::Semi : Op::Anti;
      words = 2;
      break;
    case Keyword::ASOF:
      if (natural || !f_.asof_join) return false;
      if (kw(1) == Keyword::JOIN) {
        words = 2;
      } else if (kw(1) == Keyword::LEFT && kw(2) == Keyword::JOIN) {
        kind.asof_left = true;
        words = 3;
      } else {
        return false;
      }
      op = Op::AsOf;
      break;
    case Keyword::POSITIONAL:
      if (natural || !f_.positional_join || kw(1) != Keyword::JOIN) return false;
      op = Op::Positional;
      words = 2;
      break;
    default:
      return false;
  }
  for (size_t i = 0; i < k + words; ++i) advance();
  kind.op = op;
  return true;
}

AstFromEntry Parser::parse_from_entry() {
  AstFromEntry entry;
  parse_from_entry(entry);
  return entry;
}

void Parser::parse_from_entry(AstFromEntry& entry) {
  parse_table_source(entry.relation);
  while (true) {
    // A fresh kind for each join, so asof_left from an earlier join cannot carry over.
    AstJoinKind kind;
    bool natural = false;
    if (!parse_join_operator(kind, natural)) break;
    AstJoin& join = entry.joins.emplace_back();
    join.kind = std::move(kind);
    parse_table_source(join.relation);
    // The constraint is decided after the right side is read: NATURAL first, then CROSS and
    // POSITIONAL with none, else ON or USING is required.
    AstJoinOperator op = join.kind.op;
    if (natural) {
      join.kind.constraint = AstJoinNatural{};
    } else if (op == AstJoinOperator::Cross || op == AstJoinOperator::Positional) {
      join.kind.constraint = AstJoinConstraintNone{};
    } else if (eat_kw(Keyword::ON)) {
      parse_expr_into(join.kind.constraint.emplace<AstJoinOn>().expr);
    } else if (at_kw(Keyword::USING)) {
      advance();
      join.kind.constraint = AstJoinUsing{parse_ident_list_in_parens()};
    } else {
      fail_expected("ON or USING");
    }
  }
}

AstTableSource Parser::parse_table_source() {
  AstTableSource source;
  parse_table_source(source);
  return source;
}

void Parser::parse_table_source(AstTableSource& source) {
  DepthGuard guard(*this);
  // LATERAL takes either a parenthesized subquery or a function call with arguments, each with an
  // optional alias.
  if (f_.lateral && at_kw(Keyword::LATERAL)) {
    advance();
    if (at(TokenKind::LParen)) {
      advance();
      AstDerivedTable derived;
      derived.lateral = true;
      parse_query_into(derived.subquery);
      expect(TokenKind::RParen, ")");
      parse_optional_table_alias(derived.alias);
      source = std::move(derived);
      return;
    }
    AstLateralFunction fn;
    // LATERAL at(x) calls at, but no database calls LATERAL union(x).
    if (at(TokenKind::Word) && is_reserved_for_expression(peek().keyword)) fail_expected("a function name");
    fn.name = parse_qualified_name("a function name");
    fn.args = parse_table_function_args();
    parse_optional_table_alias(fn.alias);
    source = std::move(fn);
    return;
  }
  // A ( holds either a subquery or a nested join; paren_can_hold_query decides from the position
  // of ( before anything is consumed.
  if (at(TokenKind::LParen)) {
    size_t open = pos();
    if (paren_can_hold_query(open)) {
      advance();
      AstDerivedTable derived;
      parse_query_into(derived.subquery);
      expect(TokenKind::RParen, ")");
      parse_optional_table_alias(derived.alias);
      if (f_.duckdb_samples && eat_kw(Keyword::TABLESAMPLE)) parse_sample(derived.sample.emplace());
      source = std::move(derived);
      return;
    }
    // With statement subqueries on, ( SUMMARIZE, ( DESCRIBE and ( SHOW are refused with a message
    // naming the word, pointing at the token after (.
    if (f_.statement_subqueries) {
      for (std::string_view word : {"SUMMARIZE", "DESCRIBE", "SHOW"}) {
        if (at_word(word, 1)) fail_at(token_at(open + 1), std::string(word) + " as a table is not supported");
      }
    }
    // Anything else in parentheses is a FROM entry with joins, e.g. (a JOIN b ON x) AS j.
    advance();
    AstNestedJoin nested;
    nested.entry = parse_from_entry();
    expect(TokenKind::RParen, ")");
    parse_optional_table_alias(nested.alias);
    source = std::move(nested);
    return;
  }
  // UNNEST takes a list of expressions, an optional WITH ORDINALITY and an optional alias.
  if (at_kw(Keyword::UNNEST) && at(TokenKind::LParen, 1)) {
    advance();
    advance();
    AstUnnest unnest;
    unnest.exprs = parse_expr_list();
    expect(TokenKind::RParen, ")");
    if (at_kw(Keyword::WITH) && at_kw(Keyword::ORDINALITY, 1)) {
      advance();
      advance();
      unnest.with_ordinality = true;
    }
    parse_optional_table_alias(unnest.alias);
    source = std::move(unnest);
    return;
  }
  // TABLE(expr) wraps a single expression as a table function; TABLE without ( is not handled
  // here.
  if (at_kw(Keyword::TABLE) && at(TokenKind::LParen, 1)) {
    advance();
    advance();
    AstTableFunction fn;
    fn.expr = parse_expr();
    expect(TokenKind::RParen, ")");
    parse_optional_table_alias(fn.alias);
    source = std::move(fn);
    return;
  }
  if (f_.duckdb_literals && at(TokenKind::String)) {
    // DuckDB reads a file named by a string as a table: FROM 'data.csv'. The name keeps its
    // single quotes as its quote style.
    const Token& t = advance();
    AstNamedTable file;
    file.name.parts.push_back(AstIdent{string_literal(t).text, '\'', AstSpan(t.line, t.column)});
    parse_optional_table_alias(file.alias);
    if (eat_kw(Keyword::TABLESAMPLE)) parse_sample(file.sample.emplace());
    source = std::move(file);
    return;
  }
  if (at(TokenKind::Word) && is_reserved_for_alias(peek().keyword) && !is_table_modifier(peek().keyword))
    fail_expected("a table name");
  // FROM ONLY t (PostgreSQL inheritance) has no tree form; refuse it rather than read ONLY as
  // a table named "only" with the alias t.
  if (at_kw(Keyword::ONLY) && at_ident(1)) fail_expected("a table name");
  // A fresh source is an empty named table: filled where it stays.
  AstNamedTable& table = std::get<AstNamedTable>(source.node);
  parse_qualified_name_into(table.name, "a table name");
  // A ( right after the name makes the table a function call with arguments.
  if (at(TokenKind::LParen)) table.args = parse_table_function_args();
  parse_optional_table_alias(table.alias);
  // TABLESAMPLE is read for DuckDB, or for the standard method-call form only when the table took
  // no arguments.
  if ((f_.duckdb_samples || (f_.tablesample_method_calls && !table.args)) && eat_kw(Keyword::TABLESAMPLE)) {
    parse_sample(table.sample.emplace());
  }
}

// Returns an empty list when RETURNING is absent; otherwise one or more items read as in a
// projection, so wildcards and aliases are allowed.
std::vector<AstSelectListItem> Parser::parse_returning() {
  std::vector<AstSelectListItem> items;
  if (!eat_kw(Keyword::RETURNING)) return items;
  do {
    parse_select_item(items.emplace_back());
  } while (eat(TokenKind::Comma));
  return items;
}

}  // namespace sql_syntax::detail
