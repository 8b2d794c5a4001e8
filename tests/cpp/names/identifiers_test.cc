#include "quorvel-core/names/identifiers.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace quorvel::names {
namespace {

struct KeyCase {
  const char* input;
  const char* key;
};

TEST(NormalizeKeyTest, Table) {
  const KeyCase cases[] = {
      {"  Orders ", "orders"},
      {"\"Order Items\"", "order items"},
      {"\"a\"\"b\"", "a\"b"},
      {"\"a\"\"\"\"b\"", "a\"\"b"},
      {"Sales.Orders", "sales.orders"},
      {"\"Sales\".\"Orders\"", "sales.orders"},
      {"s . t", "s.t"},
      {"\"A.B\"", "\"a.b\""},
      {"a..b", "a..b"},
      {"a.", "a."},
      {".", "."},
      {"\"", "\""},
      {"\"\"", ""},
      {"", ""},
      {"   ", ""},
      {"\t\u00a0\u3000", ""},
      {"\u3000Orders\u2003", "orders"},
      {"\u00c4rger", "\u00c4rger"},
      {"\"  Pad  \"", "  pad  "},
      {" \" X \" ", " x "},
      // Every quote style of the dialects keys the same as unquoted.
      {"`Payroll`", "payroll"},
      {"[Payroll]", "payroll"},
      {"`a``b`", "a`b"},
      {"[a]]b]", "a]b"},
      {"[HR].`Payroll`", "hr.payroll"},
      {"`", "`"},
      {"[", "["},
      {"[]", ""},
      {"``", ""},
      // Mismatched or one-sided quotes are kept as they are.
      {"\"abc", "\"abc"},
      {"[abc`", "[abc`"},
      {"]abc[", "]abc["},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_key(c.input), c.key) << "input: [" << c.input << "]";
  }
}

TEST(NormalizeKeyTest, QuotedNameWithDotKeysAlikeInEveryQuoteStyle) {
  // One table named "HR.Payroll": a policy written with double quotes must meet the query that
  // brackets or backticks it, and none of them is the table payroll of schema hr.
  const std::string key = normalize_key("\"HR.Payroll\"");
  EXPECT_EQ(key, "\"hr.payroll\"");
  EXPECT_EQ(normalize_key("[HR.Payroll]"), key);
  EXPECT_EQ(normalize_key("`HR.Payroll`"), key);
  EXPECT_EQ(normalize_key(" [hr.PAYROLL] "), key);
  EXPECT_NE(normalize_key("HR.Payroll"), key);
  EXPECT_EQ(normalize_key("db.[HR.Payroll]"), "db." + key);
  EXPECT_EQ(normalize_key("[HR.Payroll].`X.y`"), key + ".\"x.y\"");
  EXPECT_EQ(normalize_key("[a\".b]"), "\"a\"\".b\"");
  EXPECT_EQ(normalize_key("\"a\"\".b\""), normalize_key("[a\".b]"));
  // The key of a key is itself.
  EXPECT_EQ(normalize_key(key), key);
  EXPECT_EQ(TableKey::from_table(TableName("[HR.Payroll]")), TableKey::from_source("\"HR.Payroll\""));
}

TEST(NormalizeKeyTest, SingleQuotedTableNameKeysAsTheTable) {
  // DuckDB and SQLite read FROM 'payroll' as the table payroll; keyed as 'payroll' it would
  // escape every policy on payroll.
  EXPECT_EQ(normalize_key("'payroll'"), "payroll");
  EXPECT_EQ(normalize_key("'PayRoll'"), normalize_key("\"payroll\""));
  EXPECT_EQ(normalize_key("'it''s'"), "it's");
  EXPECT_EQ(normalize_key("'main.payroll'"), normalize_key("\"main.payroll\""));
  EXPECT_NE(normalize_key("'main.payroll'"), normalize_key("main.payroll"));
  EXPECT_EQ(normalize_key("'"), "'");
  EXPECT_EQ(TableKey::from_table(TableName("'Payroll'")), TableKey::from_source("payroll"));
}

