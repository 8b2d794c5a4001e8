#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for
// those control characters, \u00xx (lower-case hex) for the other ones below 0x20, and every
// other byte (non-ASCII included) unchanged.
void append_json_string(std::string& out, std::string_view text);

// Writes JSON into memory in the pretty layout the Python side shows to users: two spaces per
// nesting level, one member or element per line, ": " after keys, "{}" and "[]" for empty
// containers, and nothing after the closing bracket of the outermost value. Writing cannot
// fail; calls must nest properly (key before every member value, matching end calls).
class PrettyWriter {
 public:
  PrettyWriter() = default;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the innermost object.
  void key(std::string_view name);

  void string(std::string_view text);
  void null();
  // true / false
  void boolean(bool value);
  // A JSON integer in plain decimal digits (a leading "-" for negative values).
  void int64(int64_t value);
  void uint64(uint64_t value);
  // A number already written as JSON number text (for example a floating-point value whose
  // text another writer chose); written as given.
  void number_text(std::string_view text);
  // A member whose value is a string, or null when `text` is absent.
  void optional_string(const std::string* text);

  // The document written so far.
  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Level {
    bool is_object;
    size_t count;
  };
  // Separator and line break before a new member or element of the innermost container.
  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void newline_indent(size_t depth);

  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quorvel::json
