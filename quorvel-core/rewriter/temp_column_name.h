#pragma once

// The name of a hidden column the rewrite adds, __quorvel_filter_<suffix>, as it travels
// between the steps of one rewrite. The names the IN rewrite gives a policy's columns are a
// fixed stem and the policy's id: they are kept as just those two and spelled out only when a
// node of the tree takes them, so carrying a filter from step to step allocates nothing (the
// spelled name is longer than a short string holds). Any other name is kept as its text.

#include <array>
#include <string>
#include <string_view>

#include "quorvel-core/policy_store/policy_index.h"

namespace quorvel::rewriter {

class TempColumnName {
 public:
  TempColumnName() = default;
  // A name given as its whole text.
  TempColumnName(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  TempColumnName(const char* text) : text_(text) {}              // NOLINT(google-explicit-constructor)

  // __quorvel_filter_<stem><id>; `stem` is a literal (it is not copied), of at most 28 characters.
  static TempColumnName of_policy(std::string_view stem, policy_store::PolicyId id) {
    TempColumnName name;
    name.stem_ = stem;
    name.id_ = id;
    name.of_policy_ = true;
    return name;
  }

  // Room on the caller's stack for the printed name of a policy's column: the prefix, a stem of
  // at most 28 characters and an id of at most 20 digits.
  using Room = std::array<char, 72>;
  // The name as printed, spelled into `room` when it is a policy's: a node that copies the text
  // takes it without a string made for it and dropped. The view lasts while `room` and this do.
  std::string_view spell(Room& room) const;
  // The name as printed.
  std::string str() const;
  // Every builder that takes a name takes its text by value.
  operator std::string() const { return str(); }  // NOLINT(google-explicit-constructor)

  // Names compare by their printed text, whichever way each is kept.
  friend bool operator==(const TempColumnName& a, const TempColumnName& b);
  friend bool operator==(const TempColumnName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const TempColumnName& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const TempColumnName& a, const char* b) { return a.str() == std::string_view(b); }

 private:
  std::string text_;
  std::string_view stem_;
  policy_store::PolicyId id_ = 0;
  bool of_policy_ = false;
};

}  // namespace quorvel::rewriter
