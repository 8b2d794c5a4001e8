/*
 * Splits a policy text into its clause bodies with a hand-written parsing-expression matcher, then
 * trims and checks them. Matcher walks the grammar through recursive method calls that share one
 * cursor, a lookahead mode and the furthest-failure records. Each visible rule matched outside
 * lookaheads and bodies is appended to a pre-order list, which build_tree turns into PolicyNode
 * trees once the start rule succeeds. On failure, run packs the furthest records into a
 * PolicySyntaxError, which message and render format. parse_raw_zvk first checks for the
 * CONSTRAINT and ON FAIL words, then runs the grammar from Rule::policy and copies each clause
 * body into RawPolicyClauses.
 */
#include "quorvel-core/policy/policy_parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

using sql_syntax::Expected;

namespace {

// rule_name indexes this array by the enumerator's value, so it must hold one name per Rule, in
// the enum's order.
constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
    "EOI",
    "gap",
    "policy",
    "source_clause",
    "sink_clause",
    "dimension_clause",
    "constraint_clause",
    "on_fail_clause",
    "description_clause",
    "source_kw",
    "sink_kw",
    "dimension_kw",
    "constraint_kw",
    "on_fail_kw",
    "description_kw",
    "source_body",
    "source_end",
    "raw_until_source_end",
    "sink_body",
    "sink_end",
    "raw_until_sink_end",
    "dimension_body",
    "dimension_end",
    "raw_until_dimension_end",
    "constraint_sql",
    "on_fail_boundary",
    "raw_until_on_fail",
    "on_fail_body",
    "description_boundary",
    "raw_until_description",
    "description_body",
    "single_quoted",
    "double_quoted",
    "paren_group",
};

