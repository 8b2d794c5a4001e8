#include "quorvel-core/policy/policy_text.h"

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

using sql_syntax::Expected;

namespace {

// The maximal runs of non-white-space characters.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0, len = 0;
  while (i < text.size()) {
    if (text::is_unicode_whitespace(text::decode_utf8(text, i, len))) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && !text::is_unicode_whitespace(text::decode_utf8(text, i, len))) i += len;
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string join_tokens(const std::vector<std::string_view>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(tokens[i]);
  }
  return out;
}

// The end (just after the closing quote) of the quoted text opening at `open`, where a doubled
// quote character inside belongs to it; nothing when it never closes.
std::optional<size_t> closed_quote_end(std::string_view s, size_t open) {
  const char q = s[open];
  for (size_t j = open + 1; j < s.size(); ++j) {
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::nullopt;
}

PolicyParseError syntax(std::string message) { return PolicyParseError::invalid_syntax(std::move(message)); }

}  // namespace

std::string collapse_policy_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  size_t i = 0, len = 0;
  while (i < s.size()) {
    if (text::is_unicode_whitespace(text::decode_utf8(s, i, len))) {
      pending_blank = !out.empty();
      i += len;
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    if (s[i] == '\'' || s[i] == '"') {
      if (const auto end = closed_quote_end(s, i)) {
        out.append(s.substr(i, *end - i));
        i = *end;
        continue;
      }
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<std::string> split_top_level_commas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t depth = 0, start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      pieces.emplace_back(text::trim_unicode(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  const std::string_view last = text::trim_unicode(text.substr(start));
  if (!last.empty()) pieces.emplace_back(last);
  return pieces;
}

Expected<std::pair<std::string, std::optional<std::string>>, PolicyParseError> parse_table_alias_tokens(
    const std::vector<std::string_view>& tokens, std::string_view kind) {
  using Result = Expected<std::pair<std::string, std::optional<std::string>>, PolicyParseError>;
  switch (tokens.size()) {
    case 0: return Result::failure(syntax(std::string(kind) + " entry must be non-empty"));
    case 1: return std::make_pair(parse_table_reference(tokens[0]), std::optional<std::string>());
    case 2: return std::make_pair(parse_table_reference(tokens[0]), std::optional<std::string>(tokens[1]));
    case 3:
      if (text::ascii_iequals(tokens[1], "as"))
        return std::make_pair(parse_table_reference(tokens[0]), std::optional<std::string>(tokens[2]));
      break;
    default: break;
  }
  return Result::failure(syntax("invalid " + std::string(kind) + " entry: " + join_tokens(tokens)));
}

std::string parse_table_reference(std::string_view token) { return std::string(text::trim_unicode(token)); }

std::optional<std::string> blank_to_none(std::string text) {
  if (text::trim_unicode(text).empty()) return std::nullopt;
  // Only the bare word: " none" or "none " is kept as a name.
  if (text.size() == 4 && text::ascii_iequals(text, "none")) return std::nullopt;
  return text;
}

Expected<ParsedSources, PolicyParseError> parse_sources(std::string_view text) {
  using Result = Expected<ParsedSources, PolicyParseError>;
  ParsedSources out;
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty() || text::ascii_iequals(trimmed, "none")) return out;
  absl::flat_hash_set<std::string> seen_keys;
  for (const std::string& piece : split_top_level_commas(text)) {
    std::vector<std::string_view> tokens = split_tokens(piece);
    const auto before = tokens.size();
    std::erase_if(tokens, [](std::string_view t) { return text::ascii_iequals(t, "required"); });
    const bool required = tokens.size() != before;
    auto entry = parse_table_alias_tokens(tokens, "source");
    if (!entry) return Result::failure(std::move(entry).error());
    auto& [table, alias] = entry.value();
    if (required) out.required_sources.push_back(table);
    if (alias) out.source_aliases.insert_or_assign(text::ascii_lower(*alias), table);
    if (!seen_keys.insert(names::normalize_key(table)).second)
      return Result::failure(syntax("duplicate source table '" + table + "' in sources list"));
    out.sources.push_back(std::move(table));
  }
  return out;
}

namespace {

std::string join_entries(const std::vector<std::string>& entries) {
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += entries[i];
  }
  return joined;
}

}  // namespace

Expected<std::vector<std::string>, PolicyParseError> normalize_policy_sources(const std::vector<std::string>& entries) {
  using Result = Expected<std::vector<std::string>, PolicyParseError>;
  if (entries.empty()) return std::vector<std::string>{};
  auto parsed = parse_sources(join_entries(entries));
  if (!parsed) return Result::failure(std::move(parsed).error());
  return std::move(parsed->sources);
}

Expected<TextMap, PolicyParseError> normalize_policy_source_aliases(const std::vector<std::string>& entries) {
  using Result = Expected<TextMap, PolicyParseError>;
  if (entries.empty()) return TextMap{};
  auto parsed = parse_sources(join_entries(entries));
  if (!parsed) return Result::failure(std::move(parsed).error());
  return std::move(parsed->source_aliases);
}

}  // namespace quorvel::policy