TEST(NormalizeKeyTest, SegmentDoesNotSplitAtDots) {
  EXPECT_EQ(normalize_ident_segment("\"A.B\""), "a.b");
  EXPECT_EQ(normalize_ident_segment(" Sales.Orders "), "sales.orders");
  EXPECT_EQ(normalize_ident_segment("\"\""), "");
  EXPECT_EQ(normalize_ident_segment("\""), "\"");
}

struct MatchCase {
  const char* a;  // names, keyed with normalize_key
  const char* b;
  bool match;
};

TEST(TableKeysMatchTest, Table) {
  const MatchCase cases[] = {
      {"payroll", "payroll", true},
      {"payroll", "main.payroll", true},
      {"payroll", "memory.main.payroll", true},
      {"main.payroll", "memory.main.payroll", true},
      {"hr.payroll", "payroll", true},
      {"\"Main\".\"PAYROLL\"", "payroll", true},
      {"MEMORY.Main.Payroll", "main.payroll", true},
      {"[hr].`payroll`", "HR.PAYROLL", true},
      {"xpayroll", "payroll", false},
      {"main.xpayroll", "payroll", false},
      {"hr.payroll", "main.payroll", false},
      {"memory.hr.payroll", "main.payroll", false},
      {"other.main.payroll", "memory.main.payroll", false},
      {"payroll", "payrolls", false},
      {"payroll", "payroll.x", false},
      {"main_payroll", "payroll", false},
      // A quoted name holding a dot is one name, never a schema and a table.
      {"\"hr.payroll\"", "payroll", false},
      {"\"hr.payroll\"", "hr.payroll", false},
      {"db.\"hr.payroll\"", "\"hr.payroll\"", true},
      {"\"x.hr\".payroll", "hr.payroll", false},
      {"\"x.hr\".payroll", "payroll", true},
      // Parts that begin with a quote keep their boundaries: the parts "a and b" are not one
      // name "a.b".
      {"\"\"\"a\".\"b\"\"\"", "\"b\"\"\"", true},
      {"\"a.b\"", "\"b\"\"\"", false},
      {"\"p.q\"", "q\"", false},
  };
  for (const auto& c : cases) {
    const TableKey a = TableKey::from_source(c.a);
    const TableKey b = TableKey::from_source(c.b);
    EXPECT_EQ(table_keys_match(a, b), c.match) << "[" << a.text() << "] ~ [" << b.text() << "]";
    EXPECT_EQ(table_keys_match(b, a), c.match) << "[" << b.text() << "] ~ [" << a.text() << "]";
  }
}

TEST(TableKeysMatchTest, BareNameIsTheLastSegment) {
  EXPECT_EQ(key_bare_name("payroll"), "payroll");
  EXPECT_EQ(key_bare_name("memory.main.payroll"), "payroll");
  EXPECT_EQ(key_bare_name(normalize_key("db.\"HR.Payroll\"")), "\"hr.payroll\"");
  EXPECT_EQ(key_bare_name(normalize_key("\"x.y\".t")), "t");
  EXPECT_EQ(key_bare_name("a."), "");
  EXPECT_EQ(key_segment_end("\"a.b\".c", 0), 5u);
  EXPECT_EQ(key_segment_end("a.b", 2), std::string_view::npos);
}

// The bare name read from the back of a key is the last segment the walk from the front finds.
TEST(TableKeysMatchTest, BareNameFromTheBackAgreesWithTheSegmentWalk) {
  const std::vector<std::string> keys = {
      "", "t", ".", "a.", ".b", "a.b.c", "\"a.b\"", "\"a.b\".c", "c.\"a.b\"", "\"\"\"a\".\"b\"\"\"", "\"abc.d",
      "a.\"b", "x.\"q\"\"r.s\"", "\"x\".y.z", normalize_key("db.\"HR.Payroll\""), normalize_key("'a.b'.\"c\"")};
  for (const std::string& key : keys) {
    EXPECT_EQ(key_bare_name(key), quoted_key_bare_name(key)) << key;
  }
  EXPECT_EQ(key_bare_name("x.\"q\"\"r.s\""), "\"q\"\"r.s\"");
  EXPECT_EQ(key_bare_name("\"x\".y.z"), "z");
}

