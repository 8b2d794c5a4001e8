/*
 * Checks the display text, kind code and debug form of RewriteError values built by each factory
 * function, using a table of cases so every variant is checked the same way. It also ties the
 * numeric order of ErrorKind to its code strings. Last, it checks that catalog errors keep their
 * optional context fields through copies and equality comparisons.
 */
#include "quorvel-core/diagnostics/errors.h"

#include <gtest/gtest.h>

namespace quorvel::diagnostics {
namespace {


// Wraps a message as a Parser-kind SQL syntax error inside a ParseError. The expected display text
// then gains both the "SQL parse error:" and "sql parser error:" prefixes, and the kind code
// becomes dialect_parse_failure rather than parse.
ParseError parser_failure(std::string message) {
  return ParseError::sql(sql_syntax::SyntaxError{sql_syntax::SyntaxError::Kind::Parser, std::move(message)});
}

// One table row: the error under test, its expected to_string() output and its expected
// kind_code().
struct ErrorCase {
  RewriteError error;
  std::string text;
  std::string code;
};

TEST(RewriteError, DisplayTextAndKindCode) {
  // The rows show that kind_code follows the ErrorKind passed in, not the factory used:
  // unsupported() with InvariantViolation reports invariant_violation. A catalog error displays
  // only its message and ignores the table, column and constraint context. Resolution values print
  // with quoted, backslash-escaped strings, so a"b shows as "a\"b".
  const std::vector<ErrorCase> cases = {
      {RewriteError::parse(parser_failure("Expected: an expression, found: EOF")),
       "SQL parse error: sql parser error: Expected: an expression, found: EOF", "dialect_parse_failure"},
      {RewriteError::parse(ParseError::sql(sql_syntax::SyntaxError{sql_syntax::SyntaxError::Kind::RecursionLimit, ""})),
       "SQL parse error: sql parser error: recursion limit exceeded", "dialect_parse_failure"},
      {RewriteError::parse(ParseError::expected_single_statement()), "expected exactly one SQL statement", "parse"},
      {RewriteError::parse(ParseError::unsupported("LATERAL join")), "unsupported query form: LATERAL join", "parse"},
      {RewriteError::policy_parse(PolicyParseError::missing_clause("ON FAIL")), "missing required clause: ON FAIL",
       "policy_parse"},
      {RewriteError::policy_parse(PolicyParseError::invalid_syntax("unexpected EOI")),
       "invalid policy syntax: unexpected EOI", "policy_parse"},
      {RewriteError::catalog_with_context(ErrorKind::UnknownColumn, "Unknown column 'x' in table 'orders'", "orders", "x",
                                          "sum(orders.x) > 1", "catalog_validation"),
       "Unknown column 'x' in table 'orders'", "unknown_column"},
      {RewriteError::catalog_with_context(ErrorKind::UnknownTable, "no such table", std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt),
       "no such table", "unknown_table"},
      {RewriteError::unsupported_statement("constraint expression"), "unsupported query form: constraint expression",
       "unsupported_statement"},
      {RewriteError::unsupported(ErrorKind::UnsupportedAggregate, "median over a join"),
       "unsupported query form: median over a join", "unsupported_aggregate"},
      {RewriteError::unsupported(ErrorKind::InvariantViolation, "x"), "unsupported query form: x", "invariant_violation"},
      {RewriteError::unsupported_resolution(Resolution::kill()), "unsupported resolution for SQL-only rewrite: Kill",
       "unsupported_resolution"},
      {RewriteError::unsupported_resolution(Resolution::udf("f")),
       "unsupported resolution for SQL-only rewrite: Udf(\"f\")", "unsupported_resolution"},
      {RewriteError::unsupported_resolution(Resolution::relation_udf("a\"b")),
       "unsupported resolution for SQL-only rewrite: RelationUdf(\"a\\\"b\")", "unsupported_resolution"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // Several rows share a code, so the expected text is streamed into the failure message to show
    // which row failed.
    EXPECT_EQ(c.error.kind_code(), c.code) << c.text;
  }
}

TEST(RewriteError, KindCodesInOrder) {
  const std::vector<std::string_view> codes = {
      "parse", "policy_parse", "unknown_table", "unknown_column", "unqualified_column", "unaggregated_source_column",
      "invalid_sink_column", "unsupported_statement", "unsupported_resolution", "unsupported_aggregate",
      "unsupported_policy_combination", "rewrite_strategy_unavailable", "catalog_validation", "unsupported_dialect",
      "unsupported_backend_capability", "dialect_parse_failure", "invariant_violation"};
  // The loop below casts each index to ErrorKind, so the table must hold exactly kErrorKindCount
  // codes in enum order; ASSERT stops the test before the casts if the counts differ.
  ASSERT_EQ(codes.size(), kErrorKindCount);
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(error_kind_code(static_cast<ErrorKind>(i)), codes[i]);
  EXPECT_EQ(error_kind_name(ErrorKind::UnaggregatedSourceColumn), "UnaggregatedSourceColumn");
  // Pins ErrorKind to a one-byte underlying type.
  EXPECT_EQ(sizeof(ErrorKind), 1u);
}

TEST(RewriteError, CatalogWithContextKeepsEveryField) {
  // An empty string for the validation phase is stored as a present, empty value, not as an absent
  // one.
  const RewriteError e = RewriteError::catalog_with_context(ErrorKind::UnqualifiedColumn, "m", "t", "c", "k", "");
  // details is dereferenced from the Catalog alternative of the value variant.
  const auto& details = *std::get<RewriteError::Catalog>(e.value).details;
  EXPECT_EQ(details.kind, ErrorKind::UnqualifiedColumn);
  EXPECT_EQ(details.table, "t");
  EXPECT_EQ(details.column, "c");
  EXPECT_EQ(details.constraint, "k");
  ASSERT_TRUE(details.validation_phase.has_value());
  EXPECT_EQ(*details.validation_phase, "");
  const RewriteError absent =
      RewriteError::catalog_with_context(ErrorKind::UnqualifiedColumn, "m", "t", "c", "k", std::nullopt);
  EXPECT_FALSE(std::get<RewriteError::Catalog>(absent.value).details->validation_phase.has_value());
  // The two errors differ only in validation_phase, present-but-empty versus absent, so inequality
  // shows that equality compares that field.
  EXPECT_NE(e, absent);
  const RewriteError copy = e;
  EXPECT_EQ(copy, e);
}

// debug() gives a structured form with variant names, Some/None for optionals and quoted, escaped
// strings.
TEST(RewriteError, DebugForms) {
  EXPECT_EQ(RewriteError::parse(ParseError::expected_single_statement()).debug(), "Parse(ExpectedSingleStatement)");
  EXPECT_EQ(RewriteError::parse(parser_failure("bad")).debug(), "Parse(Sql(ParserError(\"bad\")))");
  EXPECT_EQ(RewriteError::policy_parse(PolicyParseError::empty()).debug(), "PolicyParse(Empty)");
  // Quotes inside the message come out escaped as \" within the quoted field.
  EXPECT_EQ(RewriteError::unsupported_statement("a \"b\"").debug(),
            "Unsupported { kind: UnsupportedStatement, message: \"a \\\"b\\\"\" }");
  EXPECT_EQ(RewriteError::unsupported_resolution(Resolution::udf("f")).debug(), "UnsupportedResolution(Udf(\"f\"))");
  // A catalog error's debug form lists every detail field in a fixed order, printing absent ones
  // as None.
  EXPECT_EQ(RewriteError::catalog_with_context(ErrorKind::UnknownTable, "m", "t", std::nullopt, std::nullopt,
                                               "catalog_validation")
                .debug(),
            "Catalog(CatalogErrorDetails { kind: UnknownTable, message: \"m\", table: Some(\"t\"), column: None, "
            "constraint: None, validation_phase: Some(\"catalog_validation\") })");
}

}  // namespace
}  // namespace quorvel::diagnostics
