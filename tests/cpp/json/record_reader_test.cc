/*
 * Tests RecordReader, a JSON reader that fills structs through read_record. read_record takes a
 * RecordShape of field names and flags and calls back with each field's index as it is met. A
 * record may be an object keyed by name or an array read by position. Errors carry a message plus
 * a line and column, and ReadError::text() joins them.
 */
#include "quorvel-core/json/record_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::json {
namespace {

// A record of three fields: `name` (required), `count` (optional u64), `tags` (list).
struct Sample {
  std::string name;
  std::optional<uint64_t> count;
  std::vector<std::string> tags;
};

constexpr RecordField kSampleFields[] = {
    {"name", true, true},
    {"count", false, false},
    {"tags", false, false},
};
constexpr RecordShape kSampleShape{"Sample", kSampleFields};

bool read_sample(RecordReader& r, Sample& s) {
  // The callback gets the field's index in kSampleFields, reads that field's value, and its bool
  // result is passed back as success.
  return r.read_record(kSampleShape, [&](size_t field) {
    switch (field) {
      case 0: return r.read_string(s.name);
      case 1: return r.read_optional_u64(s.count);
      // Any index past 1 falls into default and reads tags.
      default: return r.read_string_list(s.tags);
    }
  });
}

// Reads one Sample document; returns the error text or "" on success.
std::string sample_error(std::string_view text, Sample* out = nullptr) {
  RecordReader r(text);
  Sample s;
  // finish() must also succeed, so text after the record is an error.
  if (read_sample(r, s) && r.finish()) {
    if (out) *out = s;
    return "";
  }
  return r.error().text();
}

TEST(RecordReaderTest, ObjectForm) {
  Sample s;
  // The unknown key extra and its nested value are skipped, fields may come in any order, and the
  // u64 maximum is accepted.
  ASSERT_EQ(sample_error(R"({"tags": ["a", "b"], "extra": {"x": [1, {"y": null}]}, "name": "n", "count": 18446744073709551615})", &s), "");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.count, std::optional<uint64_t>(18446744073709551615ull));
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));

  // null for the optional count gives nullopt.
  ASSERT_EQ(sample_error(R"({"name": "n", "count": null})", &s), "");
  EXPECT_EQ(s.count, std::nullopt);
}

TEST(RecordReaderTest, ArrayForm) {
  Sample s;
  // The array form fills fields by position; a shorter array leaves later optional fields unset,
  // so tags stays empty.
  ASSERT_EQ(sample_error(R"(["n", 3])", &s), "");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.count, std::optional<uint64_t>(3));
  EXPECT_TRUE(s.tags.empty());
  ASSERT_EQ(sample_error(R"(["n", null, ["t"]])", &s), "");
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
}

struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(RecordReaderTest, ErrorTexts) {
  const ErrorCase cases[] = {
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"count": 1})", "missing field `name` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["n", 1, [], 4])", "trailing characters at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "n", "count": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"name": "n", "count": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
      {R"({"name": "n", "count": 1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 26"},
      {R"({"name": "n", "count": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
      {R"({"name": "n", "count": "3"})", "invalid type: string \"3\", expected u64 at line 1 column 26"},
      {R"({"name": "n", "tags": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 25"},
      {R"({"name": "n", "tags": {}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"name": "n", "tags": [null]})", "invalid type: null, expected a string at line 1 column 27"},
      {R"("a\"\n\tb\u0001")", "invalid type: string \"a\\\"\\n\\tb\\u{1}\", expected struct Sample at line 1 column 16"},
      {R"({"name": "n", "count": -1e-7})", "invalid type: floating point `-0.0000001`, expected u64 at line 1 column 28"},
      {R"({"name": "n", "count": 2.50})", "invalid type: floating point `2.5`, expected u64 at line 1 column 27"},
      {R"({"name": "n"} x)", "trailing characters at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\": \"n\",\n  \"count\": 1,\n}", "trailing comma at line 3 column 1"},
      {"{\"name\"\n  \"n\"}", "expected `:` at line 2 column 3"},
      {R"({"name": "n" "count": 1})", "expected `,` or `}` at line 1 column 14"},
      {R"({name: "n"})", "key must be a string at line 1 column 2"},
      {R"({"name": "n)", "EOF while parsing a string at line 1 column 11"},
      {R"({"name": "n")", "EOF while parsing an object at line 1 column 12"},
      {R"({"name": "n", "tags": ["a" "b"]})", "expected `,` or `]` at line 1 column 28"},
      {R"({"name": "n", "tags": ["a",)", "EOF while parsing a value at line 1 column 27"},
      {R"({"name": "n", "tags": ["a")", "EOF while parsing a list at line 1 column 26"},
      {R"({"name": "n", "count": nul})", "expected ident at line 1 column 27"},
      {R"({"name": "n", "count": 01})", "invalid number at line 1 column 25"},
      {R"({"name": "n", "count": 1.})", "invalid number at line 1 column 26"},
      {R"({"name": "n", "x": 1e999})", "number out of range at line 1 column 24"},
      {R"({"name": "\q"})", "invalid escape at line 1 column 12"},
      {R"({"name": "\ud800"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"name\": \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name": "n", "x": @})", "expected value at line 1 column 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_error(c.text), c.error) << "document: " << c.text;
  }
}