// Marks a missing answer in the lookup tables: no closing quote, no next double quote, or a group
// that never closes. kUnknown, one below it, marks a group not yet resolved.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Only these four ASCII bytes form a gap; has_clause, by contrast, splits words on Unicode white
// space.
bool is_gap_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Byte length of the UTF-8 sequence led by `b` (1 for a stray byte), so ANY steps over one
// code point.
size_t utf8_length(unsigned char b) {
  // Bytes below 0xC0, which are ASCII and continuation bytes, count as one, so a stray
  // continuation byte still advances; 0xC3 gives 2 and 0xE2 gives 3.
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Runs the grammar with parsing-expression semantics. Error reporting follows the furthest
// failure: every visible rule that ends is recorded at its start position as expected (it
// failed outside a negative lookahead) or unexpected (it matched inside one), keeping only
// the records at the furthest position.
//
// Two things keep the work linear in the text length whatever it holds:
// - quoted strings, white-space runs and parenthesised groups are resolved through tables
//   filled once (groups lazily, with an explicit stack, so nesting depth costs no call stack);
// - a group is matched once per start position. Re-running it would only repeat records at
//   positions up to its last character, so reusing the result replays just the records that
//   can survive: the failed attempts of the group's last loop iteration (at its closing ")"
//   or at the end of the text).
class Matcher {
 public:
  // All three tables are filled in one right-to-left pass, each entry built from the one after it.
  // A single quote followed by another is skipped as a pair: in 'a''b' (bytes 0 to 5),
  // sq_close_[2] takes sq_close_[4] = 5, so the string opened at 0 closes at 5 rather than at 2.
  explicit Matcher(std::string_view text) : s_(text), n_(text.size()) {
    gap_end_.assign(n_ + 1, 0);
    sq_close_.assign(n_ + 2, kNone);
    dq_next_.assign(n_ + 1, kNone);
    // This base entry makes gap() fail at the end of the text.
    gap_end_[n_] = n_;
    for (size_t i = n_; i-- > 0;) {
      gap_end_[i] = is_gap_char(s_[i]) ? gap_end_[i + 1] : i;
      dq_next_[i] = s_[i] == '"' ? i : dq_next_[i + 1];
      if (s_[i] == '\'')
        sq_close_[i] = (i + 1 < n_ && s_[i + 1] == '\'') ? sq_close_[i + 2] : i;
      else
        sq_close_[i] = sq_close_[i + 1];
    }
  }

  // Success returns the kept nodes even when text remains. Failure reports only the records at the
  // furthest position, deduplicated here because track and record_failure can push the same rule
  // more than once.
  Expected<std::vector<PolicyNode>, PolicySyntaxError> run(Rule start) {
    using Result = Expected<std::vector<PolicyNode>, PolicySyntaxError>;
    if (!dispatch(start)) {
      PolicySyntaxError error;
      error.position = attempt_pos_;
      error.positives = sorted_unique(pos_attempts_);
      error.negatives = sorted_unique(neg_attempts_);
      return Result::failure(std::move(error));
    }
    return build_tree();
  }

 private:
  // Positive marks the inside of &, and Negative the inside of an odd number of nested !. Nodes
  // are kept only under None, and records go to negatives only under Negative.
  enum class Lookahead : uint8_t { None, Positive, Negative };

  // depth is the nesting level of rule() calls when the node began; build_tree rebuilds parents
  // from it alone.
  struct FlatNode {
    Rule rule;
    size_t start;
    size_t end;
    size_t depth;
  };

  static std::vector<Rule> sorted_unique(std::vector<Rule> rules) {
    std::sort(rules.begin(), rules.end());
    rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
    return rules;
  }

  // ---- failure tracking

  size_t attempts_at(size_t p) const {
    // Records exist only at attempt_pos_, so every other position has none.
    return p == attempt_pos_ ? pos_attempts_.size() + neg_attempts_.size() : 0;
  }

  // Records are kept only at the furthest position: a rule starting beyond it clears them and
  // moves it there, and one starting before it is ignored. pos_index and neg_index are the list
  // sizes at rule entry, so cutting back to them removes what the body added at p before the rule
  // records itself. For example, a body that left sink_kw and dimension_kw at p is replaced by the
  // rule alone, while a body that left only sink_kw keeps it, and the rule adds nothing.
  void track(Rule rule, size_t p, size_t pos_index, size_t neg_index, size_t prev_attempts) {
    // When the attempt added exactly one record at its own position, that record says more
    // than the rule itself.
    const size_t curr = attempts_at(p);
    if (curr > prev_attempts && curr - prev_attempts == 1) return;
    if (p == attempt_pos_) {
      pos_attempts_.resize(std::min(pos_attempts_.size(), pos_index));
      neg_attempts_.resize(std::min(neg_attempts_.size(), neg_index));
    }
    if (p > attempt_pos_) {
      pos_attempts_.clear();
      neg_attempts_.clear();
      attempt_pos_ = p;
    }
    // Outside a negative lookahead the rule failed here, so it was expected; inside one it
    // matched, so it was unexpected.
    if (p == attempt_pos_) (mode_ != Lookahead::Negative ? pos_attempts_ : neg_attempts_).push_back(rule);
  }

  // The record of a rule that failed outside a negative lookahead without recording anything
  // inside (the attempts a reused group replays).
  void record_failure(Rule rule, size_t p) {
    // Nothing is collapsed against the caller's entry sizes; repeated rules are left for
    // sorted_unique.
    if (p < attempt_pos_) return;
    if (p > attempt_pos_) {
      pos_attempts_.clear();
      neg_attempts_.clear();
      attempt_pos_ = p;
    }
    pos_attempts_.push_back(rule);
  }

  // ---- combinators

  template <class F>
  bool rule(Rule r, F&& body) {
    // When the rule starts beyond the furthest position, every record that can later sit at its
    // start comes from its own body, so entry sizes of 0 let track cut all of them.
    const size_t start = pos_;
    size_t pos_index = 0, neg_index = 0;
    if (start == attempt_pos_) {
      pos_index = pos_attempts_.size();
      neg_index = neg_attempts_.size();
    }
    const size_t prev_attempts = attempts_at(start);
    // Nodes are kept only outside lookaheads and bodies; a lookahead rewinds the cursor, so its
    // nodes would describe text that was never consumed.
    const bool keep_node = mode_ == Lookahead::None && inside_body_ == 0;
    const size_t node_index = flat_.size();
    // The node is pushed before the body runs, so it precedes its children in the pre-order list;
    // its end is filled in once the body matches.
    if (keep_node) flat_.push_back(FlatNode{r, start, start, depth_});
    ++depth_;
    const bool ok = body();
    --depth_;
    if (ok) {
      if (mode_ == Lookahead::Negative) track(r, start, pos_index, neg_index, prev_attempts);
      if (keep_node) flat_[node_index].end = pos_;
    } else {
      if (mode_ != Lookahead::Negative) track(r, start, pos_index, neg_index, prev_attempts);
      // A failure rewinds the cursor and drops this node together with every node its body pushed,
      // since all of them follow node_index.
      pos_ = start;
      if (keep_node) flat_.resize(node_index);
    }
    return ok;
  }

  template <class F>
  bool lookahead(bool positive, F&& body) {
    const size_t saved_pos = pos_;
    const Lookahead saved_mode = mode_;
    // Modes compose like signs: & inside ! stays Negative, and ! inside ! returns to None.
    if (positive)
      mode_ = saved_mode == Lookahead::Negative ? Lookahead::Negative : Lookahead::Positive;
    else
      mode_ = saved_mode == Lookahead::Negative ? Lookahead::None : Lookahead::Negative;
    const bool ok = body();
    // The cursor is always restored, so a lookahead never consumes input, whatever its outcome.
    pos_ = saved_pos;
    mode_ = saved_mode;
    return positive ? ok : !ok;
  }

  // A sequence: all parts in order, or nothing consumed.
  template <class... F>
  bool seq(F&&... parts) {
    const size_t saved = pos_;
    // The fold stops at the first failing part. The parts before it have already moved the cursor,
    // so the whole sequence is rewound here.
    if ((parts() && ...)) return true;
    pos_ = saved;
    return false;
  }

  // x+ : every element consumes at least one character when it matches.
  template <class F>
  bool one_or_more(F&& element) {
    if (!element()) return false;
    // The loop ends at the first failing element, which rule() has already rewound, so the body
    // ends just before it.
    while (element()) {
    }
    return true;
  }

  // ---- terminals

  bool any() {
    if (pos_ >= n_) return false;
    // Clamping keeps a sequence cut off by the end of the text in range: a three-byte lead at the
    // last byte moves the cursor only to n_.
    pos_ = std::min(n_, pos_ + utf8_length(static_cast<unsigned char>(s_[pos_])));
    return true;
  }

  bool literal_ci(std::string_view word) {
    // pos_ never exceeds n_, so the subtraction cannot wrap. The comparison ignores ASCII case, so
    // "constraint" also matches.
    if (n_ - pos_ < word.size()) return false;
    if (!text::ascii_iequals(s_.substr(pos_, word.size()), word)) return false;
    pos_ += word.size();
    return true;
  }

  bool gap() {
    // The table makes a gap O(1). It matches only a non-empty run and always takes the whole run.
    if (gap_end_[pos_] == pos_) return false;
    pos_ = gap_end_[pos_];
    return true;
  }

  // ---- rules

  bool eoi() {
    return rule(Rule::EOI, [&] { return pos_ == n_; });
  }

  bool policy() {
    return rule(Rule::policy, [&] {
      // pos_ == 0 pins the policy to the start of the text. Each optional clause is tried with ||
      // true; a clause that fails has already been rewound by rule(), so the next one starts at
      // the same place. Clauses must come in this order, and EOI demands the whole text.
      // source_clause takes no leading gap, so a SOURCE clause is recognised only at byte 0.
      return seq([&] { return pos_ == 0; },
                 [&] { return source_clause() || true; },
                 [&] { return sink_clause() || true; },
                 [&] { return dimension_clause() || true; },
                 [&] { return constraint_clause(); },
                 [&] { return on_fail_clause(); },
                 [&] { return description_clause() || true; },
                 [&] { return eoi(); });
    });
  }

  bool source_clause() {
    return rule(Rule::source_clause, [&] {
      return seq([&] { return source_kw(); }, [&] { return gap(); }, [&] { return source_body(); });
    });
  }

  bool sink_clause() {
    return rule(Rule::sink_clause, [&] {
      // The separator is either a gap or nothing, when the keyword stands right here. This lets
      // the clause open the text when the clauses before it are absent; after an earlier body,
      // that body's end check left the gap unconsumed for this one.
      return seq([&] { return gap() || lookahead(true, [&] { return sink_kw(); }); },
                 [&] { return sink_kw(); }, [&] { return gap(); }, [&] { return sink_body(); });
    });
  }

  bool dimension_clause() {
    return rule(Rule::dimension_clause, [&] {
      return seq([&] { return gap() || lookahead(true, [&] { return dimension_kw(); }); },
                 [&] { return dimension_kw(); }, [&] { return gap(); }, [&] { return dimension_body(); });
    });
  }

  bool constraint_clause() {
    return rule(Rule::constraint_clause, [&] {
      return seq([&] { return gap() || lookahead(true, [&] { return constraint_kw(); }); },
                 [&] { return constraint_kw(); }, [&] { return gap(); }, [&] { return constraint_sql(); });
    });
  }

  bool on_fail_clause() {
    return rule(Rule::on_fail_clause, [&] {
      // The boundary brings its own leading gap and checks that a gap or the end follows FAIL; the
      // next gap then takes that gap. So ON FAIL at the very end of the text has no body, and the
      // clause fails.
      return seq([&] { return on_fail_boundary(); }, [&] { return gap(); }, [&] { return on_fail_body(); });
    });
  }

  bool description_clause() {
    return rule(Rule::description_clause, [&] {
      return seq([&] { return description_boundary(); }, [&] { return gap(); },
                 [&] { return description_body(); });
    });
  }

  bool source_kw() {
    // SOURCES is tried first: under ordered choice, SOURCE would match the first six letters of
    // SOURCES, and the gap after it would then fail on the S.
    return rule(Rule::source_kw, [&] { return literal_ci("SOURCES") || literal_ci("SOURCE"); });
  }
  bool sink_kw() {
    return rule(Rule::sink_kw, [&] { return literal_ci("SINK"); });
  }
  bool dimension_kw() {
    // The longer word comes first, for the same reason as SOURCES.
    return rule(Rule::dimension_kw, [&] { return literal_ci("DIMENSIONS") || literal_ci("DIMENSION"); });
  }
  bool constraint_kw() {
    return rule(Rule::constraint_kw, [&] { return literal_ci("CONSTRAINT"); });
  }
  bool on_fail_kw() {
    return rule(Rule::on_fail_kw, [&] {
      // Any gap may separate the two words, line breaks included.
      return seq([&] { return literal_ci("ON"); }, [&] { return gap(); }, [&] { return literal_ci("FAIL"); });
    });
  }
  bool description_kw() {
    return rule(Rule::description_kw, [&] { return literal_ci("DESCRIPTION"); });
  }

  // &(gap / EOI)
  bool followed_by_gap_or_end() {
    // Keeps keywords whole: " CONSTRAINTS" does not end a source body, because an S, not a gap or
    // the end, follows CONSTRAINT.
    return lookahead(true, [&] { return gap() || eoi(); });
  }

  // A body: one or more elements; the elements themselves are not kept as nodes.
  template <class F>
  bool body(Rule r, F&& element) {
    return rule(r, [&] {
      // inside_body_ is a counter, so nested bodies keep suppressing nodes until the outermost one
      // ends. The body rule's own node was pushed by rule() before the increment and is kept.
      ++inside_body_;
      const bool ok = one_or_more(element);
      --inside_body_;
      return ok;
    });
  }

  // single_quoted / double_quoted / paren_group / (!end ANY), as one body element rule.
  template <class End>
  bool raw_until(Rule r, End&& end) {
    return rule(r, [&] {
      // Order matters: a quoted string or group is taken whole before the end check, so a keyword
      // inside quotes or parentheses never ends the body. An unclosed quote or parenthesis makes
      // its rule fail, and any() then takes it as one plain character.
      return single_quoted() || double_quoted() || paren_group() ||
             seq([&] { return lookahead(false, end); }, [&] { return any(); });
    });
  }

  bool source_body() {
    return body(Rule::source_body, [&] { return raw_until(Rule::raw_until_source_end, [&] { return source_end(); }); });
  }
  bool source_end() {
    return rule(Rule::source_end, [&] {
      // A source body ends before a gap followed by any later clause keyword up to CONSTRAINT, and
      // the negative lookahead in raw_until leaves that gap for the next clause. sink_end and
      // dimension_end list fewer keywords because their clauses come later.
      return seq([&] { return gap(); }, [&] { return sink_kw() || dimension_kw() || constraint_kw(); },
                 [&] { return followed_by_gap_or_end(); });
    });
  }

  bool sink_body() {
    return body(Rule::sink_body, [&] { return raw_until(Rule::raw_until_sink_end, [&] { return sink_end(); }); });
  }
  bool sink_end() {
    return rule(Rule::sink_end, [&] {
      return seq([&] { return gap(); }, [&] { return dimension_kw() || constraint_kw(); },
                 [&] { return followed_by_gap_or_end(); });
    });
  }

  bool dimension_body() {
    return body(Rule::dimension_body,
                [&] { return raw_until(Rule::raw_until_dimension_end, [&] { return dimension_end(); }); });
  }
  bool dimension_end() {
    return rule(Rule::dimension_end, [&] {
      return seq([&] { return gap(); }, [&] { return constraint_kw(); }, [&] { return followed_by_gap_or_end(); });
    });
  }

  bool constraint_sql() {
    // The body stops only before ON FAIL, so any other keyword written here, DESCRIPTION included,
    // stays inside the constraint text.
    return body(Rule::constraint_sql,
                [&] { return raw_until(Rule::raw_until_on_fail, [&] { return on_fail_boundary(); }); });
  }
  bool on_fail_boundary() {
    return rule(Rule::on_fail_boundary, [&] {
      return seq([&] { return gap(); }, [&] { return on_fail_kw(); }, [&] { return followed_by_gap_or_end(); });
    });
  }

  bool on_fail_body() {
    // The on-fail body runs up to a DESCRIPTION boundary, or to the end of the text when there is
    // none.
    return body(Rule::on_fail_body,
                [&] { return raw_until(Rule::raw_until_description, [&] { return description_boundary(); }); });
  }
  bool description_boundary() {
    return rule(Rule::description_boundary, [&] {
      return seq([&] { return gap(); }, [&] { return description_kw(); }, [&] { return followed_by_gap_or_end(); });
    });
  }

  bool description_body() {
    // With no end rule, the description takes every byte to the end of the text; the quoted and
    // group alternatives only change how it is stepped through.
    return body(Rule::description_body,
                [&] { return single_quoted() || double_quoted() || paren_group() || any(); });
  }

  // SQ (SQ SQ / (!SQ ANY))* SQ: resolved through the closing-quote table.
  bool single_quoted() {
    return rule(Rule::single_quoted, [&] {
      // The inside starts at pos_ + 1, which is at most n_ and so within the table. A quote with
      // no closing partner has no entry and fails here, leaving raw_until to take it as a plain
      // character.
      if (pos_ >= n_ || s_[pos_] != '\'' || sq_close_[pos_ + 1] == kNone) return false;
      pos_ = sq_close_[pos_ + 1] + 1;
      return true;
    });
  }

  // DQ (!DQ ANY)* DQ
  bool double_quoted() {
    return rule(Rule::double_quoted, [&] {
      // No escape is recognised: the string closes at the very next double quote, so the text
      // "a""b" matches as two adjacent strings.
      if (pos_ >= n_ || s_[pos_] != '"' || dq_next_[pos_ + 1] == kNone) return false;
      pos_ = dq_next_[pos_ + 1] + 1;
      return true;
    });
  }

  // "(" (single_quoted / double_quoted / paren_group / (!")" ANY))* ")"
  bool paren_group() {
    return rule(Rule::paren_group, [&] {
      if (pos_ >= n_ || s_[pos_] != '(') return false;
      // The whole group is resolved through group_end in one step, without running the element
      // rules; the records below stand in for the attempts those rules would have left.
      const size_t end = group_end(pos_);
      // The group's last loop iteration stands at its closing ")" (or at the end of the text
      // when it never closes); there the three element rules fail.
      const size_t last = end == kNone ? n_ : end - 1;
      record_failure(Rule::single_quoted, last);
      record_failure(Rule::double_quoted, last);
      record_failure(Rule::paren_group, last);
      // An unclosed group fails, and raw_until then takes the "(" as one plain character. Every
      // "(" its scan reached is already in the memo, so each later attempt costs one lookup.
      if (end == kNone) return false;
      pos_ = end;
      return true;
    });
  }

  // The end (just after ")") of the group opening at `open`, or kNone when it never closes.
  // A group whose inner group never closes never closes either: its own loop goes on from
  // that "(" along the very path the inner one took, to the end of the text.
  size_t group_end(size_t open) {
    // The memo is allocated on first use, so a text without groups pays nothing for it. stack
    // holds the groups opened but not yet closed, innermost last.
    if (group_end_.empty()) group_end_.assign(n_, kUnknown);
    if (group_end_[open] != kUnknown) return group_end_[open];
    std::vector<size_t> stack{open};
    size_t i = open + 1;
    auto fail_all = [&] {
      for (size_t q : stack) group_end_[q] = kNone;
      return kNone;
    };
    while (true) {
      if (i >= n_) return fail_all();
      const char c = s_[i];
      // Quotes are skipped through the same tables single_quoted and double_quoted use, so a
      // parenthesis inside a string does not count. An unclosed quote falls to the last branch and
      // is stepped over as one byte.
      if (c == '\'' && sq_close_[i + 1] != kNone) {
        i = sq_close_[i + 1] + 1;
      } else if (c == '"' && dq_next_[i + 1] != kNone) {
        i = dq_next_[i + 1] + 1;
      } else if (c == '(') {
        // An inner "(" that is already resolved is jumped in one step; one known never to close
        // makes every open group fail.
        const size_t known = group_end_[i];
        if (known == kNone) return fail_all();
        if (known != kUnknown) {
          i = known;
        } else {
          stack.push_back(i);
          ++i;
        }
      } else if (c == ')') {
        // A ")" closes the innermost open group, and with nothing left open the outer group ends
        // just past it. For "(a(b)c)", the inner group at 2 is memoised as ending at 5, and the
        // call returns 7.
        group_end_[stack.back()] = i + 1;
        stack.pop_back();
        if (stack.empty()) return i + 1;
        ++i;
      } else {
        ++i;  // continuation bytes are never one of the characters above
      }
    }
  }

  bool dispatch(Rule r) {
    // Maps each Rule to the method that matches it, so run can start at any rule. The raw_until
    // cases rebuild the same end lambdas the bodies pass.
    switch (r) {
      case Rule::EOI: return eoi();
      case Rule::gap: return gap();
      case Rule::policy: return policy();
      case Rule::source_clause: return source_clause();
      case Rule::sink_clause: return sink_clause();
      case Rule::dimension_clause: return dimension_clause();
      case Rule::constraint_clause: return constraint_clause();
      case Rule::on_fail_clause: return on_fail_clause();
      case Rule::description_clause: return description_clause();
      case Rule::source_kw: return source_kw();
      case Rule::sink_kw: return sink_kw();
      case Rule::dimension_kw: return dimension_kw();
      case Rule::constraint_kw: return constraint_kw();
      case Rule::on_fail_kw: return on_fail_kw();
      case Rule::description_kw: return description_kw();
      case Rule::source_body: return source_body();
      case Rule::source_end: return source_end();
      case Rule::raw_until_source_end: return raw_until(Rule::raw_until_source_end, [&] { return source_end(); });
      case Rule::sink_body: return sink_body();
      case Rule::sink_end: return sink_end();
      case Rule::raw_until_sink_end: return raw_until(Rule::raw_until_sink_end, [&] { return sink_end(); });
      case Rule::dimension_body: return dimension_body();
      case Rule::dimension_end: return dimension_end();
      case Rule::raw_until_dimension_end:
        return raw_until(Rule::raw_until_dimension_end, [&] { return dimension_end(); });
      case Rule::constraint_sql: return constraint_sql();
      case Rule::on_fail_boundary: return on_fail_boundary();
      case Rule::raw_until_on_fail: return raw_until(Rule::raw_until_on_fail, [&] { return on_fail_boundary(); });
      case Rule::on_fail_body: return on_fail_body();
      case Rule::description_boundary: return description_boundary();
      case Rule::raw_until_description:
        return raw_until(Rule::raw_until_description, [&] { return description_boundary(); });
      case Rule::description_body: return description_body();
      case Rule::single_quoted: return single_quoted();
      case Rule::double_quoted: return double_quoted();
      case Rule::paren_group: return paren_group();
    }
    // Reached only for a value outside the enum.
    return false;
  }

  // The kept nodes form a pre-order list with depths; turn it into the tree.
  std::vector<PolicyNode> build_tree() const {
    // path[d] is the last node opened at relative depth d, so truncating path to d leaves the
    // parent at path.back(). Truncating before the push also drops the only stored pointer into
    // the sibling vector that the push may reallocate; ancestors live in other vectors that are
    // left untouched. Depths 0, 1, 2, 1 give one root with two children, the first holding one
    // child.
    std::vector<PolicyNode> roots;
    std::vector<PolicyNode*> path;  // path[d]: the open node at relative depth d
    // base makes the first kept node depth 0, whatever depth_ was when it was pushed.
    size_t base = flat_.empty() ? 0 : flat_.front().depth;
    for (const FlatNode& f : flat_) {
      const size_t d = f.depth - base;
      PolicyNode node{f.rule, f.start, f.end, s_.substr(f.start, f.end - f.start), {}};
      path.resize(std::min(path.size(), d));
      std::vector<PolicyNode>& siblings = path.empty() ? roots : path.back()->children;
      siblings.push_back(std::move(node));
      path.push_back(&siblings.back());
    }
    return roots;
  }

  static constexpr size_t kUnknown = kNone - 1;

  std::string_view s_;
  size_t n_;
  size_t pos_ = 0;
  Lookahead mode_ = Lookahead::None;
  // The furthest start position of any recorded rule; pos_attempts_ and neg_attempts_ hold only
  // the records made there.
  size_t attempt_pos_ = 0;
  std::vector<Rule> pos_attempts_;
  std::vector<Rule> neg_attempts_;

  std::vector<size_t> gap_end_;    // end of the SP/TAB/CR/LF run starting at i
  std::vector<size_t> sq_close_;   // closing quote of a single-quoted string whose inside starts at i
                                   // (a doubled quote inside is part of the string)
  std::vector<size_t> dq_next_;    // next '"' at or after i
  // Stays empty until group_end first runs, then holds one entry per byte of the text.
  std::vector<size_t> group_end_;  // memo: end of the group opening at i, kNone, or kUnknown

  // Kept nodes in pre-order; build_tree reads them only after a successful run.
  std::vector<FlatNode> flat_;
  size_t depth_ = 0;
  // Non-zero while a body's elements are being matched, which suppresses their nodes.
  size_t inside_body_ = 0;
};

std::string join_rule_names(const std::vector<Rule>& rules) {
  // Joins names in the given order: one name alone, two with "or", three or more as "a, b, or c".
  // message calls it only with a non-empty list.
  switch (rules.size()) {
    case 1: return std::string(rule_name(rules[0]));
    case 2: return std::string(rule_name(rules[0])) + " or " + std::string(rule_name(rules[1]));
    default: {
      std::string out;
      for (size_t i = 0; i + 1 < rules.size(); ++i) {
        if (i > 0) out += ", ";
        out += rule_name(rules[i]);
      }
      out += ", or ";
      out += rule_name(rules.back());
      return out;
    }
  }
}

size_t count_code_points(std::string_view s) {
  size_t count = 0;
  // Steps by lead byte, as any() does, so the reported column agrees with how the matcher moves
  // through the text.
  for (size_t i = 0; i < s.size(); i += utf8_length(static_cast<unsigned char>(s[i]))) ++count;
  return count;
}

}  // namespace

