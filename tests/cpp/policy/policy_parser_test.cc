/*
 * Tests for the policy grammar and the helpers built on it. `cut` parses from the `policy` rule
 * and pulls each clause body out with `extract_clause_body`, so the accept/reject table can
 * compare untrimmed bodies or the error message. Other tests pin the node tree of one clause,
 * parsing from other start rules, rule names and numbers, and how `PolicySyntaxError` words and
 * renders its lists. They also cover `has_clause` and `parse_raw_zvk`, which screens for required
 * keywords before parsing and then trims the bodies. A timing test keeps large, deeply nested
 * texts under a bound.
 */
#include "quorvel-core/policy/policy_parser.h"

#include <gtest/gtest.h>

#include "policy/printers.h"

#include <chrono>

namespace quorvel::policy {
namespace {

// Bodies by clause as the grammar cuts them (untrimmed), or the syntax error message.
struct Cut {
  std::optional<std::string> sources, sink, dimensions, constraint, on_fail, description;
  std::string error;  // message of the syntax error; empty when the text parses
};

// A failed parse sets only `error`, so every clause field stays empty; table rows for errors skip
// the body checks.
Cut cut(std::string_view text) {
  Cut out;
  auto parsed = PolicyZvkGrammar::parse(Rule::policy, text);
  if (!parsed) {
    out.error = parsed.error().message();
    return out;
  }
  // A successful parse yields one root node covering the whole text, and its last child is the EOI
  // node.
  EXPECT_EQ(parsed->size(), 1u);
  const PolicyNode& root = parsed->front();
  EXPECT_EQ(root.rule, Rule::policy);
  EXPECT_EQ(root.text, text);
  EXPECT_EQ(root.children.back().rule, Rule::EOI);
  for (const PolicyNode& clause : root.children) {
    // Every clause in a successful parse should carry its body child, so a miss is reported here
    // and the field is left empty.
    auto body = [&](Rule r) -> std::optional<std::string> {
      auto b = extract_clause_body(clause, r);
      EXPECT_TRUE(b.ok());
      return b.ok() ? std::optional<std::string>(b.value()) : std::nullopt;
    };
    switch (clause.rule) {
      case Rule::source_clause: out.sources = body(Rule::source_body); break;
      case Rule::sink_clause: out.sink = body(Rule::sink_body); break;
      case Rule::dimension_clause: out.dimensions = body(Rule::dimension_body); break;
      case Rule::constraint_clause: out.constraint = body(Rule::constraint_sql); break;
      case Rule::on_fail_clause: out.on_fail = body(Rule::on_fail_body); break;
      case Rule::description_clause: out.description = body(Rule::description_body); break;
      // The EOI child and any other node fall through, so only the six clause kinds fill a field.
      default: break;
    }
  }
  return out;
}

using O = std::optional<std::string>;

// An empty `error` means the text must parse and the six bodies must match; an absent optional
// means that clause must not appear.
struct GrammarCase {
  std::string text;
  O sources, sink, dimensions, constraint, on_fail, description;
  std::string error;
};

// Bodies are cut untrimmed, so trailing spaces stay in the ON FAIL body. A boundary needs
// whitespace on both sides, which keeps "x ON FAILED" in the body and makes "a=(1)ON FAIL" fail.
// Quotes and parentheses swallow boundaries inside them, while an unclosed one falls back to
// single characters.
TEST(PolicyGrammar, AcceptRejectTable) {
  // A keyword only ends the body of a clause that comes before it, so "SINK s SOURCES a" is all
  // sink body. Leading spaces are accepted before SINK, DIMENSION or CONSTRAINT but not before
  // SOURCES. Vertical tab and multibyte spaces are not whitespace here, so a boundary preceded by
  // them stays in the body.
  const std::vector<GrammarCase> cases = {
      {"SOURCES orders CONSTRAINT count(*) >= 5 ON FAIL REMOVE", "orders", {}, {}, "count(*) >= 5", "REMOVE", {}, ""},
      {"sources a Sink s dimension d constraint c on Fail KILL description why", "a", "s", "d", "c", "KILL", "why", ""},
      {"SOURCE a DIMENSIONS d CONSTRAINT c ON FAIL REMOVE", "a", {}, "d", "c", "REMOVE", {}, ""},
      {"CONSTRAINT c ON\n\tFAIL REMOVE", {}, {}, {}, "c", "REMOVE", {}, ""},
      {"CONSTRAINT x ON FAILED ON FAIL REMOVE", {}, {}, {}, "x ON FAILED", "REMOVE", {}, ""},
      {"CONSTRAINT name = 'it''s ON FAIL' ON FAIL KILL", {}, {}, {}, "name = 'it''s ON FAIL'", "KILL", {}, ""},
      {"CONSTRAINT (a ON FAIL b) ON FAIL REMOVE", {}, {}, {}, "(a ON FAIL b)", "REMOVE", {}, ""},
      {"CONSTRAINT ((a) ON FAIL b) ON FAIL REMOVE", {}, {}, {}, "((a) ON FAIL b)", "REMOVE", {}, ""},
      {"CONSTRAINT (\"x)\" ON FAIL ')') ON FAIL REMOVE", {}, {}, {}, "(\"x)\" ON FAIL ')')", "REMOVE", {}, ""},
      {"CONSTRAINT \"a ON FAIL b\" ON FAIL REMOVE", {}, {}, {}, "\"a ON FAIL b\"", "REMOVE", {}, ""},
      {"CONSTRAINT 'abc ON FAIL REMOVE", {}, {}, {}, "'abc", "REMOVE", {}, ""},
      {"CONSTRAINT (abc ON FAIL REMOVE", {}, {}, {}, "(abc", "REMOVE", {}, ""},
      {"SINK s SOURCES a CONSTRAINT c ON FAIL REMOVE", {}, "s SOURCES a", {}, "c", "REMOVE", {}, ""},
      {"SOURCES a ON FAIL b CONSTRAINT c ON FAIL d", "a ON FAIL b", {}, {}, "c", "d", {}, ""},
      {"CONSTRAINT c ON FAIL REMOVE ON FAIL KILL", {}, {}, {}, "c", "REMOVE ON FAIL KILL", {}, ""},
      {"CONSTRAINT c ON FAIL REMOVE DESCRIPTION a DESCRIPTION b", {}, {}, {}, "c", "REMOVE", "a DESCRIPTION b", ""},
      {"SOURCES SINK t CONSTRAINT c ON FAIL REMOVE", "SINK t", {}, {}, "c", "REMOVE", {}, ""},
      {"  CONSTRAINT c ON FAIL REMOVE", {}, {}, {}, "c", "REMOVE", {}, ""},
      {"CONSTRAINT c ON FAIL REMOVE  ", {}, {}, {}, "c", "REMOVE  ", {}, ""},
      {"CONSTRAINT c ON FAIL REMOVE DESCRIPTION (x", {}, {}, {}, "c", "REMOVE", "(x", ""},
      {"CONSTRAINT a\xC2\xA0ON FAIL b ON FAIL c", {}, {}, {}, "a\xC2\xA0ON FAIL b", "c", {}, ""},
      {"CONSTRAINT c\vON FAIL x ON FAIL y", {}, {}, {}, "c\vON FAIL x", "y", {}, ""},
      {"SOURCES a SINKS CONSTRAINT c ON FAIL r", "a SINKS", {}, {}, "c", "r", {}, ""},
      {"SOURCES a\r\nSINK b CONSTRAINT c ON FAIL r", "a", "b", {}, "c", "r", {}, ""},
      // failures
      {"CONSTRAINT a=(1)ON FAIL REMOVE", {}, {}, {}, {}, {}, {}, "expected on_fail_boundary or raw_until_on_fail"},
      {"CONSTRAINT c ON FAIL", {}, {}, {}, {}, {}, {}, "unexpected EOI"},
      {"CONSTRAINT ON FAIL REMOVE", {}, {}, {}, {}, {}, {}, "expected on_fail_boundary or raw_until_on_fail"},
      {"CONSTRAINT c ON FAIL REMOVE DESCRIPTION", {}, {}, {}, {}, {}, {}, "unexpected EOI"},
      {"CONSTRAINT c ON FAIL REMOVE DESCRIPTION   ", {}, {}, {}, {}, {}, {}, "expected description_body"},
      {"  SOURCES a CONSTRAINT c ON FAIL REMOVE", {}, {}, {}, {}, {}, {}, "expected sink_kw, dimension_kw, or constraint_kw"},
      {"FOO CONSTRAINT x ON FAIL REMOVE", {}, {}, {}, {}, {}, {}, "expected policy"},
      {"CONSTRAINT x > 1 CONDITION FAILS", {}, {}, {}, {}, {}, {},
       "expected on_fail_boundary or raw_until_on_fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Cut got = cut(c.text);
    // The error is compared first; when one is expected the bodies are not checked.
    EXPECT_EQ(got.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.sources, c.sources);
    EXPECT_EQ(got.sink, c.sink);
    EXPECT_EQ(got.dimensions, c.dimensions);
    EXPECT_EQ(got.constraint, c.constraint);
    EXPECT_EQ(got.on_fail, c.on_fail);
    EXPECT_EQ(got.description, c.description);
  }
}

// The parser's tree keeps no nodes under a body. The boundary node starts at the space before ON
// and keeps the double space. Its only child is the keyword node, and the root has four children:
// source, constraint and on-fail clauses, then EOI.
TEST(PolicyGrammar, NodesOfAClause) {
  const std::string text = "SOURCES a CONSTRAINT c ON  FAIL r";
  auto parsed = PolicyZvkGrammar::parse(Rule::policy, text);
  ASSERT_TRUE(parsed.ok());
  const PolicyNode& root = parsed->front();
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children[0].rule, Rule::source_clause);
  ASSERT_EQ(root.children[0].children.size(), 2u);
  EXPECT_EQ(root.children[0].children[0].rule, Rule::source_kw);
  EXPECT_EQ(root.children[0].children[0].text, "SOURCES");
  EXPECT_EQ(root.children[0].children[1].rule, Rule::source_body);
  EXPECT_TRUE(root.children[0].children[1].children.empty());
  const PolicyNode& on_fail = root.children[2];
  EXPECT_EQ(on_fail.rule, Rule::on_fail_clause);
  ASSERT_EQ(on_fail.children.size(), 2u);
  EXPECT_EQ(on_fail.children[0].rule, Rule::on_fail_boundary);
  EXPECT_EQ(on_fail.children[0].text, " ON  FAIL");
  ASSERT_EQ(on_fail.children[0].children.size(), 1u);
  EXPECT_EQ(on_fail.children[0].children[0].rule, Rule::on_fail_kw);
  EXPECT_EQ(root.children[3].rule, Rule::EOI);
  EXPECT_EQ(root.children[3].start, text.size());
}

// A start rule other than `policy` need not reach the end: the group stops before " tail". In "(a
// (b" the furthest failure is at the end of the text, where the nested quoted and group rules were
// tried. The ON FAIL keyword accepts mixed spaces and tabs between its words.
TEST(PolicyGrammar, OtherStartRules) {
  auto group = PolicyZvkGrammar::parse(Rule::paren_group, "(a (b) 'c)') tail");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->front().text, "(a (b) 'c)')");
  auto open = PolicyZvkGrammar::parse(Rule::paren_group, "(a (b");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().position, 5u);
  EXPECT_EQ(open.error().message(), "expected single_quoted, double_quoted, or paren_group");
  auto kw = PolicyZvkGrammar::parse(Rule::on_fail_kw, "on \t fail");
  ASSERT_TRUE(kw.ok());
  EXPECT_EQ(kw->front().end, 9u);
}