TEST(RecordReaderTest, DuplicateFieldIsReportedEvenWhenTheDocumentIsCutShort) {
  // The duplicate is reported when the second key is read, before its value, so this error takes
  // precedence over the EOF.
  EXPECT_EQ(sample_error(R"({"name": "a", "name")"), "duplicate field `name` at line 1 column 20");
}

TEST(RecordReaderTest, UnknownKeysAreSkippedEvenWhenRepeated) {
  Sample s;
  // Unknown keys are not checked for duplicates, so the repeated id passes.
  EXPECT_EQ(sample_error(R"({"id": 1, "id": [true, false, -0.5e-3], "name": "n"})", &s), "");
  EXPECT_EQ(s.name, "n");
}

TEST(RecordReaderTest, StringEscapes) {
  Sample s;
  ASSERT_EQ(sample_error(R"({"name": "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é"})", &s), "");
  EXPECT_EQ(s.name, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9");
}

TEST(RecordReaderTest, StringMapKeepsTheLaterValue) {
  RecordReader r(R"({"a": "1", "b": "2", "a": "3"})");
  std::vector<std::pair<std::string, std::string>> m;
  ASSERT_TRUE(r.read_string_map(m));
  ASSERT_TRUE(r.finish());
  // A repeated key keeps its later value, and the result lists a after b.
  EXPECT_EQ(m, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "3"}}));
}

TEST(RecordReaderTest, StringPairs) {
  std::pair<std::string, std::string> p;
  RecordReader ok(R"(["t", "c"])");
  ASSERT_TRUE(ok.read_string_pair(p));
  EXPECT_EQ(p, (std::pair<std::string, std::string>{"t", "c"}));

  RecordReader short_pair(R"(["t"])");
  // A one-element array fails on length, a three-element array fails on the extra element, and an
  // object fails on type.
  EXPECT_FALSE(short_pair.read_string_pair(p));
  EXPECT_EQ(short_pair.error().message, "invalid length 1, expected a tuple of size 2");

  RecordReader long_pair(R"(["t", "c", "d"])");
  EXPECT_FALSE(long_pair.read_string_pair(p));
  EXPECT_EQ(long_pair.error().message, "trailing characters");

  RecordReader not_pair(R"({"t": "c"})");
  EXPECT_FALSE(not_pair.read_string_pair(p));
  EXPECT_EQ(not_pair.error().message, "invalid type: map, expected a tuple of size 2");
}

TEST(RecordReaderTest, DeepNestingStopsAtTheLimit) {
  const std::string deep = R"({"name": "n", "x": )" + std::string(100000, '[');
  // Column 147 is the 128th bracket: the reader stops at a nesting limit and reports an error
  // there instead of recursing through all 100000 brackets.
  EXPECT_EQ(sample_error(deep), "recursion limit exceeded at line 1 column 147");
  const std::string fine = R"({"name": "n", "x": )" + std::string(100, '[') + std::string(100, ']') + "}";
  // 100 nested arrays inside the outer object stay within the limit.
  EXPECT_EQ(sample_error(fine), "");
}

TEST(RecordReaderTest, SmallAndNegativeFloatsAreValues) {
  // Even when merely skipped, 1e-400 underflows without being out of range, and an integer below
  // the i64 minimum is still a valid value.
  RecordReader r(R"([1e-400, -2.5E+2, 0, -0, -9223372036854775808, -9223372036854775809])");
  ASSERT_TRUE(r.begin_array("a sequence"));
  int n = 0;
  while (r.next_element()) {
    ASSERT_TRUE(r.skip_value());
    ++n;
  }
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(n, 6);
}

TEST(RecordReaderTest, ErrorTextJoinsMessageAndPosition) {
  // The fields are message, line and column, in that order.
  const ReadError e{"missing field `columns`", 3, 7};
  EXPECT_EQ(e.text(), "missing field `columns` at line 3 column 7");
}

}  // namespace
}  // namespace quorvel::json
