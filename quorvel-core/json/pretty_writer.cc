/*
 * Builds indented JSON text in a string while tracking a stack of open containers. Each value call
 * first goes through before_value, which either clears the pending-key flag or writes the comma
 * and line break for the innermost container. key writes its own separator and sets that flag, so
 * the following value stays on the key's line. open and close push and pop Level entries, and
 * close breaks the line only when the container received members, which yields "{}" and "[]" for
 * empty ones. Nesting mistakes go to check_invariant.
 */
#include "quorvel-core/json/pretty_writer.h"

#include <charconv>

#include "quorvel-core/diagnostics/invariant.h"

namespace quorvel::json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void PrettyWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level (no open container) gets no separator and no line break.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  diagnostics::check_invariant(!level.is_object, "json object member without key");
  // The count is compared before it is incremented, so only the first member of a container goes
  // without a comma.
  if (level.count++ > 0) out_.push_back(',');
  // The depth is the number of open levels, so a member of the outermost container is indented two
  // spaces.
  newline_indent(levels_.size());
}

void PrettyWriter::key(std::string_view name) {
  diagnostics::check_invariant(!levels_.empty() && levels_.back().is_object && !after_key_,
                               "json key outside an object");
  Level& level = levels_.back();
  if (level.count++ > 0) out_.push_back(',');
  newline_indent(levels_.size());
  append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::open(char bracket, bool is_object) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{is_object, 0});
}

// The indent uses the depth after the pop, so the closing bracket lines up with the line that
// opened the container.
void PrettyWriter::close(char bracket) {
  diagnostics::check_invariant(!levels_.empty() && !after_key_, "json container closed out of order");
  const size_t count = levels_.back().count;
  levels_.pop_back();
  if (count > 0) newline_indent(levels_.size());
  out_.push_back(bracket);
}

void PrettyWriter::begin_object() { open('{', true); }
void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::begin_array() { open('[', false); }
void PrettyWriter::end_array() { close(']'); }

void PrettyWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::int64(int64_t value) {
  before_value();
  // 24 bytes cover the longest 64-bit decimal, which is 20 characters ("-9223372036854775808", or
  // 20 digits for the unsigned maximum).
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void PrettyWriter::uint64(uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void PrettyWriter::number_text(std::string_view text) {
  before_value();
  out_.append(text);
}

void PrettyWriter::optional_string(const std::string* text) {
  if (text != nullptr)
    string(*text);
  else
    null();
}

}  // namespace quorvel::json
