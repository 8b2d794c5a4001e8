#include "sql-syntax/box.h"

// Blocks go back with the unsized ::operator delete: clang declares the sized form only with
// -fsized-deallocation, which the fuzz build does not turn on.

namespace sql_syntax::detail {

namespace {

// Enough for the trees of several large statements; a thread freeing more returns the rest to
// the heap.
constexpr std::size_t kMaxCachedBytes = std::size_t{1} << 20;

// Under AddressSanitizer every block goes back to the heap at once, so a use after free of a
// node is still reported instead of reading a recycled block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

struct TreeBlockCacheDrain {
  TreeBlockCacheDrain() = default;
  TreeBlockCacheDrain(const TreeBlockCacheDrain&) = delete;
  TreeBlockCacheDrain& operator=(const TreeBlockCacheDrain&) = delete;
  ~TreeBlockCacheDrain() {
    TreeBlockCache& cache = tree_block_cache;
    cache.room = 0;
    for (std::size_t c = 0; c < kTreeBlockClasses; ++c) {
      while (cache.heads[c] != nullptr) {
        void* next = *static_cast<void**>(cache.heads[c]);
        ::operator delete(cache.heads[c]);
        cache.heads[c] = next;
      }
    }
  }
};

}  // namespace

constinit thread_local TreeBlockCache tree_block_cache{};

void* allocate_uncached_tree_block(std::size_t size) {
  const std::size_t size_class = tree_block_class(size);
  return ::operator new(size_class < kTreeBlockClasses ? tree_block_bytes(size_class) : size);
}

// A free the cache did not take: the first one of the thread arms the cache; otherwise the
// cache is full or drained, or the block is not of a cached size.
void free_uncached_tree_block(void* block, std::size_t size) noexcept {
  const std::size_t size_class = tree_block_class(size);
  if (size_class >= kTreeBlockClasses) {
    ::operator delete(block);
    return;
  }
  TreeBlockCache& cache = tree_block_cache;
  if (kCacheBlocks && !cache.armed) {
    cache.armed = true;
    cache.room = kMaxCachedBytes;
    thread_local TreeBlockCacheDrain drain;
    (void)drain;
    free_tree_block(block, size);
    return;
  }
  ::operator delete(block);
}

}  // namespace sql_syntax::detail
