#pragma once

// The SQL syntax tree. Trees are values: plain structs, one closed std::variant per node
// family, recursive links through Box (deep copy on copy, cheap move). Structural equality
// (operator==) ignores source positions. The printer (printer.h) turns any tree into SQL text;
// the parser (parser.h) builds trees from text; for_each_child (visit.h) is the one place that
// knows every child slot of every node kind.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql-syntax/box.h"
#include "sql-syntax/compact_text.h"
#include "sql-syntax/inline_vector.h"

namespace sql_syntax {

struct AstExpr;
struct AstQuery;
struct AstQueryBody;
struct AstSelectBlock;
struct AstTableSource;
struct AstFromEntry;
struct AstStatement;
struct AstIdent;
struct AstQualifiedName;
struct AstSelectListItem;
struct AstJoin;
struct AstOrderByExpr;
struct AstCommonTableExpr;
struct AstFunctionArg;
struct AstStructField;
struct AstMapEntry;
struct AstAssignment;
struct AstMergeClause;

}  // namespace sql_syntax

// The tree's lists keep their elements in tree blocks (box.h).
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstExpr)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstIdent)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstQualifiedName)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstSelectListItem)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstFromEntry)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstJoin)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstOrderByExpr)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstCommonTableExpr)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstFunctionArg)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstStructField)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstMapEntry)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstAssignment)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstMergeClause)
SQL_SYNTAX_TREE_LIST_ALLOCATOR(sql_syntax::AstStatement)

namespace sql_syntax {

// ---------------------------------------------------------------------------------------------
// Positions and names

// A source position (1-based line and column of the first character; 0/0 for built nodes).
// Never part of equality: two trees that differ only in positions are equal.
//
// Seven bytes, byte-aligned, so that an identifier (its text, quote style and position) takes
// three words: identifiers are the most frequent part of a tree, and a column reference holds
// two of them inside the expression node. Kept as plain bytes rather than bit-fields, so
// setting and copying a position are two word stores instead of one store per byte. The line
// has 24 bits: a name past line 16777215 is placed on that line (the positions in errors come
// from the tokens and stay exact).
class AstSpan {
 public:
  static constexpr uint32_t kMaxLine = (uint32_t{1} << 24) - 1;

  AstSpan() = default;
  AstSpan(uint32_t line, uint32_t column) { set(line, column); }
  // Sets the position in place: two overlapping word stores (the column's overwrites the
  // line's unused top byte), no temporary. Little-endian layout, like the readers below.
  void set(uint32_t line, uint32_t column) {
    const uint32_t kept_line = line < kMaxLine ? line : kMaxLine;
    std::memcpy(bytes_, &kept_line, 4);
    std::memcpy(bytes_ + 3, &column, 4);
  }
  uint32_t line() const {
    uint32_t v = 0;
    std::memcpy(&v, bytes_, 3);
    return v;
  }
  uint32_t column() const {
    uint32_t v = 0;
    std::memcpy(&v, bytes_ + 3, 4);
    return v;
  }
  friend bool operator==(const AstSpan&, const AstSpan&) { return true; }

 private:
  unsigned char bytes_[7] = {};
};
static_assert(sizeof(AstSpan) == 7 && alignof(AstSpan) == 1, "AstSpan fills the identifier's last word");

// An identifier as written: `value` keeps its case and holds the text without quote
// characters (a doubled quote inside is stored once); `quote_style` is the opening quote
// character ('"', '`' or '[') or 0 for an unquoted identifier.
struct AstIdent {
  CompactText value;
  char quote_style = 0;
  AstSpan span;

