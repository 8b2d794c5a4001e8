/*
 * Maps each RewriteStrategy value to the name that messages and JSON write for it.
 */
#include "quorvel-core/rewriter/strategy.h"

namespace quorvel::rewriter {

std::string_view rewrite_strategy_name(RewriteStrategy strategy) {
  switch (strategy) {
    case RewriteStrategy::FullPush: return "FullPush";
    case RewriteStrategy::PartialPush: return "PartialPush";
    case RewriteStrategy::RootFilter: return "RootFilter";
    case RewriteStrategy::ProjectionPropagation: return "ProjectionPropagation";
    case RewriteStrategy::SinkMappedRewrite: return "SinkMappedRewrite";
    case RewriteStrategy::AggregateInline: return "AggregateInline";
    case RewriteStrategy::StableOutputFallback: return "StableOutputFallback";
  }
  // The enum's underlying type is uint8_t, so a cast can produce a value outside the listed
  // enumerators; such a value skips every case and reads as "FullPush".
  return "FullPush";
}

}  // namespace quorvel::rewriter
