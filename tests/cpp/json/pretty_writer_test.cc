/*
 * Tests PrettyWriter, a streaming JSON writer driven by begin/end, key and value calls in document
 * order. Its text() returns the document indented two spaces per level, with no trailing newline.
 * Empty containers collapse to {} or [], a lone scalar can be the whole document, and
 * append_json_string does the string escaping.
 */
#include "quorvel-core/json/pretty_writer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel::json {
namespace {

TEST(PrettyWriter, NestedContainersAndEmpties) {
  PrettyWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.string("x");
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.key("c");
  w.string("d");
  w.end_object();
  w.key("e");
  // A null pointer passed to optional_string writes JSON null.
  w.optional_string(nullptr);
  w.end_object();
  // Siblings are separated by commas and each element sits on its own line, while empty containers
  // stay inline.
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": [\n"
            "    \"x\",\n"
            "    {},\n"
            "    [],\n"
            "    null\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": \"d\"\n"
            "  },\n"
            "  \"e\": null\n"
            "}");
}

TEST(PrettyWriter, EmptyTopLevelContainers) {
  PrettyWriter a;
  a.begin_array();
  a.end_array();
  EXPECT_EQ(a.text(), "[]");
  PrettyWriter o;
  o.begin_object();
  o.end_object();
  EXPECT_EQ(o.text(), "{}");
}

TEST(PrettyWriter, StringEscapes) {
  std::string out;
  append_json_string(out, "q\"b\\ \b\t\n\f\r \x01\x1f\x7f \xC3\xA4\xE2\x82\xAC/");
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \xC3\xA4\xE2\x82\xAC/\"");
  std::string nul;
  append_json_string(nul, std::string_view("\0\x0b", 2));
  EXPECT_EQ(nul, "\"\\u0000\\u000b\"");
}

TEST(PrettyWriter, BooleansAndIntegers) {
  PrettyWriter w;
  w.begin_object();
  w.key("yes");
  w.boolean(true);
  w.key("no");
  w.boolean(false);
  w.key("numbers");
  w.begin_array();
  w.int64(0);
  w.int64(-42);
  // Both integer extremes are written in full decimal.
  w.int64(INT64_MIN);
  w.int64(INT64_MAX);
  w.uint64(0);
  w.uint64(7);
  w.uint64(UINT64_MAX);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"yes\": true,\n"
            "  \"no\": false,\n"
            "  \"numbers\": [\n"
            "    0,\n"
            "    -42,\n"
            "    -9223372036854775808,\n"
            "    9223372036854775807,\n"
            "    0,\n"
            "    7,\n"
            "    18446744073709551615\n"
            "  ]\n"
            "}");
}

// A lone scalar forms the whole document with no surrounding whitespace.
TEST(PrettyWriter, ScalarAtTopLevel) {
  PrettyWriter b;
  b.boolean(false);
  EXPECT_EQ(b.text(), "false");
  PrettyWriter n;
  n.uint64(12);
  EXPECT_EQ(n.text(), "12");
}

}  // namespace
}  // namespace quorvel::json
