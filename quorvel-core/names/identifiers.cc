#include "quorvel-core/names/identifiers.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"

namespace quorvel::names {

namespace {

// The closing character of a quote style that may wrap a name part, or 0. A single-quoted
// name counts too: DuckDB and SQLite read FROM 'payroll' as the table payroll.
char closing_quote(char open) {
  switch (open) {
    case '"': return '"';
    case '\'': return '\'';
    case '`': return '`';
    case '[': return ']';
    default: return 0;
  }
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends the normalised form of one part to `out`.
void append_normalized_segment(std::string_view segment, std::string& out) {
  std::string_view s = text::trim_unicode(segment);
  if (s.size() >= 2) {
    const char close = closing_quote(s.front());
    if (close != 0 && s.back() == close) {
      const std::string_view inner = s.substr(1, s.size() - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        out += ascii_lower_char(c);
        // A doubled closing character stands for one.
        if (c == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
      }
      return;
    }
  }
  for (char c : s) out += ascii_lower_char(c);
}

}  // namespace

std::string normalize_ident_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_normalized_segment(text, out);
  return out;
}

namespace {

// When the part starting at `start` opens (after white space) with a quote that closes, the
// position just after the closing character; otherwise npos.
size_t closed_quote_end(std::string_view text, size_t start) {
  const size_t open = text.size() - text::trim_unicode_start(text.substr(start)).size();
  if (open >= text.size()) return std::string_view::npos;
  const char close = closing_quote(text[open]);
  if (close == 0) return std::string_view::npos;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != close) continue;
    if (i + 1 < text.size() && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

// For each byte: its lower-case form when it is an ASCII letter, digit, "_", "$" or ".", else 0.
// Nothing in a text made of such bytes is white space or a quote, so it keys as itself
// lower-cased; one table look-up per byte both tests and lowers it.
constexpr std::array<char, 256> kPlainLower = [] {
  std::array<char, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = static_cast<char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<char>(c);
  for (char c : {'_', '$', '.'}) table[static_cast<unsigned char>(c)] = c;
  return table;
}();

char plain_lower(char c) { return kPlainLower[static_cast<unsigned char>(c)]; }

// kPlainLower without the dot: the bytes one part of a plain dotted name may hold, so that one
// test per byte tells them from every other (a dot inside a part keys as a quoted name).
constexpr std::array<char, 256> kPlainPartLower = [] {
  std::array<char, 256> table = kPlainLower;
  table[static_cast<unsigned char>('.')] = 0;
  return table;
}();

// Writes the lower-cased `text` to `out` when every byte of it is plain (see kPlainLower) and
// returns true; stops at the first other byte and returns false.
bool lower_plain_name(std::string_view text, char* out) {
  for (char c : text) {
    const char lower = plain_lower(c);
    if (lower == 0) return false;
    *out++ = lower;
  }
  return true;
}

}  // namespace

std::string normalize_key(std::string_view text) {
  // Most names are plain: with nothing to trim or unquote, the key is the lower-cased text.
  // (Every table of every analysed query comes through here.)
  std::string out(text.size(), '\0');
  if (lower_plain_name(text, out.data())) return out;
  out.clear();
  size_t start = 0;
  while (true) {
    // A dot inside a quoted part belongs to that one name ("a.b", `a.b` and [a.b] all name one
    // table), so the part runs to the first dot after its closing quote.
    const size_t quoted_end = closed_quote_end(text, start);
    const size_t dot = text.find('.', quoted_end == std::string_view::npos ? start : quoted_end);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const size_t before = out.size();
    append_normalized_segment(part, out);
    if (quoted_end != std::string_view::npos &&
        (out.find('.', before) != std::string::npos || (out.size() > before && out[before] == '"')) &&
        text::trim_unicode(part).size() == text::trim_unicode(text.substr(start, quoted_end - start)).size()) {
      // A quoted name holding a dot keeps one pair of double quotes around it, whatever quote
      // style it was written in, so it never keys like the schema-qualified name a.b. So does
      // one that begins with a double quote: otherwise the parts "a and b" would key as "a.b"
      // does, and a key could no longer be split back into its parts (key_segment_end).
      std::string inner = out.substr(before);
      out.resize(before);
      out += '"';
      for (char c : inner) {
        out += c;
        if (c == '"') out += '"';
      }
      out += '"';
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

size_t key_segment_end(std::string_view key, size_t start) noexcept {
  size_t from = start;
  if (start < key.size() && key[start] == '"') {
    // The closing quote is the first one not doubled; without one the segment is a plain text
    // that merely begins with a quote (as normalize_key read it).
    for (size_t i = start + 1; i < key.size(); ++i) {
      if (key[i] != '"') continue;
      if (i + 1 < key.size() && key[i + 1] == '"') {
        ++i;
        continue;
      }
      from = i + 1;
      break;
    }
  }
  return key.find('.', from);
}

namespace {

// Whether a segment of `key` starts at `pos` (0 < pos <= size): the segments are walked from
// the front, since only they tell a dot inside a quoted name from one between names.
bool segment_starts_at(std::string_view key, size_t pos) noexcept {
  if (key.find('"') == std::string_view::npos) return key[pos - 1] == '.';
  size_t start = 0;
  while (start < pos) {
    const size_t end = key_segment_end(key, start);
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
  return start == pos;
}

}  // namespace

std::string_view quoted_key_bare_name(std::string_view key) noexcept {
  size_t start = 0;
  for (size_t end = key_segment_end(key, start); end != std::string_view::npos; end = key_segment_end(key, start)) {
    start = end + 1;
  }
  return key.substr(start);
}

bool table_key_is_segment_suffix(std::string_view a, std::string_view b) noexcept {
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  if (!longer.ends_with(shorter)) return false;
  return segment_starts_at(longer, longer.size() - shorter.size());
}

TableKey TableKey::from_table(const TableName& name) { return from_source(name.text()); }

std::optional<std::string_view> TableKey::plain_object_key_text(const sql_syntax::AstQualifiedName& name,
                                                                PlainKeyBuffer& buffer) {
  return plain_parts_key_text(std::span<const sql_syntax::AstIdent>(name.parts.data(), name.parts.size()), buffer);
}

std::optional<std::string_view> TableKey::plain_parts_key_text(std::span<const sql_syntax::AstIdent> parts,
                                                               PlainKeyBuffer& buffer) {
  // A part made only of letters, digits, "_" and "$" keys as its lower-cased value whatever its
  // quote style (the quotes the printer would write are stripped again), so the usual name
  // needs neither printing nor the general normalisation.
  // A dot inside a part is no plain name: the part would key as a quoted one.
  size_t size = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view value = parts[i].value;
    if (value.empty() || size + value.size() + 1 > buffer.size()) return std::nullopt;
    if (i > 0) buffer[size++] = '.';
    for (char c : value) {
      const char lower = plain_lower(c);
      if (lower == 0 || lower == '.') return std::nullopt;
      buffer[size++] = lower;
    }
  }
  return std::string_view(buffer.data(), size);
}

namespace {

// The slot of a key text below: its size and its first and last (up to) eight bytes. Table keys
// are mostly shorter than sixteen bytes, so this reads all of most texts without a step per byte.
uint32_t key_slot_hash(std::string_view key) {
  uint64_t head = 0;
  uint64_t tail = 0;
  if (key.size() >= 8) {
    // Two fixed-size loads (they overlap below sixteen bytes).
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + key.size() - 8, 8);
  } else if (key.size() >= 4) {
    // The first four bytes and the last four (they overlap below eight).
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, key.data(), 4);
    std::memcpy(&last, key.data() + key.size() - 4, 4);
    head = static_cast<uint64_t>(first) | (static_cast<uint64_t>(last) << 32);
  } else {
    for (char c : key) head = (head << 8) | static_cast<unsigned char>(c);
  }
  const uint64_t mixed = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ key.size();
  return static_cast<uint32_t>(mixed >> 32) ^ static_cast<uint32_t>(mixed);
}

// Whether the first and last sizeof(Word) bytes of two texts of `n` bytes agree (n at least
// sizeof(Word)): two loads each, overlapping below twice the word.
template <typename Word>
bool same_head_and_tail(const char* a, const char* b, size_t n) {
  Word a_head, a_tail, b_head, b_tail;
  std::memcpy(&a_head, a, sizeof(Word));
  std::memcpy(&a_tail, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b_head, b, sizeof(Word));
  std::memcpy(&b_tail, b + n - sizeof(Word), sizeof(Word));
  return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
}

// Whether two key texts are equal. Most keys are four to sixteen bytes, compared by words
// instead of through a call of memcmp.
bool same_key_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) return same_head_and_tail<uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return same_head_and_tail<uint32_t>(a.data(), b.data(), n);
  return a == b;
}

// The shared text of a table key. A statement's tables are keyed several times over (its reads,
// each block's scope, the planning of each block) and a process meets few distinct tables, so
// the texts met last on this thread are kept and handed out again instead of allocated anew.
// A key is a function of its text alone: nothing kept here can go stale. Each text has one
// slot, picked from its bytes (key_slot_hash); a text that misses takes the slot over.
SharedString shared_key_text(std::string_view key) {
  if (key.empty()) return SharedString();
  constexpr size_t kSlots = 256;
  constinit thread_local std::array<SharedString, kSlots> kept{};
  const uint32_t hash = key_slot_hash(key);
  SharedString& slot = kept[(hash ^ (hash >> 16)) % kSlots];
  if (!same_key_text(slot.view(), key)) slot = SharedString::make(key);
  return slot;
}

}  // namespace

TableKey TableKey::from_object_name(const sql_syntax::AstQualifiedName& name) {
  // plain_object_key_text, with one test per byte: the usual name is read once.
  PlainKeyBuffer buffer;
  size_t size = 0;
  for (size_t i = 0; i < name.parts.size(); ++i) {
    const std::string_view value = name.parts[i].value;
    if (value.empty() || size + value.size() + 1 > buffer.size()) return from_table(TableName::from_object_name(name));
    if (i > 0) buffer[size++] = '.';
    for (char c : value) {
      const char lower = kPlainPartLower[static_cast<unsigned char>(c)];
      if (lower == 0) return from_table(TableName::from_object_name(name));
      buffer[size++] = lower;
    }
  }
  return TableKey(shared_key_text(std::string_view(buffer.data(), size)));
}

TableKey TableKey::from_source(std::string_view text) { return TableKey(shared_key_text(normalize_key(text))); }

std::string TableKey::single_char_prefix(std::string_view text) {
  const std::string key = normalize_key(text);
  if (key.empty()) return {};
  size_t len = 0;
  text::decode_utf8(key, 0, len);
  std::string out = key.substr(0, len);
  out += '_';
  return out;
}

ColumnKey ColumnKey::create(std::string_view text) { return ColumnKey(SharedString::make(normalize_key(text))); }

TableName TableName::from_object_name(const sql_syntax::AstQualifiedName& name) {
  std::string text;
  for (size_t i = 0; i < name.parts.size(); ++i) {
    if (i > 0) text += '.';
    sql_syntax::print(name.parts[i], text);
  }
  return TableName(std::move(text));
}

std::optional<QualifiedColumn> QualifiedColumn::from_compound_identifier(std::span<const sql_syntax::AstIdent> parts) {
  if (parts.size() < 2) return std::nullopt;
  std::string qualifier;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) qualifier += '.';
    sql_syntax::print(parts[i], qualifier);
  }
  const std::string_view trimmed = text::trim_unicode(qualifier);
  QualifiedColumn out;
  out.qualifier = trimmed.size() == qualifier.size() ? std::move(qualifier) : std::string(trimmed);
  sql_syntax::print(parts.back(), out.column);
  return out;
}

