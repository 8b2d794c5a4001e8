/*
 * Writes a Resolution as JSON and reads it back, keeps an insertion-ordered map of texts, and
 * writes policies as pretty JSON. serialize_resolution turns each alternative into a bare string
 * or a one-key object, and PolicyIr::serialize reuses it for on_fail, so a policy's on_fail has
 * the same form resolution_from_json reads. resolution_from_json runs a fresh ResolutionReader
 * over the text with a single cursor; on failure it recounts line and column up to the offending
 * offset. TextMap stores entries in a vector and, in a hash index, each key's slot in that vector;
 * nothing is ever erased, so those slots stay valid.
 */
#include "quorvel-core/policy/policy_record.h"

#include <cstdint>

#include "quorvel-core/sql/parse.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

std::string ResolutionJsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------------------------
// Resolution: JSON form

void serialize_resolution(const Resolution& resolution, json::PrettyWriter& writer) {
  // Unit alternatives become bare strings and the two named ones become one-key objects such as
  // {"Udf": "f"}. resolution_from_json accepts exactly these shapes, so both sides must change
  // together.
  std::visit(
      [&writer](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Resolution::Remove>) {
          writer.string("Remove");
        } else if constexpr (std::is_same_v<T, Resolution::Kill>) {
          writer.string("Kill");
        } else if constexpr (std::is_same_v<T, Resolution::Udf>) {
          writer.begin_object();
          writer.key("Udf");
          writer.string(v.name);
          writer.end_object();
        } else if constexpr (std::is_same_v<T, Resolution::RelationUdf>) {
          writer.begin_object();
          writer.key("RelationUdf");
          writer.string(v.name);
          writer.end_object();
        } else {
          // The final branch writes "Ui" for whatever alternative the earlier branches leave.
          writer.string("Ui");
        }
      },
      resolution.value);
}

// Produces the JSON text of one resolution on its own, for example the quoted string "Kill" for
// Resolution::kill().
std::string resolution_to_json(const Resolution& resolution) {
  json::PrettyWriter writer;
  serialize_resolution(resolution, writer);
  return std::move(writer).take();
}

namespace {

// Quoted in unknown-variant errors; keep it in step with the names read_value accepts.
constexpr std::string_view kVariantList = "`Remove`, `Kill`, `Udf`, `RelationUdf`, `Ui`";

// A strict reader for the handful of JSON shapes a resolution may take. It reads whole JSON
// tokens so that its errors name what it found.
class ResolutionReader {
 public:
  // The reader only views `text`, which must outlive it; resolution_from_json keeps both alive for
  // the one call.
  explicit ResolutionReader(std::string_view text) : text_(text) {}

  // Succeeds only when one resolution is followed by nothing but white space. For the text "Kill"
  // x (quotes included), the reader stops at the x with "trailing characters".
  Expected<Resolution, ResolutionJsonError> read() {
    auto result = read_value();
    if (!result) return result;
    skip_ws();
    if (pos_ < text_.size()) return fail("trailing characters");
    return result;
  }

 private:
  using Result = Expected<Resolution, ResolutionJsonError>;

  Result fail(std::string message) const { return Result::failure(error_at(std::move(message), pos_)); }

  ResolutionJsonError error_at(std::string message, size_t at) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return ResolutionJsonError{std::move(message), line, column};
  }

  // Only the four JSON white space bytes are skipped; other Unicode spaces count as the start of a
  // token.
  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Returns false at end of input, so callers can test a character without checking pos_ first.
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  static std::string unknown_variant(std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected one of " + std::string(kVariantList);
  }

  // What the token at the current position is, for error texts.
  std::string describe_token() const {
    // Judges by the first byte only, which is enough for an error text: "tru" is still called a
    // boolean.
    if (pos_ >= text_.size()) return "end of input";
    switch (text_[pos_]) {
      case '"': return "a string";
      case '{': return "a map";
      case '[': return "a sequence";
      case 't': case 'f': return "a boolean";
      case 'n': return "null";
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return "a number";
        return "an invalid token";
    }
  }

  // Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range; for example U+00E9 gives
  // 0xC3 0xA9. read_string passes at most 0x10FFFF, the largest value a surrogate pair yields.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits of either case, so "00e9" gives 0xE9. pos_ moves only on
  // success, so a failed read leaves the cursor at the digits.
  bool read_hex4(uint32_t& value) {
    // Written as a difference because pos_ never exceeds the size here, which keeps pos_ + 4 from
    // overflowing.
    if (text_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    return true;
  }

  // Reads a JSON string at the current position (which holds '"') into `out`.
  std::optional<ResolutionJsonError> read_string(std::string& out) {
    // Steps over the opening quote, which the caller has already checked.
    ++pos_;
    while (true) {
      // Each turn of the loop first checks for end of input, so an unclosed string reports EOF at
      // the end of the text.
      if (pos_ >= text_.size()) return error_at("EOF while parsing a string", pos_);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      // Raw bytes below 0x20, line breaks included, may not stand inside a string; they must be
      // escaped.
      if (c < 0x20) return error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c != '\\') {
        // Bytes from 0x80 up are copied one at a time without checking, so UTF-8 in the input
        // passes through unchanged.
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Escape errors point at the backslash, not at the offending character after it.
      const size_t escape_at = pos_;
      ++pos_;
      if (pos_ >= text_.size()) return error_at("EOF while parsing a string", pos_);
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_hex4(cp)) return error_at("invalid escape", escape_at);
          // A low half (DC00 to DFFF) may not begin a character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape", escape_at);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return error_at("unexpected end of hex escape", escape_at);
            pos_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return error_at("lone leading surrogate in hex escape", escape_at);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error_at("invalid escape", escape_at);
      }
    }
  }

  // Consumes the literal null, or reports what stands there instead.
  std::optional<ResolutionJsonError> read_null(std::string_view variant) {
    // substr stops at the end of the text, so a short tail such as "nul" simply compares unequal.
    if (text_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return std::nullopt;
    }
    // For example, {"Kill": 1} reports "invalid type: a number, expected unit variant Kill".
    return error_at("invalid type: " + describe_token() + ", expected unit variant " + std::string(variant), pos_);
  }

  // Accepts either a bare variant name or an object with exactly one key. A second key, or a
  // missing closing brace, fails after the value has been read.
  Result read_value() {
    skip_ws();
    // In the bare form only the unit variants are valid. Errors point at the string's opening
    // quote.
    if (at('"')) {
      const size_t start = pos_;
      std::string name;
      if (auto e = read_string(name)) return Result::failure(std::move(*e));
      if (name == "Remove") return Resolution::remove();
      if (name == "Kill") return Resolution::kill();
      if (name == "Ui") return Resolution::ui();
      if (name == "Udf" || name == "RelationUdf")
        return Result::failure(error_at("invalid type: unit variant, expected newtype variant", start));
      // Names are compared case-sensitively, so "kill" is reported as an unknown variant.
      return Result::failure(error_at(unknown_variant(name), start));
    }
    // Numbers, arrays, booleans and null are named in the error, for example "invalid type: a
    // sequence, expected enum Resolution".
    if (!at('{')) return fail("invalid type: " + describe_token() + ", expected enum Resolution");
    ++pos_;
    skip_ws();
    // "{}" reports "expected value"; any other key that is not a string reports "key must be a
    // string".
    if (!at('"')) return fail(at('}') ? "expected value" : "key must be a string");
    const size_t key_at = pos_;
    std::string key;
    if (auto e = read_string(key)) return Result::failure(std::move(*e));
    skip_ws();
    if (!at(':')) return fail("expected `:`");
    ++pos_;
    skip_ws();
    // Assigned in one of the two branches below; the third branch returns, so the value is never
    // returned unset.
    Resolution result;
    // The named variants take a string value, so {"Udf": null} fails at the null.
    if (key == "Udf" || key == "RelationUdf") {
      if (!at('"')) return fail("invalid type: " + describe_token() + ", expected a string");
      std::string name;
      if (auto e = read_string(name)) return Result::failure(std::move(*e));
      result = key == "Udf" ? Resolution::udf(std::move(name)) : Resolution::relation_udf(std::move(name));
    } else if (key == "Remove" || key == "Kill" || key == "Ui") {
      // In object form a unit variant takes only null, so {"Remove": null} reads the same as the
      // bare string "Remove".
      if (auto e = read_null(key)) return Result::failure(std::move(*e));
      result = key == "Remove" ? Resolution::remove() : key == "Kill" ? Resolution::kill() : Resolution::ui();
    } else {
      // An unknown key is rejected before its value is looked at.
      return Result::failure(error_at(unknown_variant(key), key_at));
    }
    skip_ws();
    // After the one value only '}' may follow; a comma and a second key give "expected value".
    if (!at('}')) return fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected value");
    ++pos_;
    return result;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// Each call builds its own reader, so no state carries over from one text to the next.
Expected<Resolution, ResolutionJsonError> resolution_from_json(std::string_view json_text) {
  return ResolutionReader(json_text).read();
}

// ---------------------------------------------------------------------------------------------
// TextMap

TextMap::TextMap(std::initializer_list<Entry> entries) {
  // Goes through insert_or_assign, so a key that repeats in the list keeps its first position and
  // its last value.
  for (const auto& [k, v] : entries) insert_or_assign(k, v);
}

// try_emplace records entries_.size(), the slot the entry is about to take, so the index and the
// vector agree. The key is copied into the index before it is moved into entries_; doing these the
// other way round would index a moved-from key. Example: a=1, b=2, then a=3 leaves [(a,3), (b,2)].
void TextMap::insert_or_assign(std::string key, std::string value) {
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted)
    entries_.emplace_back(std::move(key), std::move(value));
  else
    entries_[it->second].second = std::move(value);
}