// Names are the enum identifiers; two numeric values are pinned as well.
TEST(PolicyGrammar, RuleNames) {
  EXPECT_EQ(rule_name(Rule::EOI), "EOI");
  EXPECT_EQ(rule_name(Rule::gap), "gap");
  EXPECT_EQ(rule_name(Rule::raw_until_dimension_end), "raw_until_dimension_end");
  EXPECT_EQ(rule_name(Rule::paren_group), "paren_group");
  EXPECT_EQ(static_cast<int>(Rule::paren_group), 33);
  EXPECT_EQ(static_cast<int>(Rule::constraint_sql), 24);
}

// No rules gives the fallback text. One rule is listed alone, two are joined by "or", three or
// more use commas and ", or". Negatives come first as "unexpected ...", then "; expected ...".
TEST(PolicySyntaxError, ListForms) {
  PolicySyntaxError e;
  EXPECT_EQ(e.message(), "unknown parsing error");
  e.positives = {Rule::constraint_clause};
  EXPECT_EQ(e.message(), "expected constraint_clause");
  e.positives = {Rule::source_kw, Rule::sink_kw, Rule::constraint_kw};
  EXPECT_EQ(e.message(), "expected source_kw, sink_kw, or constraint_kw");
  e.negatives = {Rule::EOI, Rule::on_fail_kw};
  EXPECT_EQ(e.message(), "unexpected EOI or on_fail_kw; expected source_kw, sink_kw, or constraint_kw");
  e.positives.clear();
  EXPECT_EQ(e.message(), "unexpected EOI or on_fail_kw");
}

