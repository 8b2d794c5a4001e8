/*
 * Spells a policy's hidden column name into stack room the caller supplies, and compares names by
 * their printed text, with shortcuts for when both sides are kept the same way.
 */
#include "quorvel-core/rewriter/temp_column_name.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "quorvel-core/sql/builders.h"

namespace quorvel::rewriter {

std::string_view TempColumnName::spell(Room& room) const {
  if (!of_policy_) return text_;
  constexpr std::string_view prefix = sql::kQuorvelFilterPrefix;
  // Checked at compile time: the prefix, a 28-character stem and a 20-digit id must fit in Room.
  static_assert(prefix.size() + 28 + 20 <= std::tuple_size_v<Room>);
  // A longer stem is cut to 28 characters, so two stems that share their first 28 characters spell
  // alike.
  const std::string_view stem = stem_.substr(0, std::min<size_t>(stem_.size(), 28));
  char* out = std::copy(prefix.begin(), prefix.end(), room.begin());
  out = std::copy(stem.begin(), stem.end(), out);
  const auto end = std::to_chars(out, room.data() + room.size(), id_).ptr;
  return std::string_view(room.data(), static_cast<size_t>(end - room.data()));
}

std::string TempColumnName::str() const {
  if (!of_policy_) return text_;
  Room room;
  return std::string(spell(room));
}

bool operator==(const TempColumnName& a, const TempColumnName& b) {
  // With equal stems, only the ids are compared, and no spelling is needed. A text name and a
  // policy name are compared by their spelled text.
  if (a.of_policy_ && b.of_policy_ && a.stem_ == b.stem_) return a.id_ == b.id_;
  if (!a.of_policy_ && !b.of_policy_) return a.text_ == b.text_;
  return a.str() == b.str();
}

}  // namespace quorvel::rewriter