TEST(TableKeysMatchTest, PartsBeginningWithAQuoteKeyApartFromADottedName) {
  // Parts "a and b" against the single name a.b: two keys, and the first splits back into
  // its two parts.
  const TableKey parts = TableKey::from_source("\"\"\"a\".\"b\"\"\"");
  const TableKey dotted = TableKey::from_source("\"a.b\"");
  EXPECT_NE(parts, dotted);
  EXPECT_EQ(key_bare_name(parts.text()), "b\"");
  EXPECT_EQ(normalize_key(parts.text()), parts.text());
}

TEST(AliasByBaseTest, LookupsFindTheSameTableUnderOtherSchemaParts) {
  AliasByBase aliases;
  using sql_syntax::AstIdent;
  aliases.insert("payroll", AstIdent::plain("p"));
  aliases.insert("hr.staff", AstIdent::plain("s"));
  EXPECT_EQ(aliases.get(TableName("main.payroll")), std::optional<std::string_view>("p"));
  EXPECT_EQ(aliases.get(TableName("MEMORY.main.PAYROLL")), std::optional<std::string_view>("p"));
  EXPECT_EQ(aliases.get(TableName("staff")), std::optional<std::string_view>("s"));
  EXPECT_EQ(aliases.get(TableName("main.staff")), std::nullopt);
  EXPECT_EQ(aliases.get(TableName("xpayroll")), std::nullopt);
  // The base keyed exactly answers before one that only matches.
  aliases.insert("main.payroll", AstIdent::plain("m"));
  EXPECT_EQ(aliases.get(TableName("main.payroll")), std::optional<std::string_view>("m"));
  EXPECT_EQ(aliases.get(TableName("payroll")), std::optional<std::string_view>("p"));
}

TEST(TableKeyTest, KeysFromNamesAndSources) {
  EXPECT_EQ(TableKey::from_source("  SALES.Orders ").text(), "sales.orders");
  EXPECT_EQ(TableKey::from_table(TableName("\"Sales\".\"ORDERS\"")), TableKey::from_source("sales.orders"));
  EXPECT_EQ(ColumnKey::create("\"Amount\"").text(), "amount");
  EXPECT_EQ(ColumnKey::create("Sales.Orders").text(), TableKey::from_source("Sales.Orders").text());
  EXPECT_FALSE(TableKey::from_source("orders") == TableKey::from_source("order"));
}

// The key of a name in a tree is the key of its printed text, whatever the parts hold.
TEST(TableKeyTest, KeysOfTreeNamesMatchTheirPrintedText) {
  using sql_syntax::AstIdent;
  const std::vector<std::vector<AstIdent>> names = {
      {AstIdent::plain("Orders")},
      {AstIdent::plain("Sales"), AstIdent::plain("Orders")},
      {AstIdent::quoted("Order Items")},
      {AstIdent::quoted("A.B")},
      {AstIdent::plain("a.b")},
      {AstIdent::plain("select")},
      {AstIdent::plain("1st")},
      {AstIdent::plain("$x"), AstIdent::quoted("Y", '`')},
      {AstIdent::quoted("Q", '[')},
      {AstIdent::quoted("it's", '\'')},
      {AstIdent::plain("")},
      {AstIdent::plain("Straße")},
      {AstIdent::quoted("a\"b")},
  };
  for (const auto& parts : names) {
    sql_syntax::AstQualifiedName name;
    for (const auto& part : parts) name.parts.push_back(part);
    const TableName printed = TableName::from_object_name(name);
    EXPECT_EQ(TableKey::from_object_name(name).text(), TableKey::from_table(printed).text()) << printed.text();
    // The allocation-free text, where there is one, is that key.
    TableKey::PlainKeyBuffer buffer;
    if (auto plain = TableKey::plain_object_key_text(name, buffer)) {
      EXPECT_EQ(*plain, TableKey::from_table(printed).text()) << printed.text();
    }
  }
  TableKey::PlainKeyBuffer buffer;
  const sql_syntax::AstQualifiedName plain{{AstIdent::plain("Sales"), AstIdent::quoted("ORDERS")}};
  EXPECT_EQ(TableKey::plain_object_key_text(plain, buffer), std::optional<std::string_view>("sales.orders"));
  for (const char* text : {"Order Items", "a.b", "Straße", ""}) {
    const sql_syntax::AstQualifiedName other{{AstIdent::quoted(text)}};
    EXPECT_FALSE(TableKey::plain_object_key_text(other, buffer).has_value()) << text;
  }
}

