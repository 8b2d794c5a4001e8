#include "sql-syntax/box.h"

#include <cstdint>

namespace sql_syntax::detail {

namespace {

// Blocks are cached in size classes of 16 bytes up to kLargestCachedBlock; a block of a class
// is always allocated with the class's full size, so any two blocks of a class are alike.
constexpr std::size_t kBlockGranule = 16;
constexpr std::size_t kLargestCachedBlock = 512;
constexpr std::size_t kSizeClasses = kLargestCachedBlock / kBlockGranule;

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

// Freed blocks of this thread, one list per size class linked through the blocks' first bytes.
// `room` is how many more bytes may be cached: it stays 0 until the first free arms the cache
// (arranging for it to be drained at thread exit) and again once the drain ran. The cache is a
// plain (trivially destructible) thread-local, so it stays usable while the thread's other
// thread-locals are destroyed; blocks freed after the drain go back to the heap.
struct BlockCache {
  void* heads[kSizeClasses];
  std::size_t room;
  bool armed;
};
constinit thread_local BlockCache tree_blocks{};

struct BlockCacheDrain {
  BlockCacheDrain() = default;
  BlockCacheDrain(const BlockCacheDrain&) = delete;
  BlockCacheDrain& operator=(const BlockCacheDrain&) = delete;
  ~BlockCacheDrain() {
    BlockCache& cache = tree_blocks;
    cache.room = 0;
    for (std::size_t c = 0; c < kSizeClasses; ++c) {
      while (cache.heads[c] != nullptr) {
        void* next = *static_cast<void**>(cache.heads[c]);
        ::operator delete(cache.heads[c], (c + 1) * kBlockGranule);
        cache.heads[c] = next;
      }
    }
  }
};

constexpr std::size_t block_bytes(std::size_t size_class) { return (size_class + 1) * kBlockGranule; }

// A free the cache did not take: the first one of the thread arms the cache; otherwise the
// cache is full or drained, or the block is not of a cached size.
[[gnu::noinline]] void free_uncached(void* block, std::size_t size) noexcept {
  const std::size_t size_class = (size - 1) / kBlockGranule;
  if (size == 0 || size_class >= kSizeClasses) {
    ::operator delete(block, size);
    return;
  }
  BlockCache& cache = tree_blocks;
  if (kCacheBlocks && !cache.armed) {
    cache.armed = true;
    cache.room = kMaxCachedBytes;
    thread_local BlockCacheDrain drain;
    (void)drain;
    free_tree_block(block, size);
    return;
  }
  ::operator delete(block, block_bytes(size_class));
}

}  // namespace

// Sizes 1..kLargestCachedBlock map to classes 0..kSizeClasses-1; size 0 wraps around to a
// class out of range and is handled like a large block.
void* allocate_tree_block(std::size_t size) {
  const std::size_t size_class = (size - 1) / kBlockGranule;
  if (size_class >= kSizeClasses) return ::operator new(size);
  BlockCache& cache = tree_blocks;
  if (void* block = cache.heads[size_class]) {
    cache.heads[size_class] = *static_cast<void**>(block);
    cache.room += block_bytes(size_class);
    return block;
  }
  return ::operator new(block_bytes(size_class));
}

void free_tree_block(void* block, std::size_t size) noexcept {
  const std::size_t size_class = (size - 1) / kBlockGranule;
  BlockCache& cache = tree_blocks;
  if (size_class < kSizeClasses && cache.room >= block_bytes(size_class)) {
    *static_cast<void**>(block) = cache.heads[size_class];
    cache.heads[size_class] = block;
    cache.room -= block_bytes(size_class);
    return;
  }
  free_uncached(block, size);
}

}  // namespace sql_syntax::detail
