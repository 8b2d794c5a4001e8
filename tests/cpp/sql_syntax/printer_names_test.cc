// Built names at the edges of the printer's short-name checks: one odd byte at each position of
// names of every length up to past 16 bytes, through every place a name is printed, and every
// keyword and corpus word. A name that
// is not a plain word must print as one quoted name, never as SQL text of its own. The fast
// paths behind those checks are also run directly on the same names, the short-name one in
// each of its forms (SSE2 and portable).

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sql_syntax_corpus.h"
#include "printer_test_trees.h"
#include "sql-syntax/keywords.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/printer_internal.h"
#include "sql-syntax/tokenizer.h"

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

// Calls fn(text, k) for every name of `fill` bytes of each length from 1 to `longest` with one
// byte of each value at position k.
template <class Fn>
void for_each_odd_byte_name(size_t longest, char fill, Fn fn) {
  for (size_t n = 1; n <= longest; ++n) {
    for (size_t k = 0; k < n; ++k) {
      for (int b = 0; b < 256; ++b) {
        std::string text(n, fill);
        text[k] = static_cast<char>(b);
        fn(text, k);
      }
    }
  }
}

TEST(PrinterNames, OneOddByteAtEachPositionOfEachLength) {
  for_each_odd_byte_name(18, 'x', [](const std::string& text, size_t k) {
    const std::string want = expected(text, k);
    for (const Place& place : kPlaces) {
      ASSERT_EQ(place.print(text), want) << place.what << ", length " << text.size() << ", byte "
                                         << int(static_cast<unsigned char>(text[k])) << " at " << k;
    }
  });
}

const char* scan_name(printer_detail::ByteScan scan) {
  return scan == printer_detail::ByteScan::Sse2 ? "SSE2" : "portable";
}

// The short-name fast path, in each form, on the names above and on reserved words: it takes
// exactly the unquoted plain ASCII words of 1 to 16 bytes (everything else goes to the general
// path), copies them whole, and flags every reserved word for the lookup after it.
TEST(PrinterFastPaths, ShortNameScansAgreeOnEveryOddByteName) {
  using printer_detail::ByteScan;
  auto check = [](const std::string& text, bool plain_ascii_word) {
    const AstIdent id = AstIdent::plain(text);
    const bool taken = plain_ascii_word && text.size() <= 16;
    for (ByteScan scan : printer_detail::kByteScans) {
      char out[32] = {};
      bool resembles = false;
      char* end = printer_detail::write_short_word_with(scan, id, out, resembles);
      ASSERT_EQ(end != nullptr, taken) << scan_name(scan) << ": " << text;
      if (!end) continue;
      EXPECT_EQ(std::string(out, end), text) << scan_name(scan);
      if (printer_detail::is_reserved_for_unquoted_name(text)) {
        EXPECT_TRUE(resembles) << scan_name(scan) << ": " << text;
      }
    }
    // Quoted names never take the fast path.
    const AstIdent quoted{text, '"', {}};
    for (ByteScan scan : printer_detail::kByteScans) {
      char out[32] = {};
      bool resembles = false;
      EXPECT_EQ(printer_detail::write_short_word_with(scan, quoted, out, resembles), nullptr) << scan_name(scan);
    }
  };
  for_each_odd_byte_name(18, 'x', [&](const std::string& text, size_t k) {
    const auto b = static_cast<unsigned char>(text[k]);
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
    const bool later = (b >= '0' && b <= '9') || b == '$';
    check(text, letter || (later && k > 0));
  });
  check("", false);
  for (const char* reserved : {"As", "fOr", "WHEN", "Select", "natural", "Intersect", "returning", "tablesample",
                               "concurrently", "Authorization", "LOCALTIMESTAMP", "current_catalog"}) {
    check(reserved, true);
  }
}

// The short-quoted-text fast path: a text of up to 16 bytes is written between its quotes
// unless it holds the closing quote (then the general path doubles it).
TEST(PrinterFastPaths, ShortQuotedTextOnEveryOddByteText) {
  const std::pair<char, char> quotes[] = {{'\'', '\''}, {'"', '"'}, {'[', ']'}, {'`', '`'}};
  auto check = [&](const std::string& text) {
    for (const auto& [open, close] : quotes) {
      const bool has_close = text.find(close) != std::string::npos;
      char out[32] = {};
      char* end = printer_detail::write_short_quoted(text, open, close, out);
      ASSERT_EQ(end == nullptr, has_close) << text << " in " << open << close;
      if (end) {
        EXPECT_EQ(std::string(out, end), open + text + close);
      }
    }
  };
  check("");
  for_each_odd_byte_name(16, 'a', [&](const std::string& text, size_t) { check(text); });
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

// Every keyword (as written, lower-cased and with one capital) and every word of the analytical
// statements: where the short-name fast path takes a name, whether it prints bare (taken, and
// not both resembling and being reserved) is what the full check decides; it takes exactly the
// plain ASCII words of up to 16 bytes.
TEST(PrinterFastPaths, ShortNameAgreesWithTheFullCheckOnKeywordsAndCorpusWords) {
  using printer_detail::ByteScan;
  std::set<std::string> words;
  auto add = [&words](std::string_view w) {
    std::string lower(w);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string capital = lower;
    if (!capital.empty() && capital[0] >= 'a' && capital[0] <= 'z') capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    words.insert(std::string(w));
    words.insert(lower);
    words.insert(capital);
  };
#define SQL_SYNTAX_KEYWORD_WORD(k) add(#k);
  SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_WORD)
#undef SQL_SYNTAX_KEYWORD_WORD
  const size_t keyword_words = words.size();
  std::vector<std::string_view> texts(std::begin(tessaline_bench::kAnalyticalStatements),
                                      std::end(tessaline_bench::kAnalyticalStatements));
  texts.push_back(tessaline_bench::kTwoKilobyteQuery);
  for (std::string_view sql : texts) {
    std::vector<Token> tokens;
    SyntaxError error;
    ASSERT_TRUE(tokenize(sql, grammar_features(Grammar::DuckDb), tokens, error)) << error.text();
    for (const Token& t : tokens) {
      if (t.kind == TokenKind::Word) add(t.text(sql));
    }
  }
  ASSERT_GT(words.size(), keyword_words + 50);

  size_t taken = 0;
  size_t quoted = 0;
  for (const std::string& w : words) {
    bool plain_ascii = !w.empty() && w.size() <= 16 && !(w[0] >= '0' && w[0] <= '9') && w[0] != '$';
    for (char c : w) {
      plain_ascii = plain_ascii && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '_' || c == '$');
    }
    const bool full_bare = !printer_detail::quotes_unquoted_name_checked(w, /*leading_function_name=*/false);
    for (ByteScan scan : printer_detail::kByteScans) {
      char out[32] = {};
      bool resembles = false;
      char* end = printer_detail::write_short_word_with(scan, AstIdent::plain(w), out, resembles);
      ASSERT_EQ(end != nullptr, plain_ascii) << scan_name(scan) << ": " << w;
      if (end == nullptr) continue;
      EXPECT_EQ(std::string(out, end), w) << scan_name(scan);
      const bool fast_bare = !(resembles && printer_detail::is_reserved_for_unquoted_name(w));
      EXPECT_EQ(fast_bare, full_bare) << scan_name(scan) << ": " << w;
      ++taken;
      quoted += fast_bare ? 0 : 1;
    }
  }
  // Both outcomes are seen: the keyword list holds reserved words and the corpus plain names.
  EXPECT_GT(taken, words.size());
  EXPECT_GT(quoted, 20u);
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