// Position 7 falls on "d". The line and column are 1-based and the column counts characters, so
// the two-byte character is one column and "d" is column 4. The caret line copies the tab and puts
// one space for each other character.
TEST(PolicySyntaxError, RenderingShowsLineAndCaret) {
  PolicySyntaxError e;
  e.positives = {Rule::policy};
  e.position = 7;
  EXPECT_EQ(e.render("ab\n\tc\xC3\xA4" "d x\nnext"),
            " --> 2:4\n"
            "  |\n"
            "2 | \tc\xC3\xA4" "d x\n"
            "  | \t  ^---\n"
            "  |\n"
            "  = expected policy");
  // At a line break the line is shown with its breaks made visible.
  e.position = 3;
  // Position 3 is the carriage return, shown as column 4, with each break character replaced by a
  // visible symbol.
  EXPECT_EQ(e.render("abc\r\ndef"),
            " --> 1:4\n"
            "  |\n"
            "1 | abc\xE2\x90\x8D\xE2\x90\x8A\n"
            "  |    ^---\n"
            "  |\n"
            "  = expected policy");
  // Line numbers of two digits widen the margin.
  std::string many(11, '\n');
  e.position = many.size();
  EXPECT_EQ(e.render(many + "x"),
            "  --> 12:1\n"
            "   |\n"
            "12 | x\n"
            "   | ^---\n"
            "   |\n"
            "   = expected policy");
}

