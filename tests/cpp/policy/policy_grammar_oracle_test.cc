// Cross-checks the grammar against a plain, unoptimised reading of its rule table: a direct
// PEG interpreter that tries every group afresh and records every attempt. On short random
// texts both must agree on the bodies, and on the error position and rule lists.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "quorvel-core/policy/policy_parser.h"

namespace quorvel::policy {
namespace {

struct Ex;
using P = std::shared_ptr<const Ex>;
struct Ex {
  enum Kind { Lit, ILit, Any, Soi, Eoi, Seq, Alt, Star, Plus, Opt, And, Not, Ref, Ws } kind;
  std::string text;
  std::vector<P> kids;
  Rule rule = Rule::EOI;
};

P mk(Ex::Kind k, std::vector<P> kids = {}, std::string text = "") {
  return std::make_shared<Ex>(Ex{k, std::move(text), std::move(kids)});
}
P lit(std::string t) { return mk(Ex::Lit, {}, std::move(t)); }
P ilit(std::string t) { return mk(Ex::ILit, {}, std::move(t)); }
P seq(std::vector<P> k) { return mk(Ex::Seq, std::move(k)); }
P alt(std::vector<P> k) { return mk(Ex::Alt, std::move(k)); }
P star(P k) { return mk(Ex::Star, {std::move(k)}); }
P plus(P k) { return mk(Ex::Plus, {std::move(k)}); }
P opt(P k) { return mk(Ex::Opt, {std::move(k)}); }
P pos_la(P k) { return mk(Ex::And, {std::move(k)}); }
P neg_la(P k) { return mk(Ex::Not, {std::move(k)}); }
P ref(Rule r) {
  auto e = std::make_shared<Ex>(Ex{Ex::Ref, "", {}});
  e->rule = r;
  return e;
}
const P ANY = mk(Ex::Any);

struct Grammar {
  std::vector<P> rules = std::vector<P>(kRuleCount);
  Grammar() {
    using R = Rule;
    auto set = [&](R r, P body) { rules[static_cast<size_t>(r)] = std::move(body); };
    const P gap = ref(R::gap), SQ = lit("'"), DQ = lit("\"");
    auto elem = [&](P tail) { return alt({ref(R::single_quoted), ref(R::double_quoted), ref(R::paren_group), std::move(tail)}); };
    auto gap_or_eoi = pos_la(alt({gap, ref(R::EOI)}));
    set(R::EOI, mk(Ex::Eoi));
    set(R::gap, plus(mk(Ex::Ws)));
    set(R::policy, seq({mk(Ex::Soi), opt(ref(R::source_clause)), opt(ref(R::sink_clause)), opt(ref(R::dimension_clause)),
                        ref(R::constraint_clause), ref(R::on_fail_clause), opt(ref(R::description_clause)), ref(R::EOI)}));
    set(R::source_clause, seq({ref(R::source_kw), gap, ref(R::source_body)}));
    set(R::sink_clause, seq({alt({gap, pos_la(ref(R::sink_kw))}), ref(R::sink_kw), gap, ref(R::sink_body)}));
    set(R::dimension_clause, seq({alt({gap, pos_la(ref(R::dimension_kw))}), ref(R::dimension_kw), gap, ref(R::dimension_body)}));
    set(R::constraint_clause, seq({alt({gap, pos_la(ref(R::constraint_kw))}), ref(R::constraint_kw), gap, ref(R::constraint_sql)}));
    set(R::on_fail_clause, seq({ref(R::on_fail_boundary), gap, ref(R::on_fail_body)}));
    set(R::description_clause, seq({ref(R::description_boundary), gap, ref(R::description_body)}));
    set(R::source_kw, alt({ilit("SOURCES"), ilit("SOURCE")}));
    set(R::sink_kw, ilit("SINK"));
    set(R::dimension_kw, alt({ilit("DIMENSIONS"), ilit("DIMENSION")}));
    set(R::constraint_kw, ilit("CONSTRAINT"));
    set(R::on_fail_kw, seq({ilit("ON"), gap, ilit("FAIL")}));
    set(R::description_kw, ilit("DESCRIPTION"));
    set(R::source_body, plus(ref(R::raw_until_source_end)));
    set(R::source_end, seq({gap, alt({ref(R::sink_kw), ref(R::dimension_kw), ref(R::constraint_kw)}), gap_or_eoi}));
    set(R::raw_until_source_end, elem(seq({neg_la(ref(R::source_end)), ANY})));
    set(R::sink_body, plus(ref(R::raw_until_sink_end)));
    set(R::sink_end, seq({gap, alt({ref(R::dimension_kw), ref(R::constraint_kw)}), gap_or_eoi}));
    set(R::raw_until_sink_end, elem(seq({neg_la(ref(R::sink_end)), ANY})));
    set(R::dimension_body, plus(ref(R::raw_until_dimension_end)));
    set(R::dimension_end, seq({gap, ref(R::constraint_kw), gap_or_eoi}));
    set(R::raw_until_dimension_end, elem(seq({neg_la(ref(R::dimension_end)), ANY})));
    set(R::constraint_sql, plus(ref(R::raw_until_on_fail)));
    set(R::on_fail_boundary, seq({gap, ref(R::on_fail_kw), gap_or_eoi}));
    set(R::raw_until_on_fail, elem(seq({neg_la(ref(R::on_fail_boundary)), ANY})));
    set(R::on_fail_body, plus(ref(R::raw_until_description)));
    set(R::description_boundary, seq({gap, ref(R::description_kw), gap_or_eoi}));
    set(R::raw_until_description, elem(seq({neg_la(ref(R::description_boundary)), ANY})));
    set(R::description_body, plus(elem(ANY)));
    set(R::single_quoted, seq({SQ, star(alt({seq({SQ, SQ}), seq({neg_la(SQ), ANY})})), SQ}));
    set(R::double_quoted, seq({DQ, star(seq({neg_la(DQ), ANY})), DQ}));
    set(R::paren_group, seq({lit("("), star(elem(seq({neg_la(lit(")")), ANY}))), lit(")")}));
  }
};

struct Span {
  Rule rule;
  size_t start, end;
  bool operator==(const Span&) const = default;
};

class Reference {
 public:
  Reference(const Grammar& g, std::string_view s) : g_(g), s_(s) {}