std::optional<std::string> column_name_from_expr(const sql_syntax::AstExpr& expr) {
  if (const auto* ident = expr.as<sql_syntax::AstIdent>()) return sql_syntax::to_sql(*ident);
  if (const auto* compound = expr.as<sql_syntax::AstCompoundIdent>()) {
    if (compound->parts.empty()) return std::nullopt;
    return sql_syntax::to_sql(compound->parts.back());
  }
  return std::nullopt;
}

bool TableName::matches_name(std::string_view other) const { return normalize_key(text_) == normalize_key(other); }

namespace {

// Maps of names hold a handful of entries: up to this many a scan beats hashing, and the index
// is built only when a map grows past it.
constexpr size_t kLinearLimit = 8;

// The value under `key`: a scan while the map is small (no index built yet), else the index.
template <class Value, class Entries, class Index>
const Value* find_value(const Entries& entries, const Index& index, std::string_view key) {
  if (index.empty()) {
    for (const auto& entry : entries) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].second;
}

}  // namespace

bool OrderedTextMap::insert_or_assign(std::string key, std::string value) {
  if (index_.empty() && entries_.size() < kLinearLimit) {
    for (Entry& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return false;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.try_emplace(entries_[i].first, i);
  }
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (fresh) {
    entries_.emplace_back(std::move(key), std::move(value));
  } else {
    entries_[it->second].second = std::move(value);
  }
  return fresh;
}

const std::string* OrderedTextMap::find(std::string_view key) const { return find_value<std::string>(entries_, index_, key); }

AliasByBase AliasByBase::single(std::string_view base, std::string alias) {
  return single(base, sql_syntax::AstIdent::plain(std::move(alias)));
}

AliasByBase AliasByBase::single(std::string_view base, sql_syntax::AstIdent alias) {
  AliasByBase out;
  out.insert_key(normalize_key(text::trim_unicode(base)), std::move(alias));
  return out;
}

void AliasByBase::insert(std::string_view base, std::string_view alias) {
  insert_key(normalize_key(base), sql_syntax::AstIdent::plain(std::string(alias)));
}

void AliasByBase::insert(std::string_view base, sql_syntax::AstIdent alias) {
  insert_key(normalize_key(base), std::move(alias));
}

void AliasByBase::insert(const TableKey& base, sql_syntax::AstIdent alias) {
  insert_key(std::string(base.text()), std::move(alias));
}

void AliasByBase::insert_key(std::string key, sql_syntax::AstIdent alias) {
  alias.span = {};
  if (index_.empty() && entries_.size() < kLinearLimit) {
    for (Entry& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(alias);
        return;
      }
    }
    // A block names a few tables: room for as many as a scan serves at once, instead of
    // growing (and moving every entry) on the way.
    if (entries_.empty()) entries_.reserve(kLinearLimit);
    entries_.emplace_back(std::move(key), std::move(alias));
    return;
  }
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(alias);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(alias));
}

