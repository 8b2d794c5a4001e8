#include "quorvel-core/sql/columns.h"

#include <algorithm>
#include <span>
#include <utility>

#include "quorvel-core/text/unicode.h"

namespace quorvel::sql {

using namespace sql_syntax;

// Both walks keep their own work list instead of recursing: operator chains may be tens of
// thousands of operands deep and must not exhaust the stack.

AstExpr unqualify_table_refs(AstExpr expr, std::string_view table) {
  std::vector<AstExpr*> work{&expr};
  auto push = [&work](Box<AstExpr>& child) {
    if (child) work.push_back(child.get());
  };
  while (!work.empty()) {
    AstExpr* e = work.back();
    work.pop_back();
    switch (e->kind()) {
      case AstExprKind::CompoundIdentifier: {
        auto& parts = e->as<AstCompoundIdent>()->parts;
        if (parts.size() >= 2 && text::ascii_iequals(parts.front().value, table)) {
          AstIdent last = std::move(parts.back());
          e->node = std::move(last);
        }
        break;
      }
      case AstExprKind::Nested:
        push(e->as<AstNested>()->inner);
        break;
      case AstExprKind::FunctionCall: {
        auto* call = e->as<AstFunctionCall>();
        if (auto* list = call->arg_list()) {
          for (auto& arg : list->args) {
            if (auto* value = std::get_if<Box<AstExpr>>(&arg.value)) push(*value);
          }
        }
        push(call->filter);
        break;
      }
      case AstExprKind::Case: {
        auto* node = e->as<AstCase>();
        push(node->operand);
        for (auto& c : node->conditions) work.push_back(&c);
        for (auto& r : node->results) work.push_back(&r);
        push(node->else_result);
        break;
      }
      case AstExprKind::IsNull:
        push(e->as<AstIsNull>()->operand);
        break;
      case AstExprKind::IsBool: {
        // IS [NOT] UNKNOWN is not among the tests this rewrite enters.
        auto* node = e->as<AstIsBool>();
        if (node->value != AstTruthValue::Unknown) push(node->operand);
        break;
      }
      case AstExprKind::BinaryOp: {
        auto* node = e->as<AstBinaryOp>();
        push(node->left);
        push(node->right);
        break;
      }
      case AstExprKind::UnaryOp:
        push(e->as<AstUnaryOp>()->operand);
        break;
      default:
        break;
    }
  }
  return expr;
}

void visit_expr(const AstExpr& expr, std::vector<names::QualifiedColumn>& out) {
  // Children are pushed in reverse so they pop in their natural order (pre-order overall).
  std::vector<const AstExpr*> work{&expr};
  std::vector<const AstExpr*> children;
  auto add = [&children](const Box<AstExpr>& child) {
    if (child) children.push_back(child.get());
  };
  while (!work.empty()) {
    const AstExpr* e = work.back();
    work.pop_back();
    children.clear();
    switch (e->kind()) {
      case AstExprKind::CompoundIdentifier: {
        const auto& parts = e->as<AstCompoundIdent>()->parts;
        if (auto column = names::QualifiedColumn::from_compound_identifier(std::span<const AstIdent>(parts))) {
          out.push_back(std::move(*column));
        }
        break;
      }
      case AstExprKind::IsNull:
        add(e->as<AstIsNull>()->operand);
        break;
      case AstExprKind::InList:
        add(e->as<AstInList>()->expr);
        break;
      case AstExprKind::InSubquery:
        add(e->as<AstInSubquery>()->expr);
        break;
      case AstExprKind::Between: {
        const auto* node = e->as<AstBetween>();
        add(node->expr);
        add(node->low);
        add(node->high);
        break;
      }
      case AstExprKind::BinaryOp: {
        const auto* node = e->as<AstBinaryOp>();
        add(node->left);
        add(node->right);
        break;
      }
      case AstExprKind::UnaryOp:
        add(e->as<AstUnaryOp>()->operand);
        break;
      case AstExprKind::Cast:
        add(e->as<AstCast>()->expr);
        break;
      case AstExprKind::Nested:
        add(e->as<AstNested>()->inner);
        break;
      case AstExprKind::FunctionCall: {
        const auto* call = e->as<AstFunctionCall>();
        if (const auto* list = call->arg_list()) {
          for (const auto& arg : list->args) {
            if (const auto* value = arg.expr()) children.push_back(value);
          }
        }
        add(call->filter);
        break;
      }
      case AstExprKind::Case: {
        const auto* node = e->as<AstCase>();
        add(node->operand);
        const size_t pairs = std::min(node->conditions.size(), node->results.size());
        for (size_t i = 0; i < pairs; ++i) {
          children.push_back(&node->conditions[i]);
          children.push_back(&node->results[i]);
        }
        add(node->else_result);
        break;
      }
      case AstExprKind::Subscript: {
        const auto* node = e->as<AstSubscript>();
        add(node->expr);
        if (node->is_slice) {
          add(node->lower);
          add(node->upper);
          add(node->stride);
        } else {
          add(node->index);
        }
        break;
      }
      case AstExprKind::StructLiteral:
        for (const auto& field : e->as<AstStructLiteral>()->fields) add(field.value);
        break;
      case AstExprKind::MapLiteral:
        for (const auto& entry : e->as<AstMapLiteral>()->entries) {
          add(entry.key);
          add(entry.value);
        }
        break;
      case AstExprKind::ArrayLiteral:
        for (const auto& element : e->as<AstArrayLiteral>()->elements) children.push_back(&element);
        break;
      default:
        break;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
  }
}

}  // namespace quorvel::sql