std::string_view rule_name(Rule rule) { return kRuleNames[static_cast<size_t>(rule)]; }

std::string PolicySyntaxError::message() const {
  if (!negatives.empty() && !positives.empty())
    return "unexpected " + join_rule_names(negatives) + "; expected " + join_rule_names(positives);
  if (!negatives.empty()) return "unexpected " + join_rule_names(negatives);
  if (!positives.empty()) return "expected " + join_rule_names(positives);
  return "unknown parsing error";
}

std::string PolicySyntaxError::render(std::string_view input) const {
  // Clamping lets a position at or beyond the end point just past the last byte.
  const size_t at = std::min(position, input.size());
  // The line holding the position, with its line feed; a position on a line feed belongs to
  // the line that feed ends.
  const size_t line_start = at == 0 ? 0 : [&] {
    const size_t nl = input.rfind('\n', at - 1);
    return nl == std::string_view::npos ? size_t{0} : nl + 1;
  }();
  size_t line_end = input.size();
  if (!input.empty() && at + 1 != input.size()) {
    const size_t nl = input.find('\n', at);
    if (nl != std::string_view::npos) line_end = nl + 1;
  }
  const std::string_view raw_line = input.substr(line_start, line_end - line_start);
  // The line number counts the line feeds before the position; the column counts code points from
  // the line start, so a multi-byte character counts once.
  const size_t line_number = 1 + static_cast<size_t>(std::count(input.begin(), input.begin() + at, '\n'));
  const size_t column = 1 + count_code_points(input.substr(line_start, at - line_start));

  std::string line;
  // Line breaks are dropped from the shown line unless the position itself sits on a CR or LF;
  // then they are drawn as visible symbols so the caret has something to point at.
  const bool show_breaks = at < input.size() && (input[at] == '\r' || input[at] == '\n');
  for (char c : raw_line) {
    if (c == '\r') {
      if (show_breaks) line += "\xE2\x90\x8D";  // ␍
    } else if (c == '\n') {
      if (show_breaks) line += "\xE2\x90\x8A";  // ␊
    } else {
      line.push_back(c);
    }
  }

  std::string underline;
  size_t taken = 0;
  // One pad character per code point before the column, with tabs copied so the caret lands under
  // the same place however tabs are displayed; column 3 gives two pads and then the caret.
  for (size_t i = 0; i < line.size() && taken + 1 < column; i += utf8_length(static_cast<unsigned char>(line[i])), ++taken)
    underline.push_back(line[i] == '\t' ? '\t' : ' ');
  underline += "^---";

  const std::string number = std::to_string(line_number);
  const std::string pad(number.size(), ' ');
  std::string out;
  out += pad + "--> " + number + ":" + std::to_string(column) + "\n";
  out += pad + " |\n";
  out += number + " | " + line + "\n";
  out += pad + " | " + underline + "\n";
  out += pad + " |\n";
  out += pad + " = " + message();
  return out;
}