const sql_syntax::AstIdent* AliasByBase::find_key(std::string_view key) const {
  if (const sql_syntax::AstIdent* exact = find_value<sql_syntax::AstIdent>(entries_, index_, key)) return exact;
  // A base named with more or fewer schema parts than the lookup is the same table: the first
  // such base inserted answers.
  const std::string_view bare = key_bare_name(key);
  for (const Entry& entry : entries_) {
    if (std::string_view(entry.first).ends_with(bare) && table_key_texts_match(entry.first, key)) return &entry.second;
  }
  return nullptr;
}

std::optional<std::string_view> AliasByBase::get(const TableName& name) const {
  return get_by_table_key(name.text());
}

std::optional<std::string_view> AliasByBase::get_by_table_key(std::string_view text) const {
  const sql_syntax::AstIdent* alias = get_ident_by_table_key(text);
  if (alias == nullptr) return std::nullopt;
  return std::string_view(alias->value);
}

const sql_syntax::AstIdent* AliasByBase::get_ident(const TableName& name) const {
  return get_ident_by_table_key(name.text());
}

const sql_syntax::AstIdent* AliasByBase::get_ident_by_table_key(std::string_view text) const {
  return find_key(normalize_key(text));
}

OrderedTextMap AliasByBase::inverted() const {
  OrderedTextMap out;
  for (const auto& [base, alias] : entries_) out.insert_or_assign(normalize_key(sql_syntax::to_sql(alias)), base);
  return out;
}

AliasByBase AliasByBase::inverse() const {
  AliasByBase out;
  for (const auto& [base, alias] : entries_) {
    out.insert_key(normalize_key(sql_syntax::to_sql(alias)), sql_syntax::AstIdent::plain(base));
  }
  return out;
}

}  // namespace quorvel::names
