#pragma once

// A pull reader for JSON documents that map onto records: it rejects a record key given twice,
// names missing required fields, accepts a record written as an array of its field values,
// skips keys a record does not define, reads unsigned 64-bit integers exactly, and reports
// every error with the line and column where reading stopped.
//
// Errors are sticky: the first one is kept, and every later call returns false without
// reading. Callers stop at the first false and hand `error()` up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

namespace quorvel::json {

struct ReadError {
  std::string message;
  size_t line = 0;    // 1-based
  size_t column = 0;  // 1-based byte column; 0 before the first character of a line

  // "{message} at line {line} column {column}"
  std::string text() const;
  bool operator==(const ReadError&) const = default;
};

// The kind of the next JSON value, judged by its first character.
enum class ValueKind { Null, Bool, Number, String, Array, Object, End, Invalid };

// One field of a record, in declaration order.
struct RecordField {
  std::string_view name;
  // Object form: a missing key fails with "missing field `{name}`".
  bool required = false;
  // Array form: an array that ends before this field fails with an invalid length.
  bool required_in_array = false;
};

// A record: its name as error texts show it ("struct {name}") and its fields.
struct RecordShape {
  std::string_view name;
  std::span<const RecordField> fields;
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  bool ok() const noexcept { return !error_.has_value(); }
  const ReadError& error() const { return *error_; }

  // The kind of the next value (after white space and, inside an object, the ":" after a key).
  ValueKind peek_kind();

  // Scalars. The expectation texts of type errors are "a string", "u64" and "a boolean".
  bool read_string(std::string& out);
  bool read_optional_string(std::optional<std::string>& out);  // null reads as absent
  bool read_u64(uint64_t& out);
  bool read_optional_u64(std::optional<uint64_t>& out);  // null reads as absent
  bool read_bool(bool& out);

  // Arrays: `begin_array` opens one (or fails with an invalid type naming `expected`); then
  // `next_element` is true while another element follows and false at the closing bracket or
  // on an error (tell them apart with ok()).
  bool begin_array(std::string_view expected);
  bool next_element();

  // Objects: `begin_object` opens one; `next_key` reads the next key and is false at the
  // closing brace or on an error. The value is read next, with any reading call.
  bool begin_object(std::string_view expected);
  bool next_key(std::string& key);

  // Skips one value of any kind.
  bool skip_value();

  // Common shapes: an array of strings ("a sequence"); an object of strings ("a map", a key
  // given twice keeps the later value, first-seen order); an array of exactly two strings
  // ("a tuple of size 2").
  bool read_string_list(std::vector<std::string>& out);
  bool read_string_map(std::vector<std::pair<std::string, std::string>>& out);
  bool read_string_pair(std::pair<std::string, std::string>& out);

  // Reads one record, in object or array form, calling `read_field(i)` to read the value of
  // field i. Fields the document leaves out are not touched, so the caller sets defaults
  // first. Texts: "duplicate field `{}`", "missing field `{}`" (first missing required field
  // in declaration order), "invalid length {}, expected struct {} with {} elements" (the
  // position of the first missing required field of the array form), and
  // "invalid type: {}, expected struct {}".
  bool read_record(const RecordShape& shape, absl::FunctionRef<bool(size_t field)> read_field);

  // After the top-level value: only white space may follow ("trailing characters").
  bool finish();

  // Records an error at the last character read ("invalid type: {what the next value is},
  // expected {}" for the type error).
  bool fail(std::string message);
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_length(size_t length, std::string_view expected);

 private:
  bool fail_at(std::string message, size_t offset, bool before_offset);
  bool fail_peek(std::string message) { return fail_at(std::move(message), pos_, false); }
  bool fail_here(std::string message) { return fail_at(std::move(message), pos_, true); }

  void skip_whitespace();
  bool settle_colon();
  bool enter_container();
  bool parse_string(std::string& out);
  bool parse_literal(std::string_view rest);
  struct Number;
  bool parse_number(Number& out);
  bool read_number_as_u64(uint64_t& out);
  bool field_failed();

  std::string_view text_;
  size_t pos_ = 0;
  bool colon_pending_ = false;  // a key was read; its ":" comes before the value
  std::vector<bool> first_in_container_;  // one entry per open array/object
  std::optional<ReadError> error_;
};

}  // namespace quorvel::json