Expected<std::vector<PolicyNode>, PolicySyntaxError> PolicyZvkGrammar::parse(Rule start, std::string_view text) {
  // A fresh Matcher per call, since its tables and records belong to one text.
  return Matcher(text).run(start);
}

bool has_clause(std::string_view text, std::string_view keyword) {
  // The keyword is compared against the upper-cased text, so it must itself be upper case. A
  // keyword with a space is found anywhere, even inside a word; any other keyword must equal a
  // whole white-space separated word, so CONSTRAINTS or CONSTRAINT( do not count.
  const std::string upper = text::ascii_upper(text);
  if (keyword.find(' ') != std::string_view::npos) return upper.find(keyword) != std::string::npos;
  const std::string_view u(upper);
  size_t i = 0;
  while (i < u.size()) {
    // Skip a white-space run, then take the word up to the next one.
    size_t len = 0;
    if (text::is_unicode_whitespace(text::decode_utf8(u, i, len))) {
      i += len;
      continue;
    }
    const size_t word_start = i;
    while (i < u.size() && !text::is_unicode_whitespace(text::decode_utf8(u, i, len))) i += len;
    if (u.substr(word_start, i - word_start) == keyword) return true;
  }
  return false;
}

Expected<std::string, PolicyParseError> extract_clause_body(const PolicyNode& clause, Rule body_rule) {
  // Only the first matching child is used; each clause rule's sequence holds one body.
  for (const PolicyNode& child : clause.children)
    if (child.rule == body_rule) return std::string(child.text);
  return Expected<std::string, PolicyParseError>::failure(PolicyParseError::invalid_syntax("missing clause body"));
}

