#pragma once

// The rewrite strategies the system knows. The engines of the pipeline name themselves by one,
// the optimizer ranks them and the explanation writes them out by name.

#include <cstdint>
#include <string_view>

namespace quorvel::rewriter {

enum class RewriteStrategy : uint8_t {
  FullPush = 0,
  PartialPush = 1,
  RootFilter = 2,
  ProjectionPropagation = 3,
  SinkMappedRewrite = 4,
  AggregateInline = 5,
  StableOutputFallback = 6,
};

// The value's name ("FullPush", "PartialPush", ...), as messages and JSON write it.
std::string_view rewrite_strategy_name(RewriteStrategy strategy);

}  // namespace quorvel::rewriter