// Whatever byte stands at whatever place of a name part of any size, the key is the printed
// name's (a key text met before is found again, not taken for another of its size), the allocation-free text is there exactly when every
// byte is an ASCII letter, digit, "_" or "$" (and is then that key), and a plain part keys as its
// lower-cased bytes.
TEST(TableKeyTest, EveryByteAtEveryPlaceOfAPartKeysAsThePrintedName) {
  using sql_syntax::AstIdent;
  const auto is_plain_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  size_t plain_names = 0;
  size_t other_names = 0;
  for (size_t size = 1; size <= 20; ++size) {
    for (size_t at = 0; at < size; ++at) {
      for (int byte = 1; byte < 256; ++byte) {
        std::string text;
        for (size_t i = 0; i < size; ++i) text.push_back("aZ_9$qM"[i % 7]);
        text[at] = static_cast<char>(byte);
        bool plain = true;
        std::string lowered;
        for (char c : text) {
          plain = plain && is_plain_byte(c);
          lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        ++(plain ? plain_names : other_names);
        // Alone and behind a schema part; unquoted and quoted.
        for (const bool qualified : {false, true}) {
          for (const char quote : {'\0', '"'}) {
            sql_syntax::AstQualifiedName name;
            if (qualified) name.parts.push_back(AstIdent::plain("Sales"));
            name.parts.push_back(AstIdent{sql_syntax::CompactText(text), quote, {}});
            const TableName printed = TableName::from_object_name(name);
            const TableKey key = TableKey::from_object_name(name);
            ASSERT_EQ(key.text(), TableKey::from_table(printed).text()) << printed.text();
            TableKey::PlainKeyBuffer buffer;
            const std::optional<std::string_view> fast = TableKey::plain_object_key_text(name, buffer);
            ASSERT_EQ(fast.has_value(), plain) << printed.text();
            if (!plain) continue;
            ASSERT_EQ(*fast, key.text()) << printed.text();
            ASSERT_EQ(key.text(), (qualified ? "sales." : "") + lowered) << printed.text();
          }
        }
      }
    }
  }
  // Both kinds were met (the loops above cannot pass by skipping every case).
  EXPECT_GT(plain_names, 1000u);
  EXPECT_GT(other_names, 10000u);
}

// A column reference's qualifier keys from its parts alone, as its split-off printed qualifier
// would: the rewrites of policy filters look qualifiers up this way.
TEST(TableKeyTest, QualifierPartsKeyAsTheSplitQualifier) {
  using sql_syntax::AstIdent;
  const std::vector<std::vector<AstIdent>> qualifiers = {
      {AstIdent::plain("Orders")},
      {AstIdent::quoted("ORDERS")},
      {AstIdent::plain("Sales"), AstIdent::quoted("Orders", '`')},
      {AstIdent::plain("_OUTPUT_")},
      {AstIdent::plain("select")},
      {AstIdent::quoted("Q", '[')},
      {AstIdent::quoted("Order Items")},
      {AstIdent::quoted("A.B")},
      {AstIdent::plain("Straße")},
  };
  size_t plain_count = 0;
  for (const auto& qualifier : qualifiers) {
    std::vector<AstIdent> parts = qualifier;
    parts.push_back(AstIdent::plain("amount"));
    const auto split = QualifiedColumn::from_compound_identifier(parts);
    ASSERT_TRUE(split.has_value());
    TableKey::PlainKeyBuffer buffer;
    const auto key =
        TableKey::plain_parts_key_text(std::span<const AstIdent>(parts.data(), parts.size() - 1), buffer);
    if (!key) continue;
    ++plain_count;
    EXPECT_EQ(*key, normalize_key(split->qualifier)) << split->qualifier;
  }
  // Names with spaces, dots or non-ASCII letters take the general path.
  EXPECT_EQ(plain_count, 6u);
}

// Keys of one text made on one thread share their bytes, also past the point where the kept
// texts start over; every key keeps its own text.
TEST(TableKeyTest, KeysOfOneTextShareTheirBytes) {
  using sql_syntax::AstIdent;
  const TableKey first = TableKey::from_source("Sales.Orders");
  const sql_syntax::AstQualifiedName name{{AstIdent::plain("SALES"), AstIdent::quoted("orders")}};
  EXPECT_TRUE(TableKey::from_object_name(name).shared().same_object(first.shared()));
  std::vector<TableKey> many;
  for (int i = 0; i < 2000; ++i) many.push_back(TableKey::from_source("t" + std::to_string(i)));
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(many[static_cast<size_t>(i)].text(), "t" + std::to_string(i));
  EXPECT_EQ(first.text(), "sales.orders");
  EXPECT_EQ(TableKey::from_object_name(name), first);
  EXPECT_TRUE(TableKey::from_source("").text().empty());
}

TEST(TableKeyTest, KeysHashByText) {
  absl::flat_hash_set<TableKey> keys;
  keys.insert(TableKey::from_source("Orders"));
  keys.insert(TableKey::from_source("\"ORDERS\""));
  keys.insert(TableKey::from_source("lineitem"));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.contains(TableKey::from_source("orders")));
}