// Single words must stand alone: a following "(" or "S" stops the match, while multibyte
// separators still count as word breaks. The phrase is found even inside "CONDITION FAILS", but
// its two words must be split by exactly one space.
TEST(HasClause, WordsAndPhrases) {
  EXPECT_TRUE(has_clause("constraint x", "CONSTRAINT"));
  EXPECT_TRUE(has_clause("a\xC2\xA0" "CONSTRAINT\xE3\x80\x80" "b", "CONSTRAINT"));
  EXPECT_FALSE(has_clause("CONSTRAINT(x) > 1", "CONSTRAINT"));
  EXPECT_FALSE(has_clause("CONSTRAINTS x", "CONSTRAINT"));
  EXPECT_TRUE(has_clause("x on fail y", "ON FAIL"));
  EXPECT_TRUE(has_clause("CONDITION FAILS", "ON FAIL"));
  EXPECT_FALSE(has_clause("ON\tFAIL", "ON FAIL"));
  EXPECT_FALSE(has_clause("ON  FAIL", "ON FAIL"));
}

// A clause node with no body child is turned into a syntax error rather than an empty body.
TEST(ExtractClauseBody, MissingBodyRule) {
  PolicyNode clause{Rule::sink_clause, 0, 4, "SINK", {PolicyNode{Rule::sink_kw, 0, 4, "SINK", {}}}};
  auto body = extract_clause_body(clause, Rule::sink_body);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), PolicyParseError::invalid_syntax("missing clause body"));
}

// Exactly one of `clauses` and `error` is set in each row.
struct RawCase {
  std::string text;
  std::optional<RawPolicyClauses> clauses;
  std::optional<PolicyParseError> error;
};

// Fills only the two required clauses; the others stay absent.
RawPolicyClauses raw(std::string constraint, std::string on_fail) {
  RawPolicyClauses r;
  r.constraint = std::move(constraint);
  r.on_fail = std::move(on_fail);
  return r;
}

