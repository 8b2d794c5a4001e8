#pragma once

// Internal to the printer: the writer that appends SQL text for every node kind into one
// caller-owned buffer. Split over printer_expr.cc (expressions, identifiers, literals) and
// printer_query.cc (queries, table sources, statements).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sql-syntax/ast.h"
#include "sql-syntax/precedence.h"

namespace sql_syntax::printer_detail {

// True when `text` can be printed without quotes as a (possibly dotted) name: every segment
// is a plain word [A-Za-z_][A-Za-z0-9_$]* (bytes of non-ASCII characters count as letters) or
// a double-quoted segment with inner quotes doubled. `allow_reserved` lets plain words be
// reserved keywords: function names such as CURRENT_DATE or left(...) are read as names.
bool is_well_formed_name(std::string_view text, bool allow_reserved);

// The words the grammars reserve: an unquoted identifier spelled like one of these would be
// read as the keyword, so the printer quotes it. Compared ASCII case-insensitively.
bool is_reserved_for_unquoted_name(std::string_view word);

// Whether an unquoted name prints quoted (sql_syntax::quotes_unquoted_name).
bool quotes_unquoted_name_checked(std::string_view word, bool leading_function_name);

// Copies n <= 16 bytes with at most four loads and stores, reading and writing only the n
// bytes.
inline void copy_short(char* to, const char* from, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The byte test of the printer's short-name fast path comes in two forms: SSE2, where the
// target has it, and portable. The printer uses kByteScan; both forms are compiled where SSE2
// is, so tests run them on the same inputs.
enum class ByteScan : uint8_t { Portable, Sse2 };
#if defined(__SSE2__)
inline constexpr ByteScan kByteScan = ByteScan::Sse2;
inline constexpr ByteScan kByteScans[] = {ByteScan::Portable, ByteScan::Sse2};
#else
inline constexpr ByteScan kByteScan = ByteScan::Portable;
inline constexpr ByteScan kByteScans[] = {ByteScan::Portable};
#endif

// The short-name fast path with the given scan: when `id` is an unquoted plain ASCII word
// ([A-Za-z_][A-Za-z0-9_$]*) of 1 to 16 bytes, writes it at `to` (room for 16 bytes), sets
// `resembles` when some reserved word has its length and first and last letters, and returns
// the end of the written name; otherwise returns nullptr, with anything written at `to`.
char* write_short_word_with(ByteScan scan, const AstIdent& id, char* to, bool& resembles);
// The short-quoted-text fast path: when the n <= 16 bytes of `text` hold no `close`, writes
// open + text + close at `to` (room for n + 2 bytes) and returns the end; otherwise returns
// nullptr, having written nothing.
char* write_short_quoted(std::string_view text, char open, char close, char* to);

// Text is gathered in a buffer on the stack and appended to the caller's string in large
// pieces: most pieces are a few bytes (a keyword, a name, a comma), and growing a std::string
// one such piece at a time costs more than producing it. Call finish() once at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Moves the buffered text to the caller's string.
  void finish() { flush(); }

  // Expressions
  void expr(const AstExpr& e);
  // Prints `e` as an operand that needs binding strength `min` (parenthesised when weaker).
  void operand(const AstExpr& e, Precedence min);
  void ident(const AstIdent& id);
  // A part of a function name; `leading` for the first part, the one a reserved word could
  // turn into an operator or a keyword.
  void function_name_part(const AstIdent& id, bool leading);
  void qualified_name(const AstQualifiedName& name);
  void data_type(const AstDataType& t);
  // A keyword-like text kept in the tree (date part, interval unit, INSERT OR action); any
  // other text is printed between `quote` characters.
  void word_text(std::string_view text, char quote);
  void order_by_list(const std::vector<AstOrderByExpr>& items);
  void order_by_item(const AstOrderByExpr& item);
  void window_spec(const AstWindowSpec& spec);
  void function_arg(const AstFunctionArg& arg);
  void expr_list(const std::vector<AstExpr>& list);

  // Queries and statements
  void statement(const AstStatement& s);
  void query(const AstQuery& q);
  void body(const AstQueryBody& b);
  void select_block(const AstSelectBlock& s);
  void select_item(const AstSelectListItem& item);
  void from_entry(const AstFromEntry& entry);
  void table_source(const AstTableSource& source);

 private:
  static constexpr size_t kBufferSize = 4096;

  // Output. A string literal's length is known here, so its copy is a few fixed moves.
  template <size_t N>
  void put(const char (&text)[N]) {
    static_assert(N >= 1 && N - 1 <= kBufferSize);
    if (static_cast<size_t>(end_ - cur_) < N - 1) flush();
    std::memcpy(cur_, text, N - 1);
    cur_ += N - 1;
  }
  void put(char c) {
    if (cur_ == end_) flush();
    *cur_++ = c;
  }
  void put(std::string_view text) {
    const size_t n = text.size();
    if (n <= 16 && static_cast<size_t>(end_ - cur_) >= n) {
      copy_short(cur_, text.data(), n);
      cur_ += n;
    } else {
      put_long(text);
    }
  }
  void put_long(std::string_view text);
  // Out of line so that the many small writers need no registers saved for it.
  [[gnu::noinline]] void flush();
  // The position of the next byte in the whole output, and the byte at an earlier position.
  size_t position() const { return out_.size() + static_cast<size_t>(cur_ - buffer_); }
  char byte_at(size_t at) const { return at >= out_.size() ? buffer_[at - out_.size()] : out_[at]; }
  void insert_space(size_t at);

  [[gnu::noinline]] void ident_checked(const AstIdent& id);
  [[gnu::noinline]] void qualified_name_parts(const AstQualifiedName& name);
  [[gnu::noinline]] void recheck_ident(const AstIdent& id, char* start);
  [[gnu::noinline]] void function_name_part_checked(const AstIdent& id, bool leading);
  void compound_ident(const AstCompoundIdent& c);
  [[gnu::noinline]] void operand_other(const AstExpr& e, Precedence min);
  [[gnu::noinline]] void recheck_compound_ident(const AstCompoundIdent& c);
  [[gnu::noinline]] void compound_ident_general(const AstCompoundIdent& c);
  void expr_other(const AstExpr& e);
  void put_spaced_operator(AstBinaryOperator op);
  void binary_chain(const AstBinaryOp& top);
  [[gnu::noinline]] void binary_spine(const AstBinaryOp& top);
  void binary_right(const AstBinaryOp& b);
  void unary(const AstUnaryOp& u);
  void literal(const AstLiteral& lit);
  void literal_other(const AstLiteral& lit);
  void quoted(std::string_view text, char open, char close);
  [[gnu::noinline]] void quoted_runs(std::string_view text, char open, char close);
  void function_call(const AstFunctionCall& call);
  void standard_call_args(AstCallSyntax syntax, AstTrimSide side, const AstFunctionArgList& list);
  void case_expr(const AstCase& c);
  void subscript(const AstSubscript& s);
  void field_access(const AstFieldAccess& f);
  void named_operator(const AstNamedOperator& n);
  void sample(const AstSample& s);
  void frame_bound(const AstFrameBound& b);

  void with_clause(const AstWith& w);
  void set_operand(const AstQueryBody& b, bool parenthesise);
  void table_alias(const std::optional<AstTableAlias>& alias);
  void ident_list(const std::vector<AstIdent>& ids);
  void join(const AstJoin& j);
  void wildcard_options(const AstWildcardOptions& o);
  void select_items(const std::vector<AstSelectListItem>& items);
  void select_item_body(const AstSelectListItem& item);
  void from_entries(const std::vector<AstFromEntry>& entries);
  void assignment(const AstAssignment& a);
  void assignments(const std::vector<AstAssignment>& list);
  void returning(const std::vector<AstSelectListItem>& items);
  void on_conflict(const AstOnConflict& c);
  void locking_clause(const AstLockingClause& lock);
  void projection(const AstSelectBlock& s);
  void select_clauses(const AstSelectBlock& s);

  std::string& out_;
  char* cur_ = buffer_;
  char* end_ = buffer_ + kBufferSize;
  char buffer_[kBufferSize];
};

// Prints `node` with the writer member `write` into `out`, then hands the buffered text over:
// every public print() entry point goes through here, so none can forget finish().
template <class Node>
void print_with(std::string& out, void (Writer::*write)(const std::type_identity_t<Node>&), const Node& node) {
  Writer w(out);
  (w.*write)(node);
  w.finish();
}

// Operator spellings.
std::string_view binary_operator_sql(AstBinaryOperator op);

}  // namespace sql_syntax::printer_detail