Expected<RawPolicyClauses, PolicyParseError> parse_raw_zvk(std::string_view text) {
  using Result = Expected<RawPolicyClauses, PolicyParseError>;
  // These checks run before the grammar, so a missing required clause gets its own error instead
  // of a syntax error.
  if (text.empty()) return Result::failure(PolicyParseError::empty());
  if (!has_clause(text, "CONSTRAINT")) return Result::failure(PolicyParseError::missing_clause("CONSTRAINT"));
  // ON FAIL holds a space, so this is a substring search of the upper-cased text for the two words
  // joined by exactly one space.
  if (!has_clause(text, "ON FAIL")) return Result::failure(PolicyParseError::missing_clause("ON FAIL"));

  auto parsed = PolicyZvkGrammar::parse(Rule::policy, text);
  if (!parsed) {
    const PolicySyntaxError& error = parsed.error();
    const std::string message = error.message();
    const std::string_view trimmed = text::trim_unicode(message);
    // When the message says only that the policy rule failed, or is blank, the rendered form with
    // its caret is shown instead, since it at least points at a position.
    std::string detail = (trimmed.empty() || trimmed == "expected policy") ? error.render(text) : std::string(trimmed);
    return Result::failure(PolicyParseError::invalid_syntax(std::move(detail)));
  }
  if (parsed->empty()) return Result::failure(PolicyParseError::invalid_syntax("expected policy"));
  const PolicyNode& root = parsed->front();

  std::optional<std::string> sources, sink, dimensions, constraint, on_fail, description;
  struct Slot {
    Rule clause;
    Rule body;
    std::optional<std::string>* target;
  };
  const Slot slots[] = {
      {Rule::source_clause, Rule::source_body, &sources},
      {Rule::sink_clause, Rule::sink_body, &sink},
      {Rule::dimension_clause, Rule::dimension_body, &dimensions},
      {Rule::constraint_clause, Rule::constraint_sql, &constraint},
      {Rule::on_fail_clause, Rule::on_fail_body, &on_fail},
      {Rule::description_clause, Rule::description_body, &description},
  };
  // Each child of the root is matched against the slot table; children of other rules, such as the
  // EOI node, match no slot and are ignored.
  for (const PolicyNode& child : root.children) {
    for (const Slot& slot : slots) {
      if (child.rule != slot.clause) continue;
      auto body = extract_clause_body(child, slot.body);
      if (!body) return Result::failure(std::move(body).error());
      *slot.target = std::move(body).value();
    }
  }

  // A body that trims to nothing counts as missing, so a required clause holding only white space
  // fails as missing. Trimming uses Unicode white space, which is wider than the grammar's gap.
  auto trimmed_or_none = [](const std::optional<std::string>& body) -> std::optional<std::string> {
    if (!body) return std::nullopt;
    const std::string_view t = text::trim_unicode(*body);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  RawPolicyClauses out;
  auto c = trimmed_or_none(constraint);
  if (!c) return Result::failure(PolicyParseError::missing_clause("CONSTRAINT"));
  auto f = trimmed_or_none(on_fail);
  if (!f) return Result::failure(PolicyParseError::missing_clause("ON FAIL"));
  out.constraint = std::move(*c);
  out.on_fail = std::move(*f);
  out.sources = trimmed_or_none(sources);
  out.sink = trimmed_or_none(sink);
  out.dimensions = trimmed_or_none(dimensions);
  out.description = trimmed_or_none(description);
  return out;
}

}  // namespace quorvel::policy
