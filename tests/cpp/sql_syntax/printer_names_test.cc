// Built names at the edges of the printer's short-name checks: one odd byte at each position of
// names of every length up to past 16 bytes, through every place a name is printed. A name that
// is not a plain word must print as one quoted name, never as SQL text of its own.

#include <gtest/gtest.h>

#include <string>

#include "printer_test_trees.h"
#include "sql-syntax/printer.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT

std::string quoted_name(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// What a name of 'x's with byte b at position k must print as: bare when it stays a plain word
// (bytes of non-ASCII characters count as letters; one inner dot separates two plain words),
// quoted otherwise.
std::string expected(const std::string& text, size_t k) {
  const auto b = static_cast<unsigned char>(text[k]);
  const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80;
  const bool later = (b >= '0' && b <= '9') || b == '$';
  const bool inner_dot = b == '.' && k > 0 && k + 1 < text.size();
  return letter || (later && k > 0) || inner_dot ? text : quoted_name(text);
}

// Every place a single name is printed, each giving the name's printed text.
struct Place {
  const char* what;
  std::string (*print)(const std::string& name);
};

std::string strip(const std::string& printed, size_t prefix, size_t suffix) {
  return printed.substr(prefix, printed.size() - prefix - suffix);
}

const Place kPlaces[] = {
    {"identifier", [](const std::string& n) { return to_sql(id(n)); }},
    {"first part", [](const std::string& n) { return strip(to_sql(col(n, "c")), 0, 2); }},
    {"second part", [](const std::string& n) { return strip(to_sql(col("t", n)), 2, 0); }},
    {"function name", [](const std::string& n) { return strip(to_sql(call(n, {})), 0, 2); }},
    {"schema function name",
     [](const std::string& n) {
       AstFunctionCall c;
       c.name.parts.push_back(AstIdent::plain("s"));
       c.name.parts.push_back(AstIdent::plain(n));
       c.args = AstFunctionArgList{};
       return strip(to_sql(AstExpr(std::move(c))), 2, 2);
     }},
    {"alias", [](const std::string& n) { return strip(to_sql(AstSelectListItem::with_alias(id("a"), AstIdent::plain(n))), 5, 0); }},
    {"table", [](const std::string& n) { return to_sql(table(n)); }},
};

TEST(PrinterNames, OneOddByteAtEachPositionOfEachLength) {
  for (size_t n = 1; n <= 18; ++n) {
    for (size_t k = 0; k < n; ++k) {
      for (int b = 0; b < 256; ++b) {
        std::string text(n, 'x');
        text[k] = static_cast<char>(b);
        const std::string want = expected(text, k);
        for (const Place& place : kPlaces) {
          ASSERT_EQ(place.print(text), want) << place.what << ", length " << n << ", byte " << b << " at " << k;
        }
      }
    }
  }
}

TEST(PrinterNames, EmptyNulAndReservedWordsOfEachLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {std::string("a\0b", 3), std::string("\"a\0b\"", 5)},
      {std::string("customer_id\0", 12), std::string("\"customer_id\0\"", 14)},
      {std::string(16, 'q'), std::string(16, 'q')},
      {std::string(17, 'q'), std::string(17, 'q')},
      {"abcdefghijklmno1", "abcdefghijklmno1"},
      {"1bcdefghijklmnop", "\"1bcdefghijklmnop\""},
      {"abcdefghijklmnop.", "\"abcdefghijklmnop.\""},
      {"As", "\"As\""},
      {"fOr", "\"fOr\""},
      {"WHEN", "\"WHEN\""},
      {"Select", "\"Select\""},
      {"natural", "\"natural\""},
      {"Intersect", "\"Intersect\""},
      {"returning", "\"returning\""},
      {"tablesample", "\"tablesample\""},
      {"concurrently", "\"concurrently\""},
      {"Authorization", "\"Authorization\""},
      {"LOCALTIMESTAMP", "\"LOCALTIMESTAMP\""},
      {"current_catalog", "\"current_catalog\""},
      {"Current_Timestamp", "\"Current_Timestamp\""},
      {"current_timestamp_", "current_timestamp_"},
      {"selects", "selects"},
      {"tablesamples", "tablesamples"},
  };
  for (const auto& [text, want] : cases) {
    for (const Place& place : {kPlaces[0], kPlaces[1], kPlaces[2], kPlaces[5], kPlaces[6]}) {
      EXPECT_EQ(place.print(text), want) << place.what << ": " << text;
    }
  }
}

TEST(PrinterQuotedText, QuoteAtEachPositionOfEachLengthIsDoubled) {
  for (size_t n = 0; n <= 18; ++n) {
    const std::string plain(n, 'a');
    EXPECT_EQ(to_sql(str(plain)), "'" + plain + "'") << n;
    EXPECT_EQ(to_sql(qid(plain)), "\"" + plain + "\"") << n;
    for (size_t k = 0; k < n; ++k) {
      std::string text = plain;
      text[k] = '\'';
      std::string want = "'" + plain + "'";
      want.replace(k + 1, 1, "''");
      EXPECT_EQ(to_sql(str(text)), want) << n << " " << k;
      text[k] = '"';
      EXPECT_EQ(to_sql(qid(text)), quoted_name(text)) << n << " " << k;
    }
  }
}

}  // namespace
}  // namespace sql_syntax