TEST(TableKeyTest, SingleCharPrefix) {
  EXPECT_EQ(TableKey::single_char_prefix("lineitem"), "l_");
  EXPECT_EQ(TableKey::single_char_prefix("  LineItem"), "l_");
  EXPECT_EQ(TableKey::single_char_prefix(""), "");
  EXPECT_EQ(TableKey::single_char_prefix("  \t"), "");
  EXPECT_EQ(TableKey::single_char_prefix("\u00c4rger"), "\u00c4_");
  EXPECT_EQ(TableKey::single_char_prefix("\xf0\x9f\x98\x80x"), "\xf0\x9f\x98\x80_");
}

TEST(TableNameTest, MatchesName) {
  EXPECT_TRUE(TableName("Orders").matches_name("orders"));
  EXPECT_TRUE(TableName("\"Orders\"").matches_name("orders"));
  EXPECT_TRUE(TableName("[Orders]").matches_name(" ORDERS "));
  EXPECT_FALSE(TableName("Orders").matches_name("sales.orders"));
}

TEST(SqlIdentTest, PrintsTextUnchanged) {
  std::string out;
  SqlIdent("\"Weird Name\"").print(out);
  out += '.';
  SinkName("Out").print(out);
  EXPECT_EQ(out, "\"Weird Name\".Out");
}