// Looks up through a string_view without building a std::string. The returned pointer points into
// entries_ and stays good only until the next insertion, which may move the vector's storage.
const std::string* TextMap::find(std::string_view key) const {
  auto it = index_.find(absl::string_view(key.data(), key.size()));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Requires the same size and every one of our keys present with the same value. Keys are unique in
// each map, so this makes both key sets equal. Example: {a:1, b:2} equals {b:2, a:1} but not {a:1,
// b:3}.
bool TextMap::operator==(const TextMap& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& [k, v] : entries_) {
    const std::string* theirs = other.find(k);
    if (theirs == nullptr || *theirs != v) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// PolicyIr JSON

namespace {

// Writes `key`, then the items as a JSON array of strings in vector order; an empty vector gives
// an empty array.
void write_list(json::PrettyWriter& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

// Entries come out in insertion order, so two maps that compare equal can still print their keys
// in different orders.
void write_map(json::PrettyWriter& w, std::string_view key, const TextMap& map) {
  w.key(key);
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

// Hands the writer the value's address, or a null pointer when the value is absent.
void write_optional(json::PrettyWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  w.optional_string(value ? &*value : nullptr);
}

}  // namespace

// Wraps the fields in an outer object keyed "Zvk", after the single alternative of the variant.
// The order of the calls here fixes the order of keys in the output.
void PolicyIr::serialize(json::PrettyWriter& w) const {
  const Zvk& p = zvk();
  w.begin_object();
  w.key("Zvk");
  w.begin_object();
  write_list(w, "sources", p.sources);
  write_list(w, "required_sources", p.required_sources);
  write_list(w, "dimension_tables", p.dimension_tables);
  write_map(w, "dimension_aliases", p.dimension_aliases);
  write_map(w, "dimension_queries", p.dimension_queries);
  write_optional(w, "sink", p.sink);
  write_optional(w, "sink_alias", p.sink_alias);
  write_map(w, "source_aliases", p.source_aliases);
  w.key("constraint");
  w.string(p.constraint);
  w.key("on_fail");
  // Writes on_fail in the same form that resolution_from_json reads.
  serialize_resolution(p.on_fail, w);
  write_optional(w, "description", p.description);
  w.end_object();
  w.end_object();
}

std::string PolicyIr::to_json() const {
  json::PrettyWriter writer;
  serialize(writer);
  return std::move(writer).take();
}

// All policies share one writer, and each writes its own object as an element of the single array.
std::string policies_to_json(const std::vector<PolicyIr>& policies) {
  json::PrettyWriter writer;
  writer.begin_array();
  for (const auto& policy : policies) policy.serialize(writer);
  writer.end_array();
  return std::move(writer).take();
}

}  // namespace quorvel::policy
