/*
 * Parses the on-fail notation into a Resolution and renders a Resolution back as a label or as
 * debug text. parse trims the text, then tries the three bare keywords in any case, then the UDF
 * and RELATION UDF prefixes in their exact all-upper or all-lower spellings; each name is trimmed
 * again after its prefix.
 */
#include "quorvel-core/diagnostics/resolution.h"

#include <type_traits>

#include "quorvel-core/text/unicode.h"
#include "sql-syntax/debug_text.h"

namespace quorvel::diagnostics {

using sql_syntax::debug_quoted;
using sql_syntax::Expected;

Expected<Resolution, PolicyParseError> Resolution::parse(std::string_view text) {
  using Result = Expected<Resolution, PolicyParseError>;
  const std::string_view t = text::trim_unicode(text);
  // Empty or all-whitespace input fails with InvalidResolution holding an empty text.
  if (t.empty()) return Result::failure(PolicyParseError::invalid_resolution(""));
  // The upper-cased copy is used only for the keyword tests, so "kill" and "Kill" both give KILL.
  const std::string upper = text::ascii_upper(t);
  if (upper == "UI") return Resolution::ui();
  if (upper == "KILL") return Resolution::kill();
  if (upper == "REMOVE") return Resolution::remove();
  // The prefixes are matched on the text as written: only the all-upper and all-lower
  // spellings are part of the notation.
  const std::string_view head4 = t.substr(0, 4);
  if (head4 == "UDF " || head4 == "udf ") return Resolution::udf(std::string(text::trim_unicode(t.substr(4))));
  const std::string_view head13 = t.substr(0, 13);
  // Testing this after the UDF prefix causes no overlap, since "RELA" never equals "UDF ".
  if (head13 == "RELATION UDF " || head13 == "relation udf ")
    return Resolution::relation_udf(std::string(text::trim_unicode(t.substr(13))));
  // The failure keeps the trimmed text with its case, so "  Drop " fails with "Drop".
  return Result::failure(PolicyParseError::invalid_resolution(std::string(t)));
}

std::string Resolution::as_label() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Remove>) return "REMOVE";
        else if constexpr (std::is_same_v<T, Kill>) return "KILL";
        else if constexpr (std::is_same_v<T, Udf>) return "UDF " + v.name;
        else if constexpr (std::is_same_v<T, RelationUdf>) return "RELATION UDF " + v.name;
        else return "UI";
      },
      value);
}

std::string Resolution::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Remove>) return "Remove";
        else if constexpr (std::is_same_v<T, Kill>) return "Kill";
        else if constexpr (std::is_same_v<T, Udf>) return "Udf(" + debug_quoted(v.name) + ")";
        else if constexpr (std::is_same_v<T, RelationUdf>) return "RelationUdf(" + debug_quoted(v.name) + ")";
        else return "Ui";
      },
      value);
}

}  // namespace quorvel::diagnostics
