#include "quorvel-core/rewriter/temp_column_name.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "quorvel-core/sql/builders.h"

namespace quorvel::rewriter {

std::string TempColumnName::str() const {
  if (!of_policy_) return text_;
  // The suffix is put together on the stack: the stem and an id of at most 20 digits.
  std::array<char, 48> suffix;
  const std::string_view stem = stem_.substr(0, std::min(stem_.size(), suffix.size() - 20));
  std::copy(stem.begin(), stem.end(), suffix.begin());
  const auto end = std::to_chars(suffix.data() + stem.size(), suffix.data() + suffix.size(), id_).ptr;
  return sql::quorvel_filter_temp_column(std::string_view(suffix.data(), static_cast<size_t>(end - suffix.data())));
}

bool operator==(const TempColumnName& a, const TempColumnName& b) {
  if (a.of_policy_ && b.of_policy_ && a.stem_ == b.stem_) return a.id_ == b.id_;
  if (!a.of_policy_ && !b.of_policy_) return a.text_ == b.text_;
  return a.str() == b.str();
}

}  // namespace quorvel::rewriter