// Only zero-length text counts as empty. Whitespace-only text, or text where `has_clause` finds no
// keyword, gives `missing_clause` before any parsing, which is why "CONSTRAINT(x)" and "ON\tFAIL"
// are rejected. Bodies are trimmed, vertical tab and multibyte spaces included. An optional clause
// whose body trims to nothing is dropped, while an empty required body gives `missing_clause`.
// "CONDITION FAILS" passes the keyword check and fails in the grammar. Only the "expected policy"
// row carries the rendered form.
TEST(ParseRawZvk, Table) {
  RawPolicyClauses full = raw("c", "REMOVE");
  full.sources = "a, b";
  full.sink = "s";
  full.dimensions = "d";
  full.description = "why";
  RawPolicyClauses quoted = raw("c", "KILL");
  quoted.description = "'small groups'";
  const std::vector<RawCase> cases = {
      {"", {}, PolicyParseError::empty()},
      {"   ", {}, PolicyParseError::missing_clause("CONSTRAINT")},
      {"SOURCES a ON FAIL REMOVE", {}, PolicyParseError::missing_clause("CONSTRAINT")},
      {"CONSTRAINT x > 1 REMOVE", {}, PolicyParseError::missing_clause("ON FAIL")},
      {"CONSTRAINT(x) > 1 ON FAIL REMOVE", {}, PolicyParseError::missing_clause("CONSTRAINT")},
      {"CONSTRAINT x ON\tFAIL REMOVE", {}, PolicyParseError::missing_clause("ON FAIL")},
      {"constraint x on fail remove", raw("x", "remove"), {}},
      {"SOURCES a, b SINK s DIMENSIONS d CONSTRAINT c ON FAIL REMOVE DESCRIPTION why", full, {}},
      {"CONSTRAINT c ON FAIL REMOVE  ", raw("c", "REMOVE"), {}},
      {"CONSTRAINT c ON FAIL KILL DESCRIPTION 'small groups'", quoted, {}},
      {"SOURCES \v SINK \xC2\xA0 DIMENSIONS \f CONSTRAINT c ON FAIL r DESCRIPTION \xE2\x80\x83", raw("c", "r"), {}},
      {"CONSTRAINT \v ON FAIL r", {}, PolicyParseError::missing_clause("CONSTRAINT")},
      {"CONSTRAINT c ON FAIL \xC2\xA0\v", {}, PolicyParseError::missing_clause("ON FAIL")},
      {"CONSTRAINT c ON FAIL", {}, PolicyParseError::invalid_syntax("unexpected EOI")},
      {"CONSTRAINT ON FAIL REMOVE", {}, PolicyParseError::invalid_syntax("expected on_fail_boundary or raw_until_on_fail")},
      {"CONSTRAINT x > 1 CONDITION FAILS", {}, PolicyParseError::invalid_syntax("expected on_fail_boundary or raw_until_on_fail")},
      {"FOO CONSTRAINT x ON FAIL REMOVE", {},
       PolicyParseError::invalid_syntax(" --> 1:1\n"
                                        "  |\n"
                                        "1 | FOO CONSTRAINT x ON FAIL REMOVE\n"
                                        "  | ^---\n"
                                        "  |\n"
                                        "  = expected policy")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_raw_zvk(c.text);
    if (c.clauses) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), *c.clauses);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// Display prefixes the syntax message with "invalid policy syntax: ".
TEST(ParseRawZvk, SyntaxErrorDisplay) {
  auto r = parse_raw_zvk("CONSTRAINT c ON FAIL");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid policy syntax: unexpected EOI");
}

// Measures wall-clock time on a steady clock; the parse result is discarded.
double seconds_to_parse(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  auto r = PolicyZvkGrammar::parse(Rule::policy, text);
  (void)r;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each text holds runs of 100000 parentheses or quotes, or runs of spaces, and must parse within
// two seconds. In the unclosed runs, every "(" tries a group that can never close and must then
// fall back to a single character. After the timings, the closed nesting must parse, the unclosed
// run must become the whole constraint body, and a failing text must report EOI as unexpected.
TEST(PolicyGrammar, PathologicalTextsFinishFast) {
  const size_t n = 100000;
  const std::string open(n, '(');
  const std::string closed = std::string(n, '(') + std::string(n, ')');
  const std::string quotes = [&] {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "('";
    return s;
  }();
  const std::vector<std::string> texts = {
      "CONSTRAINT " + open + " ON FAIL REMOVE",
      "SOURCES " + open + " SINK " + open + " CONSTRAINT " + open + " ON FAIL " + open + " DESCRIPTION " + open,
      "CONSTRAINT " + closed + " ON FAIL REMOVE",
      "CONSTRAINT " + quotes + " ON FAIL REMOVE",
      "CONSTRAINT x" + std::string(n, ' ') + "ON FAIL " + std::string(n, ' '),
      "CONSTRAINT " + open + std::string(n, ')') + "(" + " ON FAIL REMOVE",
  };
  for (const auto& text : texts) EXPECT_LT(seconds_to_parse(text), 2.0);

  auto deep = PolicyZvkGrammar::parse(Rule::policy, "CONSTRAINT " + closed + " ON FAIL REMOVE");
  ASSERT_TRUE(deep.ok());
  auto unclosed = parse_raw_zvk("CONSTRAINT " + open + " ON FAIL REMOVE");
  ASSERT_TRUE(unclosed.ok());
  EXPECT_EQ(unclosed->constraint, open);
  EXPECT_EQ(unclosed->on_fail, "REMOVE");
  auto failing = parse_raw_zvk("CONSTRAINT c ON FAIL " + open + " DESCRIPTION");
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().to_string(),
            "invalid policy syntax: unexpected EOI; expected single_quoted, double_quoted, or paren_group");
}

}  // namespace
}  // namespace quorvel::policy