  static AstIdent plain(std::string_view v) { return AstIdent{CompactText(v), 0, {}}; }
  static AstIdent quoted(std::string_view v, char q = '"') { return AstIdent{CompactText(v), q, {}}; }
  bool operator==(const AstIdent&) const = default;
};
// Three words: a column reference `t.c` keeps both parts inside its expression node.
static_assert(sizeof(AstIdent) == 24, "AstIdent grew");

// A dotted object name (tables, functions, wildcard qualifiers). Builders may create a single
// part whose text contains "."; it prints verbatim when it is a well-formed name.
struct AstQualifiedName {
  AstList<AstIdent> parts;
  bool operator==(const AstQualifiedName&) const = default;
};

// A type as written in CAST / :: / typed literals, kept as its canonical printed text
// (upper-case keywords, e.g. "INTEGER", "VARCHAR(10)", "DECIMAL(10, 2)", "INTEGER[]").
struct AstDataType {
  std::string text;
  bool operator==(const AstDataType&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Expressions

enum class AstExprKind : uint8_t {
  Identifier,
  CompoundIdentifier,
  Literal,
  BinaryOp,
  UnaryOp,
  Nested,
  IsNull,
  IsBool,
  IsDistinctFrom,
  InList,
  InSubquery,
  Between,
  Like,
  AnyAll,
  Cast,
  AtTimeZone,
  Extract,
  Collate,
  Subscript,
  StructLiteral,
  MapLiteral,
  ArrayLiteral,
  Tuple,
  Interval,
  ScalarSubquery,
  Exists,
  Case,
  FunctionCall,
  GroupingSets,
  Lambda,
  FieldAccess,
  ListComprehension,
  NamedOperator,
};

// A.b.c style reference; `parts` has at least one element ("qualified" when two or more).
// Two parts (`o.id`, the common case) are kept inside the node, without a heap block.
struct AstCompoundIdent {
  InlineVector<AstIdent, 2> parts;
  bool operator==(const AstCompoundIdent&) const = default;
};

enum class AstLiteralKind : uint8_t {
  Number,       // text exactly as written ("1", "1.0", "-5" when built by int_literal)
  String,       // single-quoted; value is the raw content (inner quotes undoubled)
  Boolean,      // prints true / false
  Null,         // prints NULL
  Placeholder,  // $1, ?, :name: text as written
  TypedString,  // DATE '2020-01-01': type_name + value
  EscapeString, // E'...' (PostgreSQL/DuckDB): value is the raw text between the quotes
  NationalString,  // N'...'
  HexString,    // X'...'
  DollarString, // $tag$...$tag$: value is the body, tag in type_name
  Default,      // DEFAULT as a value of INSERT ... VALUES or UPDATE ... SET: the column's default
};

// The kind and flags follow the two texts, so that the literal fits the seven words every
// node kind must keep to.
struct AstLiteral {
  std::string text;  // Number/Placeholder: as written; strings: the value
  CompactText type_name;  // TypedString: the type (canonical text); DollarString: the tag
  AstLiteralKind kind = AstLiteralKind::Null;
  bool boolean = false;
  bool long_marker = false;  // a number literal marked long (never set by the grammars here)
  bool operator==(const AstLiteral&) const = default;

  static AstLiteral of_kind(AstLiteralKind k, std::string t = {}) { return {std::move(t), {}, k, false, false}; }
  static AstLiteral number(std::string t) { return of_kind(AstLiteralKind::Number, std::move(t)); }
  static AstLiteral string(std::string v) { return of_kind(AstLiteralKind::String, std::move(v)); }
  static AstLiteral boolean_value(bool b) { return {{}, {}, AstLiteralKind::Boolean, b, false}; }
  static AstLiteral null() { return of_kind(AstLiteralKind::Null); }
};

enum class AstBinaryOperator : uint8_t {
  Or,
  And,
  Eq,            // =  (also == where a grammar accepts it)
  NotEq,         // <> and != are one operator; prints <>
  Lt,
  LtEq,
  Gt,
  GtEq,
  NullSafeEq,    // <=>
  Plus,
  Minus,
  Multiply,
  Divide,
  IntegerDivide, // // (DuckDB)
  Modulo,
  StringConcat,  // ||
  BitwiseAnd,
  BitwiseOr,
  BitwiseXor,    // # (PostgreSQL) / xor
  ShiftLeft,
  ShiftRight,
  Exponent,      // ^ / **
  RegexMatch,    // ~
  RegexIMatch,   // ~*
  RegexNotMatch, // !~
  RegexNotIMatch,// !~*
  JsonArrow,     // ->
  JsonLongArrow, // ->>
  Contains,      // @>
  ContainedBy,   // <@
  Overlaps,      // &&
};

// A binary operation. Long left-deep chains (a AND b AND c ...) are copied, compared and
// destroyed without recursion along the left spine, so built and parsed chains of any
// accepted length are safe on small stacks.
struct AstBinaryOp {
  Box<AstExpr> left;
  AstBinaryOperator op = AstBinaryOperator::And;
  Box<AstExpr> right;

  AstBinaryOp() = default;
  AstBinaryOp(AstExpr l, AstBinaryOperator o, AstExpr r);
  AstBinaryOp(const AstBinaryOp& other);
  AstBinaryOp(AstBinaryOp&&) noexcept = default;
  AstBinaryOp& operator=(const AstBinaryOp& other);
  AstBinaryOp& operator=(AstBinaryOp&&) noexcept;
  ~AstBinaryOp();
  friend bool operator==(const AstBinaryOp& a, const AstBinaryOp& b);
};

enum class AstUnaryOperator : uint8_t { Not, Minus, Plus, BitwiseNot };

struct AstUnaryOp {
  AstUnaryOperator op = AstUnaryOperator::Not;
  Box<AstExpr> operand;
  bool operator==(const AstUnaryOp&) const = default;
};

// Parentheses written by the user or required by a builder.
struct AstNested {
  Box<AstExpr> inner;
  bool operator==(const AstNested&) const = default;
};

struct AstIsNull {
  Box<AstExpr> operand;
  bool negated = false;  // IS NOT NULL
  bool operator==(const AstIsNull&) const = default;
};

enum class AstTruthValue : uint8_t { True, False, Unknown };

// IS [NOT] TRUE / FALSE / UNKNOWN
struct AstIsBool {
  Box<AstExpr> operand;
  AstTruthValue value = AstTruthValue::True;
  bool negated = false;
  bool operator==(const AstIsBool&) const = default;
};

struct AstIsDistinctFrom {
  Box<AstExpr> left;
  Box<AstExpr> right;
  bool negated = false;  // IS NOT DISTINCT FROM
  // Written `a IS b` / `a IS NOT b` (SQLite), which mean IS NOT DISTINCT FROM / IS DISTINCT
  // FROM: then `negated` is set for `a IS b`, so the node means the same either way.
  bool is_form = false;
  bool operator==(const AstIsDistinctFrom&) const = default;
};

struct AstInList {
  Box<AstExpr> expr;
  std::vector<AstExpr> list;
  bool negated = false;
  bool operator==(const AstInList&) const = default;
};

struct AstInSubquery {
  Box<AstExpr> expr;
  Box<AstQuery> subquery;
  bool negated = false;
  bool operator==(const AstInSubquery&) const = default;
};

struct AstBetween {
  Box<AstExpr> expr;
  bool negated = false;
  Box<AstExpr> low;
  Box<AstExpr> high;
  bool operator==(const AstBetween&) const = default;
};

enum class AstLikeKind : uint8_t { Like, ILike, SimilarTo, RLike, Glob };

struct AstLike {
  AstLikeKind kind = AstLikeKind::Like;
  bool negated = false;
  Box<AstExpr> expr;
  Box<AstExpr> pattern;
  Box<AstExpr> escape;  // optional
  bool operator==(const AstLike&) const = default;
};

enum class AstQuantifier : uint8_t { Any, Some, All };

// left op ANY|SOME|ALL (right); right is an expression, usually a scalar subquery or a list.
struct AstAnyAll {
  Box<AstExpr> left;
  AstBinaryOperator op = AstBinaryOperator::Eq;
  AstQuantifier quantifier = AstQuantifier::Any;
  Box<AstExpr> right;
  bool operator==(const AstAnyAll&) const = default;
};

enum class AstCastKind : uint8_t { Cast, TryCast, DoubleColon };

// CAST(x AS t), TRY_CAST(x AS t) and x::t are one node; each prints in the form written.
struct AstCast {
  AstCastKind kind = AstCastKind::Cast;
  Box<AstExpr> expr;
  AstDataType type;
  bool operator==(const AstCast&) const = default;
};

struct AstAtTimeZone {
  Box<AstExpr> timestamp;
  Box<AstExpr> zone;
  bool operator==(const AstAtTimeZone&) const = default;
};

// EXTRACT(field FROM expr); the field is kept as written, upper-cased.
struct AstExtract {
  std::string field;
  Box<AstExpr> expr;
  bool operator==(const AstExtract&) const = default;
};

struct AstCollate {
  Box<AstExpr> expr;
  AstQualifiedName collation;
  bool operator==(const AstCollate&) const = default;
};

// expr[index] or expr[lower:upper(:stride)]; for a slice every bound is optional.
struct AstSubscript {
  Box<AstExpr> expr;
  bool is_slice = false;
  Box<AstExpr> index;   // when !is_slice
  Box<AstExpr> lower;   // optional
  Box<AstExpr> upper;   // optional
  Box<AstExpr> stride;  // optional; only with is_slice
  bool operator==(const AstSubscript&) const = default;
};

// DuckDB struct literal {'k': v, ...}: keys are identifiers or string keys as written.
struct AstStructField {
  AstIdent key;  // quote_style '\'' marks a single-quoted key
  Box<AstExpr> value;
  bool operator==(const AstStructField&) const = default;
};
struct AstStructLiteral {
  std::vector<AstStructField> fields;
  bool operator==(const AstStructLiteral&) const = default;
};

// MAP {k: v, ...}
struct AstMapEntry {
  Box<AstExpr> key;
  Box<AstExpr> value;
  bool operator==(const AstMapEntry&) const = default;
};
struct AstMapLiteral {
  std::vector<AstMapEntry> entries;
  bool operator==(const AstMapLiteral&) const = default;
};

// [a, b] or ARRAY[a, b] (named = the ARRAY keyword was written).
struct AstArrayLiteral {
  std::vector<AstExpr> elements;
  bool named = false;
  bool operator==(const AstArrayLiteral&) const = default;
};

// (a, b, ...) with two or more elements, or ROW(...).
struct AstTuple {
  std::vector<AstExpr> elements;
  bool row_keyword = false;
  bool operator==(const AstTuple&) const = default;
};

// INTERVAL value [unit [TO unit]]; units upper-cased as written.
struct AstInterval {
  Box<AstExpr> value;
  CompactText leading_unit;   // may be empty
  CompactText trailing_unit;  // may be empty
  bool operator==(const AstInterval&) const = default;
};

struct AstScalarSubquery {
  Box<AstQuery> query;
  bool operator==(const AstScalarSubquery&) const = default;
};

struct AstExists {
  Box<AstQuery> subquery;
  bool negated = false;
  bool operator==(const AstExists&) const = default;
};

// CASE [operand] WHEN c1 THEN r1 ... [ELSE e] END: conditions and results are parallel lists.
struct AstCase {
  Box<AstExpr> operand;  // optional
  AstList<AstExpr> conditions;
  AstList<AstExpr> results;
  Box<AstExpr> else_result;  // optional
  bool operator==(const AstCase&) const = default;
};

struct AstOrderByExpr {
  Box<AstExpr> expr;
  std::optional<bool> asc;          // ASC = true, DESC = false, unset = not written
  std::optional<bool> nulls_first;  // NULLS FIRST = true, NULLS LAST = false
  std::optional<AstBinaryOperator> using_op;  // ORDER BY a USING < (PostgreSQL)
  bool operator==(const AstOrderByExpr&) const = default;
};

enum class AstFrameUnits : uint8_t { Rows, Range, Groups };
enum class AstFrameBoundKind : uint8_t { CurrentRow, UnboundedPreceding, UnboundedFollowing, Preceding, Following };

struct AstFrameBound {
  AstFrameBoundKind kind = AstFrameBoundKind::CurrentRow;
  Box<AstExpr> offset;  // for Preceding / Following
  bool operator==(const AstFrameBound&) const = default;
};

enum class AstFrameExclude : uint8_t { None, CurrentRow, Group, Ties, NoOthers };

struct AstWindowFrame {
  AstFrameUnits units = AstFrameUnits::Rows;
  AstFrameBound start;
  std::optional<AstFrameBound> end;  // BETWEEN start AND end when set
  AstFrameExclude exclude = AstFrameExclude::None;  // EXCLUDE CURRENT ROW | GROUP | TIES | NO OTHERS
  bool operator==(const AstWindowFrame&) const = default;
};

struct AstWindowSpec {
  std::optional<AstIdent> base_window;  // OVER (w ORDER BY ...)
  std::vector<AstExpr> partition_by;
  std::vector<AstOrderByExpr> order_by;
  std::optional<AstWindowFrame> frame;
  bool operator==(const AstWindowSpec&) const = default;
};

// OVER (spec) or OVER name.
using AstWindowRef = std::variant<AstWindowSpec, AstIdent>;

// `*` inside a call, count(*).
struct AstWildcardArg {
  bool operator==(const AstWildcardArg&) const = default;
};
// `t.*` inside a call.
struct AstQualifiedWildcardArg {
  AstQualifiedName qualifier;
  bool operator==(const AstQualifiedWildcardArg&) const = default;
};

enum class AstFunctionArgKind : uint8_t { Unnamed, Named, ExprNamed };
enum class AstArgOperator : uint8_t { None, Arrow /* => */, Assign /* := */, Equals /* = */ };

// The two one-byte fields follow `value` and sit in the bytes its variant leaves unused after
// its index (no_unique_address lets them): an argument takes seven words.
struct AstFunctionArg {
  AstIdent name;              // Named
  Box<AstExpr> name_expr;     // ExprNamed
  [[no_unique_address]] std::variant<Box<AstExpr>, AstWildcardArg, AstQualifiedWildcardArg> value;
  AstFunctionArgKind kind = AstFunctionArgKind::Unnamed;
  AstArgOperator arg_operator = AstArgOperator::None;
  bool operator==(const AstFunctionArg&) const = default;

  // Convenience: the argument's expression when it is one, else nullptr.
  const AstExpr* expr() const;
  AstExpr* expr();
};

enum class AstDuplicateTreatment : uint8_t { Distinct, All };
enum class AstNullTreatment : uint8_t { IgnoreNulls, RespectNulls };

// The ORDER BY written inside the list is one of the call's rare parts (AstCallExtras).
struct AstFunctionArgList {
  std::optional<AstDuplicateTreatment> duplicate_treatment;
  AstList<AstFunctionArg> args;
  bool operator==(const AstFunctionArgList&) const = default;
};

struct AstFunctionArgsNone {  // a call written without an argument list (CURRENT_DATE)
  bool operator==(const AstFunctionArgsNone&) const = default;
};

// f((SELECT ...)) is an ordinary argument; this is the bare subquery form f(SELECT ...).
struct AstFunctionArgsSubquery {
  Box<AstQuery> query;
  bool operator==(const AstFunctionArgsSubquery&) const = default;
};

using AstFunctionArgs = std::variant<AstFunctionArgsNone, AstFunctionArgList, AstFunctionArgsSubquery>;

// The standard's calls that separate their arguments by keywords, kept in the form written;
// the arguments stay in the plain list, in the order written.
enum class AstCallSyntax : uint8_t {
  Plain,          // f(a, b)
  SubstringFrom,  // SUBSTRING(x FROM a [FOR b]): x, a [, b]
  SubstringFor,   // SUBSTRING(x FOR b): x, b
  Position,       // POSITION(a IN b): a, b
  Overlay,        // OVERLAY(x PLACING y FROM a [FOR b]): x, y, a [, b]
  TrimFrom,       // TRIM([side] [c] FROM x): [c,] x
  TrimSide,       // TRIM(side x [, c]): x [, c]
};
enum class AstTrimSide : uint8_t { None, Both, Leading, Trailing };

// The rarely written parts of a call, together in one heap block.
struct AstCallExtras {
  std::optional<std::vector<AstExpr>> parameters;  // ClickHouse parametric form: quantile(0.9)(x)
  std::vector<AstOrderByExpr> order_by;  // ORDER BY inside the list: string_agg(x, ',' ORDER BY y)
  std::vector<AstOrderByExpr> within_group;  // WITHIN GROUP (ORDER BY ...)
  Box<AstExpr> filter;  // optional FILTER (WHERE ...)
  std::optional<AstWindowRef> over;
  bool operator==(const AstCallExtras&) const = default;
};

// A call is the most frequent expression node after a column reference: its rarely written
// parts (parameters, ORDER BY inside the list, WITHIN GROUP, FILTER, OVER) share one heap block
// so every expression node stays small. They are read through the accessors below (empty when
// the call has none) and written through extras(), which makes the block. The one-byte fields
// follow `args` and sit in the bytes its variant leaves unused after its index
// (no_unique_address lets them), which keeps a call at seven words.
struct AstFunctionCall {
  AstQualifiedName name;  // printed as written, case kept
  [[no_unique_address]] AstFunctionArgs args = AstFunctionArgList{};
  std::optional<AstNullTreatment> null_treatment;
  AstCallSyntax syntax = AstCallSyntax::Plain;
  AstTrimSide trim_side = AstTrimSide::None;  // TrimFrom / TrimSide

  // A call without the block equals one whose block holds nothing.
  friend bool operator==(const AstFunctionCall& a, const AstFunctionCall& b);

  // The plain argument list, or nullptr for the other two forms.
  const AstFunctionArgList* arg_list() const { return std::get_if<AstFunctionArgList>(&args); }
  AstFunctionArgList* arg_list() { return std::get_if<AstFunctionArgList>(&args); }

  // The rare parts, or nullptr when none was ever written.
  const AstCallExtras* extras_if() const { return extras_.get(); }
  AstCallExtras* extras_if() { return extras_.get(); }
  // The rare parts for writing: made on first use.
  AstCallExtras& extras() { return extras_ ? *extras_ : extras_.emplace(); }

  const std::optional<std::vector<AstExpr>>& parameters() const;
  const std::vector<AstOrderByExpr>& order_by() const;
  const std::vector<AstOrderByExpr>& within_group() const;
  const Box<AstExpr>& filter() const;
  const std::optional<AstWindowRef>& over() const;

 private:
  HeapOptional<AstCallExtras> extras_;
};

// GROUPING SETS ((a, b), (c), ())
struct AstGroupingSets {
  std::vector<std::vector<AstExpr>> sets;
  bool operator==(const AstGroupingSets&) const = default;
};

// DuckDB lambda: x -> x + 1, (x, y) -> x + y, or with the keyword: lambda x, y: x + y
struct AstLambda {
  std::vector<AstIdent> params;
  bool parenthesized = false;
  Box<AstExpr> body;
  // Written `lambda x: body`. Kept because DuckDB names result columns after the written form
  // and can be set to refuse the arrow form.
  bool keyword_form = false;
  bool operator==(const AstLambda&) const = default;
};

// (expr).field: a field of a composite value (PostgreSQL) or of a struct (DuckDB). `expr` is
// what stands before the dot as written: a parenthesised expression, a scalar subquery, or a
// field access or subscript of one ((s).a.b, (l)[1].a). Another base is printed in parentheses.
struct AstFieldAccess {
  Box<AstExpr> expr;
  AstIdent field;
  bool operator==(const AstFieldAccess&) const = default;
};

// [result FOR x [, i] IN list [IF condition]] (DuckDB). The variables name each element (and
// its position) inside `result` and `condition`, as a lambda's parameters do; they are no
// columns.
struct AstListComprehension {
  Box<AstExpr> result;
  std::vector<AstIdent> variables;
  Box<AstExpr> list;
  Box<AstExpr> condition;  // optional
  bool operator==(const AstListComprehension&) const = default;
};

// An operator outside the fixed set, kept by its spelling: the prefix |/ (square root), ||/
// (cube root) and @ (absolute value), and OPERATOR(schema.op), infix or prefix (PostgreSQL).
// Every such operator binds at the level of the other operators (Precedence::Other).
struct AstNamedOperator {
  Box<AstExpr> left;               // absent for a prefix use
  AstList<AstIdent> schema;        // OPERATOR(a.b.op): a, b (may be empty)
  CompactText symbol;              // the operator's characters
  bool operator_keyword = false;   // written OPERATOR(...)
  Box<AstExpr> right;
  bool operator==(const AstNamedOperator&) const = default;
};

struct AstExpr {
  using Node = std::variant<AstIdent, AstCompoundIdent, AstLiteral, AstBinaryOp, AstUnaryOp, AstNested,
                            AstIsNull, AstIsBool, AstIsDistinctFrom, AstInList, AstInSubquery, AstBetween,
                            AstLike, AstAnyAll, AstCast, AstAtTimeZone, AstExtract, AstCollate, AstSubscript,
                            AstStructLiteral, AstMapLiteral, AstArrayLiteral, AstTuple, AstInterval,
                            AstScalarSubquery, AstExists, AstCase, AstFunctionCall, AstGroupingSets, AstLambda,
                            AstFieldAccess, AstListComprehension, AstNamedOperator>;
  // no_unique_address leaves the bytes after the variant's index free for a small field that
  // follows an expression held in place (AstSelectListItem::kind).
  [[no_unique_address]] Node node;

  // NULL, built in its place: a default expression is made for every select item and list
  // slot, and a literal moved in from a temporary would cost two string moves.
  AstExpr() : node(std::in_place_type<AstLiteral>) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AstExpr>>>
  AstExpr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit from any node kind

  AstExprKind kind() const { return static_cast<AstExprKind>(node.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  bool operator==(const AstExpr&) const = default;

  // An expression made with `new` takes a tree block (box.h), like every boxed node.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

// The copy of a boxed expression (Box's copy, box.h): the frequent kinds are built straight in
// the new block, without the generic copy's dispatch through a table of calls (ast.cc).
detail::TreePtr<AstExpr> clone_tree_node(const AstExpr& expr);

// Every Box<AstExpr> is one block of this size, and the largest node kinds (a call, a column
// reference with its two inline parts) set it: a node kind that grows past them makes every
// expression bigger.
static_assert(sizeof(AstFunctionCall) <= 56 && sizeof(AstCompoundIdent) <= 56 && sizeof(AstLiteral) <= 56,
              "a large node kind grew");
// One cache line: the variant's index byte follows the largest kind's seven words.
static_assert(sizeof(AstExpr) == 64, "AstExpr grew");

namespace detail {
inline constinit const AstCallExtras kNoCallExtras{};
}  // namespace detail

inline const std::optional<std::vector<AstExpr>>& AstFunctionCall::parameters() const {
  return (extras_ ? *extras_ : detail::kNoCallExtras).parameters;
}
inline const std::vector<AstOrderByExpr>& AstFunctionCall::order_by() const {
  return (extras_ ? *extras_ : detail::kNoCallExtras).order_by;
}
inline const std::vector<AstOrderByExpr>& AstFunctionCall::within_group() const {
  return (extras_ ? *extras_ : detail::kNoCallExtras).within_group;
}
inline const Box<AstExpr>& AstFunctionCall::filter() const {
  return (extras_ ? *extras_ : detail::kNoCallExtras).filter;
}
inline const std::optional<AstWindowRef>& AstFunctionCall::over() const {
  return (extras_ ? *extras_ : detail::kNoCallExtras).over;
}
inline bool operator==(const AstFunctionCall& a, const AstFunctionCall& b) {
  if (!(a.name == b.name && a.args == b.args && a.null_treatment == b.null_treatment && a.syntax == b.syntax &&
        a.trim_side == b.trim_side)) {
    return false;
  }
  const AstCallExtras& x = a.extras_ ? *a.extras_ : detail::kNoCallExtras;
  const AstCallExtras& y = b.extras_ ? *b.extras_ : detail::kNoCallExtras;
  return &x == &y || x == y;
}

// ---------------------------------------------------------------------------------------------
// Queries

// The column list is rare and kept on the heap: every table, derived table and CTE carries an
// alias, and the list's three words would be most of it.
struct AstTableAlias {
  AstIdent name;
  HeapVector<AstIdent> columns;  // AS x(a, b)
  bool operator==(const AstTableAlias&) const = default;
};

struct AstCommonTableExpr {
  AstTableAlias alias;
  Box<AstQuery> query;
  std::optional<bool> materialized;  // AS MATERIALIZED = true, AS NOT MATERIALIZED = false
  bool operator==(const AstCommonTableExpr&) const = default;
};

struct AstWith {
  bool recursive = false;
  std::vector<AstCommonTableExpr> ctes;
  bool operator==(const AstWith&) const = default;
};

enum class AstRowsWord : uint8_t { None, Row, Rows };

struct AstOffset {
  Box<AstExpr> value;
  AstRowsWord rows = AstRowsWord::None;
  bool operator==(const AstOffset&) const = default;
};

// FETCH {FIRST|NEXT} [quantity [PERCENT]] {ROW|ROWS} {ONLY|WITH TIES}
struct AstFetch {
  bool next_word = false;     // NEXT instead of FIRST
  Box<AstExpr> quantity;      // optional
  bool percent = false;
  bool rows_plural = true;    // ROWS instead of ROW
  bool with_ties = false;     // WITH TIES instead of ONLY
  bool operator==(const AstFetch&) const = default;
};

// FOR UPDATE | NO KEY UPDATE | SHARE | KEY SHARE [OF t, ...] [NOWAIT | SKIP LOCKED] (PostgreSQL)
enum class AstLockStrength : uint8_t { Update, NoKeyUpdate, Share, KeyShare };
enum class AstLockWait : uint8_t { Wait, NoWait, SkipLocked };
struct AstLockingClause {
  AstLockStrength strength = AstLockStrength::Update;
  std::vector<AstQualifiedName> of;
  AstLockWait wait = AstLockWait::Wait;
  bool operator==(const AstLockingClause&) const = default;
};

// ORDER BY ALL [ASC | DESC] [NULLS FIRST | LAST] (DuckDB): by every output column, left to right.
struct AstOrderByAll {
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
  bool operator==(const AstOrderByAll&) const = default;
};

// A sample of a table's or a block's rows. DuckDB writes a size (a number as written, with
// its unit) and optionally a method and a seed; PostgreSQL calls a method with arguments and
// an optional REPEATABLE seed. Forms:
//   Size            10%  |  10 PERCENT  |  50 ROWS  |  50                         (DuckDB)
//   SizeThenMethod  10 PERCENT (bernoulli [, 42])                                 (DuckDB)
//   MethodCall      reservoir(50 ROWS) [REPEATABLE (100)], (10%)                  (DuckDB)
//                   system(10) [REPEATABLE (seed)]                                (PostgreSQL)
enum class AstSampleForm : uint8_t { Size, SizeThenMethod, MethodCall };
enum class AstSampleUnit : uint8_t { None, PercentSign, PercentWord, Rows };
struct AstSample {
  AstSampleForm form = AstSampleForm::Size;
  AstQualifiedName method;     // empty when none is written
  std::string size;            // DuckDB: the number as written (empty for PostgreSQL's arguments)
  AstSampleUnit unit = AstSampleUnit::None;
  std::vector<AstExpr> args;   // PostgreSQL: the method's arguments
  Box<AstExpr> seed;           // optional: REPEATABLE (seed), or the seed after DuckDB's method
  bool operator==(const AstSample&) const = default;
};

// LIMIT n% or LIMIT n PERCENT (DuckDB): a share of the rows, not a count.
enum class AstLimitPercent : uint8_t { None, Sign, Word };

struct AstQuery {
  // WITH, OFFSET, FETCH and locking clauses are rare: kept on the heap, a pointer each, as
  // every subquery, CTE and set operation branch holds a query.
  HeapOptional<AstWith> with;
  Box<AstQueryBody> body;
  std::vector<AstOrderByExpr> order_by;
  std::optional<AstOrderByAll> order_by_all;  // then `order_by` is empty
  // The one-byte fields share the word after `order_by_all`.
  bool limit_all = false;      // LIMIT ALL: no limit (then `limit` is empty)
  AstLimitPercent limit_percent = AstLimitPercent::None;
  Box<AstExpr> limit;  // optional
  HeapOptional<AstOffset> offset;
  HeapOptional<AstFetch> fetch;
  HeapVector<AstLockingClause> locking;  // after LIMIT / OFFSET / FETCH
  bool operator==(const AstQuery&) const = default;
};

// Options of `*` / `t.*` in a projection (DuckDB EXCLUDE / REPLACE).
struct AstWildcardReplace {
  Box<AstExpr> expr;
  AstIdent name;
  bool operator==(const AstWildcardReplace&) const = default;
};
// Heap lists: every select list item carries the options, and only a wildcard has any.
struct AstWildcardOptions {
  HeapVector<AstIdent> exclude;
  HeapVector<AstWildcardReplace> replace;
  bool operator==(const AstWildcardOptions&) const = default;
};

enum class AstSelectItemKind : uint8_t { UnnamedExpr, ExprWithAlias, Wildcard, QualifiedWildcard };

// The parts only a wildcard item has: its qualifier and its options.
struct AstWildcardParts {
  AstQualifiedName qualifier;  // QualifiedWildcard
  AstWildcardOptions options;  // Wildcard, QualifiedWildcard
  bool operator==(const AstWildcardParts&) const = default;
};

namespace detail {
inline constinit const AstWildcardParts kNoWildcardParts{};
}  // namespace detail

// `kind` follows `expr` and sits in the bytes the expression's variant leaves unused after its
// index (no_unique_address lets it), which saves a word on every item of every projection. The
// wildcard's parts share one heap block, made only for a wildcard: a projection of a large
// statement is thousands of items, and their bytes are written by the parse and read again by
// the printer and the teardown. They are read through qualifier() and options() (empty when the
// item has none) and written through wildcard(), which makes the block.
struct AstSelectListItem {
  [[no_unique_address]] AstExpr expr;  // UnnamedExpr, ExprWithAlias
  AstSelectItemKind kind = AstSelectItemKind::UnnamedExpr;
  AstIdent alias;              // ExprWithAlias

  const AstQualifiedName& qualifier() const { return wildcard_parts().qualifier; }
  const AstWildcardOptions& options() const { return wildcard_parts().options; }
  // The wildcard's parts, or nullptr when none was ever written.
  const AstWildcardParts* wildcard_if() const { return wildcard_.get(); }
  AstWildcardParts* wildcard_if() { return wildcard_.get(); }
  // The wildcard's parts for writing: made on first use.
  AstWildcardParts& wildcard() { return wildcard_ ? *wildcard_ : wildcard_.emplace(); }

  // An item without the block equals one whose block holds nothing.
  friend bool operator==(const AstSelectListItem& a, const AstSelectListItem& b) {
    if (!(a.expr == b.expr && a.kind == b.kind && a.alias == b.alias)) return false;
    const AstWildcardParts& x = a.wildcard_parts();
    const AstWildcardParts& y = b.wildcard_parts();
    return &x == &y || x == y;
  }

  static AstSelectListItem unnamed(AstExpr e) {
    AstSelectListItem item;
    item.expr = std::move(e);
    return item;
  }
  static AstSelectListItem with_alias(AstExpr e, AstIdent a) {
    AstSelectListItem item;
    item.kind = AstSelectItemKind::ExprWithAlias;
    item.expr = std::move(e);
    item.alias = std::move(a);
    return item;
  }

 private:
  const AstWildcardParts& wildcard_parts() const { return wildcard_ ? *wildcard_ : detail::kNoWildcardParts; }
  HeapOptional<AstWildcardParts> wildcard_;
};
static_assert(sizeof(AstSelectListItem) == 96, "AstSelectListItem grew");

enum class AstDistinctKind : uint8_t { None, Distinct, DistinctOn, All /* SELECT ALL */ };

struct AstDistinct {
  AstDistinctKind kind = AstDistinctKind::None;
  HeapVector<AstExpr> on;  // DISTINCT ON (...), rare: on the heap
  bool operator==(const AstDistinct&) const = default;
};

enum class AstGroupByKind : uint8_t { Expressions, All };
enum class AstGroupByModifier : uint8_t { Rollup, Cube, Totals };  // WITH ROLLUP / WITH CUBE / WITH TOTALS

struct AstGroupBy {
  AstGroupByKind kind = AstGroupByKind::Expressions;
  std::vector<AstExpr> exprs;  // empty list with Expressions = no GROUP BY
  HeapVector<AstGroupByModifier> modifiers;  // rare: on the heap
  bool operator==(const AstGroupBy&) const = default;
};

struct AstNamedWindow {
  AstIdent name;
  AstWindowSpec spec;
  bool operator==(const AstNamedWindow&) const = default;
};

// How a block was written: SELECT first, or DuckDB's FROM first (`FROM t SELECT a`), or FROM
// alone (`FROM t`, which selects `*`: its projection holds that one wildcard).
enum class AstSelectForm : uint8_t { Select, FromFirst, FromOnly };

struct AstSelectBlock {
  AstSelectForm form = AstSelectForm::Select;
  AstDistinct distinct;
  std::vector<AstSelectListItem> projection;
  std::vector<AstFromEntry> from;
  Box<AstExpr> selection;  // WHERE, optional
  AstGroupBy group_by;
  Box<AstExpr> having;  // optional
  HeapVector<AstNamedWindow> windows;  // WINDOW w AS (...), rare: on the heap
  Box<AstExpr> qualify;  // optional
  // USING SAMPLE (DuckDB): written last, applied to the rows of FROM before WHERE.
  HeapOptional<AstSample> sample{};
  bool operator==(const AstSelectBlock&) const = default;
};

enum class AstSetOperator : uint8_t { Union, Intersect, Except };
enum class AstSetQuantifier : uint8_t { None, All, Distinct, ByName, AllByName };

struct AstSetOperation {
  AstSetOperator op = AstSetOperator::Union;
  AstSetQuantifier quantifier = AstSetQuantifier::None;
  Box<AstQueryBody> left;
  Box<AstQueryBody> right;
  bool operator==(const AstSetOperation&) const = default;
};

struct AstValues {
  std::vector<std::vector<AstExpr>> rows;
  bool operator==(const AstValues&) const = default;
};

// TABLE name
struct AstTableRef {
  AstQualifiedName name;
  bool operator==(const AstTableRef&) const = default;
};

enum class AstQueryBodyKind : uint8_t { Select, Parenthesized, SetOperation, Values, Table };

struct AstQueryBody {
  using Node = std::variant<AstSelectBlock, AstQuery, AstSetOperation, AstValues, AstTableRef>;
  Node node;

  AstQueryBody();  // an empty SELECT block; defined where AstFromEntry is complete
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AstQueryBody>>>
  AstQueryBody(T&& n) : node(std::forward<T>(n)) {}  // NOLINT

  AstQueryBodyKind kind() const { return static_cast<AstQueryBodyKind>(node.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  bool operator==(const AstQueryBody&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Table sources and joins

// name, or name(args) (a table-valued call read as a named table: read_csv('x')).
// The arguments are rare and kept on the heap (they read and write like std::optional).
struct AstNamedTable {
  AstQualifiedName name;
  HeapOptional<std::vector<AstFunctionArg>> args;
  std::optional<AstTableAlias> alias;
  HeapOptional<AstSample> sample{};  // TABLESAMPLE, after the alias
  bool operator==(const AstNamedTable&) const = default;
};

struct AstDerivedTable {
  bool lateral = false;
  Box<AstQuery> subquery;
  std::optional<AstTableAlias> alias;
  HeapOptional<AstSample> sample{};  // TABLESAMPLE, after the alias (DuckDB)
  bool operator==(const AstDerivedTable&) const = default;
};

// ( a JOIN b ON ... ) [AS alias]
struct AstNestedJoin {
  Box<AstFromEntry> entry;
  std::optional<AstTableAlias> alias;
  bool operator==(const AstNestedJoin&) const = default;
};

// TABLE(expr) [AS alias]
struct AstTableFunction {
  Box<AstExpr> expr;
  std::optional<AstTableAlias> alias;
  bool operator==(const AstTableFunction&) const = default;
};

// LATERAL f(args) [AS alias]
struct AstLateralFunction {
  AstQualifiedName name;
  std::vector<AstFunctionArg> args;
  std::optional<AstTableAlias> alias;
  bool operator==(const AstLateralFunction&) const = default;
};

// UNNEST(exprs) [WITH ORDINALITY] [AS alias]
struct AstUnnest {
  std::vector<AstExpr> exprs;
  bool with_ordinality = false;
  std::optional<AstTableAlias> alias;
  bool operator==(const AstUnnest&) const = default;
};

enum class AstTableSourceKind : uint8_t { Named, Derived, NestedJoin, TableFunction, LateralFunction, Unnest };

struct AstTableSource {
  using Node = std::variant<AstNamedTable, AstDerivedTable, AstNestedJoin, AstTableFunction, AstLateralFunction,
                            AstUnnest>;
  Node node;

  AstTableSource() : node(AstNamedTable{}) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AstTableSource>>>
  AstTableSource(T&& n) : node(std::forward<T>(n)) {}  // NOLINT

  AstTableSourceKind kind() const { return static_cast<AstTableSourceKind>(node.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  bool operator==(const AstTableSource&) const = default;
};

enum class AstJoinOperator : uint8_t {
  Inner,
  LeftOuter,
  RightOuter,
  FullOuter,
  Cross,
  Semi,
  LeftSemi,
  RightSemi,
  Anti,
  LeftAnti,
  RightAnti,
  CrossApply,
  OuterApply,
  AsOf,
  Positional,
};

struct AstJoinConstraintNone {
  bool operator==(const AstJoinConstraintNone&) const = default;
};
struct AstJoinOn {
  Box<AstExpr> expr;
  bool operator==(const AstJoinOn&) const = default;
};
struct AstJoinUsing {
  std::vector<AstIdent> columns;
  bool operator==(const AstJoinUsing&) const = default;
};
struct AstJoinNatural {
  bool operator==(const AstJoinNatural&) const = default;
};
using AstJoinConstraint = std::variant<AstJoinConstraintNone, AstJoinOn, AstJoinUsing, AstJoinNatural>;

// The join operator with its constraint. AsOf may carry a MATCH_CONDITION besides its ON.
struct AstJoinKind {
  AstJoinOperator op = AstJoinOperator::Inner;
  AstJoinConstraint constraint = AstJoinConstraintNone{};
  bool asof_left = false;          // ASOF LEFT JOIN (DuckDB)
  Box<AstExpr> match_condition;    // optional
  bool operator==(const AstJoinKind&) const = default;

  const AstExpr* on() const {
    auto* c = std::get_if<AstJoinOn>(&constraint);
    return c ? c->expr.get() : nullptr;
  }
  AstExpr* on() {
    auto* c = std::get_if<AstJoinOn>(&constraint);
    return c ? c->expr.get() : nullptr;
  }
};

struct AstJoin {
  AstTableSource relation;
  AstJoinKind kind;
  bool operator==(const AstJoin&) const = default;
};

// The joins are kept on the heap: most FROM entries have none, and a large statement holds
// thousands of entries (every CTE, subquery and set operation branch has one), whose bytes are
// written by the parse and read again by the printer and the teardown.
struct AstFromEntry {
  AstTableSource relation;
  HeapVector<AstJoin> joins;
  bool operator==(const AstFromEntry&) const = default;
};
static_assert(sizeof(AstFromEntry) == 96, "AstFromEntry grew");

// ---------------------------------------------------------------------------------------------
// Statements

// SET col = value, SET t.col = value, SET (a, b) = value
struct AstAssignment {
  std::vector<AstQualifiedName> targets;  // one target, or several for a tuple
  bool tuple = false;                      // written as (a, b)
  AstExpr value;
  bool operator==(const AstAssignment&) const = default;
};

// ON CONFLICT [(target) [WHERE ...] | ON CONSTRAINT name] DO NOTHING | DO UPDATE SET ... [WHERE ...]
struct AstOnConflict {
  std::vector<AstExpr> target;           // the conflict target's columns or index expressions
  Box<AstExpr> target_where;             // optional
  std::optional<AstIdent> constraint;    // ON CONSTRAINT name (PostgreSQL)
  bool do_update = false;                // DO UPDATE SET ...; else DO NOTHING
  std::vector<AstAssignment> assignments;
  Box<AstExpr> selection;                // optional WHERE of DO UPDATE
  bool operator==(const AstOnConflict&) const = default;
};

struct AstInsert {
  HeapOptional<AstWith> with;            // WITH ... INSERT
  AstQualifiedName table;
  std::optional<AstIdent> table_alias;   // INSERT INTO t AS x (PostgreSQL)
  std::string or_action;                 // "" or REPLACE / IGNORE / ... (INSERT OR REPLACE INTO)
  bool by_name = false;                  // INSERT INTO t BY NAME ... (DuckDB): columns matched by name
  bool by_position = false;              // INSERT INTO t BY POSITION ... (DuckDB): the default, written
  std::vector<AstIdent> columns;
  Box<AstQuery> source;                  // optional: absent for DEFAULT VALUES
  bool default_values = false;
  HeapOptional<AstOnConflict> on_conflict;
  std::vector<AstSelectListItem> returning;
  bool operator==(const AstInsert&) const = default;
};

struct AstUpdate {
  HeapOptional<AstWith> with;      // WITH ... UPDATE
  AstFromEntry target;
  std::vector<AstAssignment> assignments;
  std::vector<AstFromEntry> from;  // UPDATE ... FROM a, b
  Box<AstExpr> selection;          // optional
  std::vector<AstSelectListItem> returning;
  bool operator==(const AstUpdate&) const = default;
};

struct AstDelete {
  HeapOptional<AstWith> with;       // WITH ... DELETE
  AstFromEntry from;                // DELETE FROM t [AS x]
  std::vector<AstFromEntry> using_; // USING a, b
  Box<AstExpr> selection;           // optional
  std::vector<AstSelectListItem> returning;
  bool operator==(const AstDelete&) const = default;
};

enum class AstMergeMatch : uint8_t { Matched, NotMatched, NotMatchedBySource };

struct AstMergeUpdate {
  std::vector<AstAssignment> assignments;
  bool operator==(const AstMergeUpdate&) const = default;
};
struct AstMergeInsert {
  std::vector<AstIdent> columns;
  std::vector<AstExpr> values;  // VALUES (...)
  bool default_values = false;  // INSERT DEFAULT VALUES
  bool operator==(const AstMergeInsert&) const = default;
};
struct AstMergeDelete {
  bool operator==(const AstMergeDelete&) const = default;
};
struct AstMergeDoNothing {
  bool operator==(const AstMergeDoNothing&) const = default;
};
using AstMergeAction = std::variant<AstMergeUpdate, AstMergeInsert, AstMergeDelete, AstMergeDoNothing>;

struct AstMergeClause {
  AstMergeMatch match = AstMergeMatch::Matched;
  Box<AstExpr> condition;  // optional AND condition
  AstMergeAction action;
  bool operator==(const AstMergeClause&) const = default;
};

struct AstMerge {
  AstTableSource target;
  AstTableSource source;
  AstExpr on;
  std::vector<AstMergeClause> clauses;
  bool operator==(const AstMerge&) const = default;
};

// Statements the rewriter never changes; recognised by their leading keywords and kept as text.
enum class AstOtherKind : uint8_t {
  CreateTable,
  CreateView,
  CreateOther,
  Drop,
  Alter,
  Explain,
  Copy,
  Set,
  Truncate,
  Other,
};

struct AstOtherStatement {
  AstOtherKind kind = AstOtherKind::Other;
  std::string text;  // the statement's source text, without the terminating semicolon
  bool operator==(const AstOtherStatement&) const = default;
};

enum class AstStatementKind : uint8_t { Query, Insert, Update, Delete, Merge, Other };

struct AstStatement {
  using Node = std::variant<AstQuery, AstInsert, AstUpdate, AstDelete, AstMerge, AstOtherStatement>;
  Node node;

  AstStatement() : node(AstQuery{}) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AstStatement>>>
  AstStatement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT

  AstStatementKind kind() const { return static_cast<AstStatementKind>(node.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  bool operator==(const AstStatement&) const = default;
};

}  // namespace sql_syntax