  bool run() { return eval(ref(Rule::policy)); }

  std::string_view s_view() const { return s_; }
  const Grammar& g_;
  std::string_view s_;
  size_t pos = 0;
  int mode = 0;  // 0 none, 1 positive, 2 negative
  size_t attempt_pos = 0;
  std::vector<Rule> pos_att, neg_att;
  std::vector<Span> queue;

  size_t attempts_at(size_t p) const { return p == attempt_pos ? pos_att.size() + neg_att.size() : 0; }

  void track(Rule r, size_t p, size_t pi, size_t ni, size_t prev) {
    size_t curr = attempts_at(p);
    if (curr > prev && curr - prev == 1) return;
    if (p == attempt_pos) {
      pos_att.resize(std::min(pos_att.size(), pi));
      neg_att.resize(std::min(neg_att.size(), ni));
    }
    if (p > attempt_pos) {
      pos_att.clear();
      neg_att.clear();
      attempt_pos = p;
    }
    if (p == attempt_pos) (mode != 2 ? pos_att : neg_att).push_back(r);
  }

  bool eval(const P& e) {
    const size_t start = pos;
    const size_t qlen = queue.size();
    auto fail = [&] {
      pos = start;
      queue.resize(qlen);
      return false;
    };
    switch (e->kind) {
      case Ex::Lit:
        if (s_.substr(pos, e->text.size()) != e->text) return false;
        pos += e->text.size();
        return true;
      case Ex::ILit: {
        auto t = s_.substr(pos, e->text.size());
        if (t.size() != e->text.size()) return false;
        for (size_t i = 0; i < t.size(); ++i)
          if (std::toupper(static_cast<unsigned char>(t[i])) != e->text[i]) return false;
        pos += t.size();
        return true;
      }
      case Ex::Any: {
        if (pos >= s_.size()) return false;
        const auto b = static_cast<unsigned char>(s_[pos]);
        pos += b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        return true;
      }
      case Ex::Soi: return pos == 0;
      case Ex::Eoi: return pos == s_.size();
      case Ex::Ws:
        if (pos < s_.size() && (s_[pos] == ' ' || s_[pos] == '\t' || s_[pos] == '\r' || s_[pos] == '\n')) {
          ++pos;
          return true;
        }
        return false;
      case Ex::Seq:
        for (const P& k : e->kids)
          if (!eval(k)) return fail();
        return true;
      case Ex::Alt:
        for (const P& k : e->kids)
          if (eval(k)) return true;
        return false;
      case Ex::Star:
        while (eval(e->kids[0])) {
        }
        return true;
      case Ex::Plus:
        if (!eval(e->kids[0])) return false;
        while (eval(e->kids[0])) {
        }
        return true;
      case Ex::Opt: eval(e->kids[0]); return true;
      case Ex::And:
      case Ex::Not: {
        const int saved = mode;
        if (e->kind == Ex::And) mode = saved == 2 ? 2 : 1;
        else mode = saved == 2 ? 0 : 2;
        const bool ok = eval(e->kids[0]);
        pos = start;
        queue.resize(qlen);
        mode = saved;
        return e->kind == Ex::And ? ok : !ok;
      }
      case Ex::Ref: {
        const Rule r = e->rule;
        if (r == Rule::gap) return eval(g_.rules[static_cast<size_t>(r)]);
        size_t pi = 0, ni = 0;
        if (start == attempt_pos) {
          pi = pos_att.size();
          ni = neg_att.size();
        }
        const size_t prev = attempts_at(start);
        const bool ok = eval(g_.rules[static_cast<size_t>(r)]);
        if (ok) {
          if (mode == 2) track(r, start, pi, ni, prev);
          if (mode == 0) queue.insert(queue.begin() + static_cast<long>(qlen), Span{r, start, pos});
          return true;
        }
        if (mode != 2) track(r, start, pi, ni, prev);
        return fail();
      }
    }
    return false;
  }
};

bool is_body(Rule r) {
  return r == Rule::source_body || r == Rule::sink_body || r == Rule::dimension_body || r == Rule::constraint_sql ||
         r == Rule::on_fail_body || r == Rule::description_body;
}

void collect_bodies(const std::vector<PolicyNode>& nodes, std::vector<Span>& out) {
  for (const auto& n : nodes) {
    if (is_body(n.rule)) out.push_back(Span{n.rule, n.start, n.end});
    collect_bodies(n.children, out);
  }
}

std::vector<Rule> sorted_unique(std::vector<Rule> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(PolicyGrammarOracle, RandomTextsAgreeWithPlainReading) {
  const Grammar grammar;
  const std::vector<std::string> pieces = {"SOURCES", "source", "SINK", "DIMENSIONS", "dimension", "CONSTRAINT",
                                           "ON", "fail", "ON FAIL", "DESCRIPTION", " ", " ", "  ", "\t", "\n", "\r\n",
                                           "(", "(", ")", "'", "''", "\"", "x", "a=1", "\xC3\xA9", "\v"};
  std::mt19937 rng(12345);
  size_t failures_seen = 0, successes_seen = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 12);
    if (rng() % 2) text = "CONSTRAINT ";
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    if (rng() % 2) text += " ON FAIL REMOVE";

    Reference ref_run(grammar, text);
    const bool ref_ok = ref_run.run();
    auto got = PolicyZvkGrammar::parse(Rule::policy, text);
    ASSERT_EQ(got.ok(), ref_ok) << text;
    if (ref_ok) {
      ++successes_seen;
      std::vector<Span> expected;
      for (const Span& sp : ref_run.queue)
        if (is_body(sp.rule)) expected.push_back(sp);
      std::vector<Span> actual;
      collect_bodies(got.value(), actual);
      ASSERT_EQ(actual, expected) << text;
    } else {
      ++failures_seen;
      ASSERT_EQ(got.error().position, ref_run.attempt_pos) << text;
      ASSERT_EQ(got.error().positives, sorted_unique(ref_run.pos_att)) << text;
      ASSERT_EQ(got.error().negatives, sorted_unique(ref_run.neg_att)) << text;
    }
  }
  EXPECT_GT(failures_seen, 1000u);
  EXPECT_GT(successes_seen, 1000u);
}

}  // namespace
}  // namespace quorvel::policy
