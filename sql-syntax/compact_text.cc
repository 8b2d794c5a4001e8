#include "sql-syntax/compact_text.h"

#include <ostream>

namespace sql_syntax {

std::ostream& operator<<(std::ostream& out, const CompactText& text) { return out << text.view(); }

}  // namespace sql_syntax
