/*
 * Parses the policy notation into PolicyIr and normalizes separate lists of source and dimension
 * entries. parse_policy_text first collapses white space, copying comments and quoted literals
 * whole, and hands the result to parse_raw_zvk. Each clause it returns then goes to its own
 * reader: the sink tokens, parse_dimensions, parse_sources, constraint preprocessing with SQL
 * validation, and Resolution::parse. Entry lists are cut at top-level commas, and each piece is
 * split into white-space tokens in which quoted names stay whole. The normalize_* functions join
 * their entries with ", " and rerun the same parsers, so a list follows the same rules as the
 * clause text.
 */
#include "quorvel-core/policy/policy_text.h"

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_parser.h"
#include "quorvel-core/policy/preprocess.h"
#include "quorvel-core/policy/sql_literals.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

using sql_syntax::Expected;

namespace {

// When a quoted name ("...", `...` or [...], the closing character doubled inside) opens at
// `pos` and closes later, the position just after it.
std::optional<size_t> quoted_name_end(std::string_view s, size_t pos) {
  // A name that never closes gives nothing, and callers then treat its opening character as
  // ordinary text.
  char close = 0;
  switch (s[pos]) {
    case '"': close = '"'; break;
    case '`': close = '`'; break;
    case '[': close = ']'; break;
    default: return std::nullopt;
  }
  for (size_t j = pos + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // A doubled closing character belongs to the name: for "a""b" x the scan skips the inner pair
    // and returns 6, just after the last quote.
    if (j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::nullopt;
}

// The maximal runs of non-white-space characters; a closed quoted name is part of its token
// whatever it holds, so "Order Items" stays one table name.
std::vector<std::string_view> split_tokens(std::string_view text) {
  // Each decode_utf8 call sets `len` to that character's byte length, so the cursor moves by whole
  // UTF-8 sequences.
  std::vector<std::string_view> tokens;
  size_t i = 0, len = 0;
  while (i < text.size()) {
    if (text::is_unicode_whitespace(text::decode_utf8(text, i, len))) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && !text::is_unicode_whitespace(text::decode_utf8(text, i, len))) {
      // A quoted name may sit inside a token, as in sales."Q1 Data", and is skipped in one jump.
      // An unclosed one is stepped over one character at a time.
      const std::optional<size_t> quoted = quoted_name_end(text, i);
      i = quoted ? *quoted : i + len;
    }
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Rebuilds the tokens with single spaces for error messages.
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
  // Unlike quoted_name_end, the quote is whatever character stands at `open`, and the closing
  // quote is that same character.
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

// Short form for the invalid-syntax errors built below.
PolicyParseError syntax(std::string message) { return PolicyParseError::invalid_syntax(std::move(message)); }

}  // namespace

// Copies the text with each run of white space turned into one space and with leading and trailing
// runs dropped. Comments and quoted literals are copied whole, so the spaces inside '  a  ' are
// kept. An unclosed quote is copied as a single character and the scan goes on.
std::string collapse_policy_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  // Set after a "--" comment that a line break ends: the white space run holding that break
  // becomes one line break, or the comment would swallow the rest of the constraint.
  bool comment_open = false;
  size_t i = 0, len = 0;
  while (i < s.size()) {
    // decode_utf8 also sets len, which the end of the loop uses to copy a whole multi-byte
    // character.
    if (text::is_unicode_whitespace(text::decode_utf8(s, i, len))) {
      // Set only once something has been written, so leading white space is dropped. A final run
      // is never flushed, so trailing white space goes too.
      pending_blank = !out.empty();
      i += len;
      continue;
    }
    if (pending_blank) {
      out.push_back(comment_open ? '\n' : ' ');
      pending_blank = false;
      comment_open = false;
    }
    if (const std::optional<size_t> end = comment_end(s, i)) {
      // Copied as written: quotes inside a comment open nothing.
      out.append(s.substr(i, *end - i));
      // Only a comment that starts with '-' and ends before the text does needs its line break
      // kept; a comment that ends the text needs nothing after it.
      comment_open = s[i] == '-' && *end < s.size();
      i = *end;
      continue;
    }
    // Literals found by escape_or_dollar_literal_end are tried first. Only when it finds none is a
    // plain single- or double-quoted text looked for.
    std::optional<size_t> end = escape_or_dollar_literal_end(s, i);
    if (!end && (s[i] == '\'' || s[i] == '"')) end = closed_quote_end(s, i);
    if (end) {
      out.append(s.substr(i, *end - i));
      i = *end;
      continue;
    }
    // Any other character is copied as it stands.
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Splits at commas outside parentheses and outside quoted names, and trims each piece. Empty
// pieces between commas are kept, so "a,,b" gives "a", "", "b", but an empty last piece is
// dropped, so "a," gives just "a".
std::vector<std::string> split_top_level_commas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t depth = 0, start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A comma inside a quoted table name separates nothing. (Inside parentheses, a subquery's
    // own literals may hold any quote character, so names are only looked for outside them.)
    const std::optional<size_t> quoted = depth == 0 ? quoted_name_end(text, i) : std::nullopt;
    if (quoted) {
      // Minus one because the loop's own ++i then lands just after the closing quote.
      i = *quoted - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A ')' with no open parenthesis is ignored, so depth never wraps below zero.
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
  // Accepts "table", "table alias" and "table AS alias", with AS in any case. The table is trimmed
  // and the alias is kept as written. Any other count, such as "a b c" without AS, fails and
  // quotes the tokens.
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

// Only trims, so the quotes around a name such as "Order Items" are kept.
std::string parse_table_reference(std::string_view token) { return std::string(text::trim_unicode(token)); }

std::optional<std::string> blank_to_none(std::string text) {
  // Empty or all-white-space text means no value.
  if (text::trim_unicode(text).empty()) return std::nullopt;
  // Only the bare word: " none" or "none " is kept as a name.
  if (text.size() == 4 && text::ascii_iequals(text, "none")) return std::nullopt;
  return text;
}

// Example: "orders o REQUIRED, items" gives sources [orders, items], required [orders] and aliases
// {o: orders}. A blank list or the single word none gives empty lists.
Expected<ParsedSources, PolicyParseError> parse_sources(std::string_view text) {
  using Result = Expected<ParsedSources, PolicyParseError>;
  ParsedSources out;
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty() || text::ascii_iequals(trimmed, "none")) return out;
  absl::flat_hash_set<std::string> seen_keys;
  for (const std::string& piece : split_top_level_commas(text)) {
    std::vector<std::string_view> tokens = split_tokens(piece);
    const auto before = tokens.size();
    // Every REQUIRED word is dropped, wherever it stands and however often, before the rest is
    // read as table and alias.
    std::erase_if(tokens, [](std::string_view t) { return text::ascii_iequals(t, "required"); });
    const bool required = tokens.size() != before;
    auto entry = parse_table_alias_tokens(tokens, "source");
    if (!entry) return Result::failure(std::move(entry).error());
    auto& [table, alias] = entry.value();
    if (required) out.required_sources.push_back(table);
    // Alias keys are ASCII lower-cased, and a later alias with the same key replaces the earlier
    // table.
    if (alias) out.source_aliases.insert_or_assign(text::ascii_lower(*alias), table);
    // Duplicates are judged on names::normalize_key of the table, not on the text as written. An
    // empty piece, as in "a,,b", has already failed above with "source entry must be non-empty".
    if (!seen_keys.insert(names::normalize_key(table)).second)
      return Result::failure(syntax("duplicate source table '" + table + "' in sources list"));
    out.sources.push_back(std::move(table));
  }
  return out;
}

// Returns nothing when the text parses as a policy expression; otherwise the error quotes the SQL
// and the parser's message.
std::optional<PolicyParseError> validate_sql_expression(std::string_view sql, std::string_view kind) {
  auto parsed = sql::parse_policy_expr_duckdb(sql);
  if (parsed) return std::nullopt;
  return syntax("invalid " + std::string(kind) + " SQL expression '" + std::string(sql) +
                "': " + parsed.error().to_string());
}

// Plain entries go through parse_table_alias_tokens, and only they land in dimension_tables. An
// entry that starts with '(' is a subquery that must carry an alias. It is stored in
// dimension_queries under the lower-cased alias, and dimension_aliases maps that key to the alias
// as written.
Expected<ParsedDimensions, PolicyParseError> parse_dimensions(std::string_view text) {
  using Result = Expected<ParsedDimensions, PolicyParseError>;
  ParsedDimensions out;
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty() || text::ascii_iequals(trimmed, "none")) return out;
  for (const std::string& piece : split_top_level_commas(text)) {
    // Unlike parse_sources, an empty piece fails here, and the message quotes the whole list.
    if (piece.empty()) return Result::failure(syntax("invalid dimension list: " + std::string(text)));
    if (piece.front() != '(') {
      auto entry = parse_table_alias_tokens(split_tokens(piece), "dimension");
      if (!entry) return Result::failure(std::move(entry).error());
      auto& [table, alias] = entry.value();
      if (alias) out.dimension_aliases.insert_or_assign(text::ascii_lower(*alias), table);
      out.dimension_tables.push_back(std::move(table));
      continue;
    }
    // A subquery entry: the query runs to the parenthesis that closes the first one.
    size_t depth = 0, close = std::string::npos;
    // The first '(' brings depth to 1, and the ')' met at depth 1 closes the query: "(SELECT (1))
    // AS d" closes at the second ')', so the query is "(SELECT (1))".
    for (size_t i = 0; i < piece.size() && close == std::string::npos; ++i) {
      if (piece[i] == '(') {
        ++depth;
      } else if (piece[i] == ')') {
        if (depth == 1) close = i;
        else --depth;
      }
    }
    if (close == std::string::npos)
      return Result::failure(syntax("unbalanced parentheses in dimension entry: " + piece));
    // The query keeps its parentheses and is checked as SQL before the alias is read.
    const std::string_view query = std::string_view(piece).substr(0, close + 1);
    if (auto invalid = validate_sql_expression(query, "dimension query")) return Result::failure(std::move(*invalid));
    // "(...) d" and "(...) AS d" both give alias d; a lone AS, nothing at all, or "(...) d e"
    // fails.
    const std::string_view rest = text::trim_unicode(std::string_view(piece).substr(close + 1));
    const std::vector<std::string_view> tokens = split_tokens(rest);
    std::string_view alias;
    if (tokens.empty()) return Result::failure(syntax("dimension subquery requires an alias"));
    if (text::ascii_iequals(tokens[0], "as")) {
      // "AS alias" may be followed by more words; they are not part of the entry.
      if (tokens.size() < 2) return Result::failure(syntax("dimension subquery requires an alias"));
      alias = tokens[1];
    } else {
      if (tokens.size() > 1) return Result::failure(syntax("invalid dimension alias: " + std::string(rest)));
      alias = tokens[0];
    }
    // Because the key is lower-cased, "(...) D" and "(...) d" in one list share a key, and the
    // later entry wins in both maps.
    const std::string key = text::ascii_lower(alias);
    out.dimension_aliases.insert_or_assign(key, std::string(alias));
    out.dimension_queries.insert_or_assign(key, std::string(query));
  }
  return out;
}

// Clauses are handled in a fixed order (sink, dimensions, description, sources, constraint,
// on_fail), and the first failure among them is returned. A missing sources clause gives empty
// source lists rather than an error.
Expected<PolicyIr, PolicyParseError> parse_policy_text(std::string_view text) {
  using Result = Expected<PolicyIr, PolicyParseError>;
  auto raw = parse_raw_zvk(collapse_policy_whitespace(text));
  if (!raw) return Result::failure(std::move(raw).error());
  PolicyIr::Zvk policy;

  // A blank sink or the bare word none leaves both sink fields unset. One token is the sink; two
  // tokens, or "x AS y", give the sink and the alias as written; anything else fails.
  if (raw->sink) {
    if (auto sink_text = blank_to_none(*raw->sink)) {
      const std::vector<std::string_view> tokens = split_tokens(*sink_text);
      if (tokens.size() == 1) {
        policy.sink = parse_table_reference(tokens[0]);
      } else if (tokens.size() == 2) {
        policy.sink = std::string(tokens[0]);
        policy.sink_alias = std::string(tokens[1]);
      } else if (tokens.size() == 3 && text::ascii_iequals(tokens[1], "as")) {
        policy.sink = std::string(tokens[0]);
        policy.sink_alias = std::string(tokens[2]);
      } else {
        return Result::failure(syntax("invalid aliased name: " + *sink_text));
      }
    }
  }

  if (raw->dimensions) {
    auto dimensions = parse_dimensions(*raw->dimensions);
    if (!dimensions) return Result::failure(std::move(dimensions).error());
    policy.dimension_tables = std::move(dimensions->dimension_tables);
    policy.dimension_aliases = std::move(dimensions->dimension_aliases);
    policy.dimension_queries = std::move(dimensions->dimension_queries);
  }

  // A blank description, or one that is just the word none, is stored as absent.
  if (raw->description) policy.description = blank_to_none(std::move(*raw->description));

  auto sources = parse_sources(raw->sources ? std::string_view(*raw->sources) : std::string_view());
  if (!sources) return Result::failure(std::move(sources).error());
  policy.sources = std::move(sources->sources);
  policy.required_sources = std::move(sources->required_sources);
  policy.source_aliases = std::move(sources->source_aliases);

  // The constraint is preprocessed first and the result is validated, so an error quotes the
  // preprocessed text.
  policy.constraint = preprocess_policy_constraint(raw->constraint);
  if (auto invalid = validate_sql_expression(policy.constraint, "constraint")) return Result::failure(std::move(*invalid));

  auto on_fail = Resolution::parse(raw->on_fail);
  if (!on_fail) return Result::failure(std::move(on_fail).error());
  policy.on_fail = std::move(on_fail).value();

  return PolicyIr{std::move(policy)};
}

namespace {

// Joins with ", " so the entries can be parsed again as one clause.
std::string join_entries(const std::vector<std::string>& entries) {
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += entries[i];
  }
  return joined;
}

}  // namespace

// An empty list returns empty without parsing. Otherwise the entries go through the sources
// parser, so each entry may hold REQUIRED, an alias or commas of its own; only the table names are
// returned.
Expected<std::vector<std::string>, PolicyParseError> normalize_policy_sources(const std::vector<std::string>& entries) {
  using Result = Expected<std::vector<std::string>, PolicyParseError>;
  if (entries.empty()) return std::vector<std::string>{};
  auto parsed = parse_sources(join_entries(entries));
  if (!parsed) return Result::failure(std::move(parsed).error());
  return std::move(parsed->sources);
}

// Follows the same path as normalize_policy_sources but keeps only the map from lower-cased alias
// to table.
Expected<TextMap, PolicyParseError> normalize_policy_source_aliases(const std::vector<std::string>& entries) {
  using Result = Expected<TextMap, PolicyParseError>;
  if (entries.empty()) return TextMap{};
  auto parsed = parse_sources(join_entries(entries));
  if (!parsed) return Result::failure(std::move(parsed).error());
  return std::move(parsed->source_aliases);
}

namespace {

// Shared by the three dimension normalizers; an empty list gives empty results without parsing.
Expected<ParsedDimensions, PolicyParseError> parse_dimension_entries(const std::vector<std::string>& entries) {
  if (entries.empty()) return ParsedDimensions{};
  return parse_dimensions(join_entries(entries));
}

}  // namespace

// Adds a duplicate check that parse_dimensions does not make, judged on normalize_key. Subquery
// entries are not in dimension_tables, so they never count as duplicates.
Expected<std::vector<std::string>, PolicyParseError> normalize_policy_dimensions(
    const std::vector<std::string>& entries) {
  using Result = Expected<std::vector<std::string>, PolicyParseError>;
  auto parsed = parse_dimension_entries(entries);
  if (!parsed) return Result::failure(std::move(parsed).error());
  absl::flat_hash_set<std::string> seen_keys;
  for (const std::string& table : parsed->dimension_tables)
    if (!seen_keys.insert(names::normalize_key(table)).second)
      return Result::failure(syntax("Duplicate dimension table '" + table + "' in dimensions list"));
  return std::move(parsed->dimension_tables);
}

// Keeps only the alias map, in which a subquery's key maps to its alias as written.
Expected<TextMap, PolicyParseError> normalize_policy_dimension_aliases(const std::vector<std::string>& entries) {
  using Result = Expected<TextMap, PolicyParseError>;
  auto parsed = parse_dimension_entries(entries);
  if (!parsed) return Result::failure(std::move(parsed).error());
  return std::move(parsed->dimension_aliases);
}

// Keeps only the subquery texts, each with its parentheses, keyed by lower-cased alias.
Expected<TextMap, PolicyParseError> normalize_policy_dimension_queries(const std::vector<std::string>& entries) {
  using Result = Expected<TextMap, PolicyParseError>;
  auto parsed = parse_dimension_entries(entries);
  if (!parsed) return Result::failure(std::move(parsed).error());
  return std::move(parsed->dimension_queries);
}

}  // namespace quorvel::policy
