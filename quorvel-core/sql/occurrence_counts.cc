#include "quorvel-core/sql/occurrence_counts.h"

#include <string>
#include <vector>

#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"

namespace quorvel::sql {

namespace {

using sql_syntax::AstFromEntry;
using sql_syntax::AstTableSource;

// Walks the entry's sources in written order, descending into parenthesised joins on a stack
// of its own so that no nesting depth can exhaust the call stack.
void count_entry(const AstFromEntry& root, OccurrenceCounts& counts) {
  struct Frame {
    const AstFromEntry* entry;
    size_t next;  // 0: the entry's own source; i + 1: its join i
  };
  std::vector<Frame> stack{{&root, 0}};
  std::string name;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next > frame.entry->joins.size()) {
      stack.pop_back();
      continue;
    }
    const AstTableSource& source =
        frame.next == 0 ? frame.entry->relation : frame.entry->joins[frame.next - 1].relation;
    ++frame.next;
    if (const auto* named = source.as<sql_syntax::AstNamedTable>()) {
      name.clear();
      sql_syntax::print(named->name, name);
      counts.add(text::ascii_lower(name));
    } else if (const auto* nested = source.as<sql_syntax::AstNestedJoin>()) {
      // A join in parentheses still reads its tables directly in this block; leaving them out
      // would let a second occurrence go unnoticed.
      if (nested->entry) stack.push_back({nested->entry.get(), 0});
    }
  }
}

}  // namespace

void OccurrenceCounts::add(std::string name) {
  auto [it, fresh] = index_.try_emplace(name, entries_.size());
  if (fresh) {
    entries_.emplace_back(std::move(name), 1);
  } else {
    ++entries_[it->second].second;
  }
}

uint64_t OccurrenceCounts::count(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? 0 : entries_[it->second].second;
}

OccurrenceCounts direct_source_occurrence_counts(const sql_syntax::AstSelectBlock& select) {
  OccurrenceCounts counts;
  for (const AstFromEntry& entry : select.from) count_entry(entry, counts);
  return counts;
}

}  // namespace quorvel::sql