TEST(AliasByBaseTest, SingleInsertAndLookups) {
  AliasByBase m = AliasByBase::single("  Sales.Orders ", "o");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.get_by_table_key("sales.orders"), std::optional<std::string_view>("o"));
  EXPECT_EQ(m.get_by_table_key("SALES.ORDERS"), std::optional<std::string_view>("o"));
  EXPECT_EQ(m.get(TableName("\"Sales\".\"Orders\"")), std::optional<std::string_view>("o"));
  // The bare name is the same table under a schema the lookup leaves open; another schema is not.
  EXPECT_EQ(m.get_by_table_key("orders"), std::optional<std::string_view>("o"));
  EXPECT_EQ(m.get_by_table_key("hr.orders"), std::nullopt);

  m.insert("SALES.orders", "O2");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.get_by_table_key("sales.orders"), std::optional<std::string_view>("O2"));

  std::string owned = "c";
  m = AliasByBase::single("customers", std::move(owned));
  EXPECT_EQ(m.get(TableName("Customers")), std::optional<std::string_view>("c"));
}

TEST(AliasByBaseTest, InvertedLastInsertedBaseWins) {
  AliasByBase m;
  m.insert("orders", "X");
  m.insert("customers", "c");
  m.insert("lineitem", "x");
  const OrderedTextMap inv = m.inverted();
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(*inv.find("x"), "lineitem");
  EXPECT_EQ(*inv.find("c"), "customers");
  EXPECT_EQ(inv.entries()[0].first, "x");
  EXPECT_EQ(inv.entries()[1].first, "c");
}

}  // namespace
}  // namespace quorvel::names

namespace quorvel::names {
namespace {

using sql_syntax::AstCompoundIdent;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;
using sql_syntax::AstLiteral;
using sql_syntax::AstQualifiedName;

TEST(AstNamesTest, TableNameFromObjectNameKeepsQuotesAndCase) {
  const TableName name = TableName::from_object_name(AstQualifiedName{{AstIdent::plain("Sales"), AstIdent::quoted("Order Items")}});
  EXPECT_EQ(name.text(), "Sales.\"Order Items\"");
  EXPECT_TRUE(name.matches_name("sales.order items"));
  EXPECT_EQ(TableKey::from_table(name).text(), "sales.order items");
  EXPECT_EQ(TableName::from_object_name(AstQualifiedName{{AstIdent::quoted("Pay", '[')}}).text(), "[Pay]");
  EXPECT_TRUE(TableName::from_object_name(AstQualifiedName{{AstIdent::quoted("Pay", '`')}}).matches_name("PAY"));
}

TEST(AstNamesTest, QualifiedColumnFromCompoundIdentifier) {
  const std::vector<AstIdent> one{AstIdent::plain("c")};
  EXPECT_EQ(QualifiedColumn::from_compound_identifier(one), std::nullopt);

  const std::vector<AstIdent> three{AstIdent::plain("s"), AstIdent::plain("t"), AstIdent::plain("c")};
  EXPECT_EQ(QualifiedColumn::from_compound_identifier(three), (QualifiedColumn{"s.t", "c"}));

  const std::vector<AstIdent> quoted{AstIdent::quoted("My T"), AstIdent::quoted("Amount")};
  EXPECT_EQ(QualifiedColumn::from_compound_identifier(quoted), (QualifiedColumn{"\"My T\"", "\"Amount\""}));
}

TEST(AstNamesTest, ColumnNameFromExpr) {
  EXPECT_EQ(column_name_from_expr(AstExpr(AstIdent::plain("Amount"))), std::optional<std::string>("Amount"));
  EXPECT_EQ(column_name_from_expr(AstExpr(AstIdent::quoted("a b"))), std::optional<std::string>("\"a b\""));
  EXPECT_EQ(column_name_from_expr(AstExpr(AstCompoundIdent{{AstIdent::plain("t"), AstIdent::quoted("X")}})),
            std::optional<std::string>("\"X\""));
  EXPECT_EQ(column_name_from_expr(AstExpr(AstCompoundIdent{})), std::nullopt);
  EXPECT_EQ(column_name_from_expr(AstExpr(AstLiteral::number("1"))), std::nullopt);
}

}  // namespace
}  // namespace quorvel::names
