/*
 * Holds CompactText's out-of-line copy of a long name and its stream output.
 */
#include "sql-syntax/compact_text.h"

#include <ostream>

namespace sql_syntax {

// init allocates a fresh tree block of the same length, so the two never share one.
void CompactText::copy_block_of(const CompactText& other) { init(other.heap_data(), other.heap_size()); }

std::ostream& operator<<(std::ostream& out, const CompactText& text) { return out << text.view(); }

}  // namespace sql_syntax
