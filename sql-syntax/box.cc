#include "sql-syntax/box.h"

#include <atomic>
#include <cstdint>

// Blocks of no size class go back with the unsized ::operator delete: clang declares the sized
// form only with -fsized-deallocation, which the fuzz build does not turn on.

namespace sql_syntax::detail {

namespace {

// Enough for the trees of several large statements; a thread freeing more lets the rest go.
constexpr std::size_t kMaxCachedBytes = std::size_t{1} << 20;

// Under AddressSanitizer every block comes from and goes back to the heap at once, so a use
// after free of a node is still reported instead of reading a recycled block.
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

// Blocks of the size classes are cut in order from chunks of the heap, so a large tree is a few
// hundred heap blocks instead of a few hundred thousand, lies in memory in the order it was
// built, and goes back to the heap as whole chunks. (Hundreds of thousands of small frees
// cost the C library's heap far more than the tree takes to build: it sorts them into its
// bins and merges them again on the next large request.)
//
// A chunk counts its live blocks from kChunkCountStart down: cutting a block costs no count;
// the thread cutting from the chunk subtracts the blocks it never cut when it moves on to
// the next chunk, and each block freed (on any thread) subtracts one. Whoever brings the count
// to zero frees the chunk. The header sits at the chunk's aligned start, found from any block
// by masking its address. A block in a thread's cache still counts as live.
constexpr std::size_t kChunkBytes = kTreeChunkBytes;
constexpr std::size_t kChunkHeaderBytes = kTreeBlockGranule;
constexpr std::uint32_t kChunkCountStart = kChunkBytes / kTreeBlockGranule;

struct ChunkHeader {
  std::atomic<std::uint32_t> live;
};
static_assert(sizeof(ChunkHeader) <= kChunkHeaderBytes);

ChunkHeader* chunk_of(void* block) {
  return reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
}

void release_chunk_blocks(ChunkHeader* chunk, std::uint32_t blocks) noexcept {
  if (chunk->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    chunk->~ChunkHeader();
    ::operator delete(static_cast<void*>(chunk), std::align_val_t{kChunkBytes});
  }
}

// The chunk this thread cuts blocks from; the cut itself works on the cache's `chunk_next`,
// `chunk_end` and `chunk_cut` (box.h), which are null and 0 while the thread holds no chunk.
// Plain (trivially destructible) so it stays usable while the thread's other thread-locals
// are destroyed; `exiting` is set once the thread has let go of its chunk at exit, and from
// then on each block takes a chunk of its own.
struct ChunkCursor {
  ChunkHeader* chunk;
  bool armed;
  bool exiting;
};
constinit thread_local ChunkCursor chunk_cursor{};

void let_go_of_chunk(ChunkCursor& cursor) noexcept {
  if (cursor.chunk == nullptr) return;
  ChunkHeader* chunk = cursor.chunk;
  TreeBlockCache& cache = tree_block_cache;
  const std::uint32_t uncut = kChunkCountStart - cache.chunk_cut;
  cursor.chunk = nullptr;
  cache.chunk_next = nullptr;
  cache.chunk_end = nullptr;
  cache.chunk_cut = 0;
  release_chunk_blocks(chunk, uncut);
}

struct ChunkCursorRelease {
  ChunkCursorRelease() = default;
  ChunkCursorRelease(const ChunkCursorRelease&) = delete;
  ChunkCursorRelease& operator=(const ChunkCursorRelease&) = delete;
  ~ChunkCursorRelease() {
    ChunkCursor& cursor = chunk_cursor;
    cursor.exiting = true;
    let_go_of_chunk(cursor);
  }
};

void take_chunk(ChunkCursor& cursor) {
  let_go_of_chunk(cursor);
  void* memory = ::operator new(kChunkBytes, std::align_val_t{kChunkBytes});
  auto* chunk = ::new (memory) ChunkHeader{kChunkCountStart};
  cursor.chunk = chunk;
  TreeBlockCache& cache = tree_block_cache;
  cache.chunk_next = static_cast<char*>(memory) + kChunkHeaderBytes;
  cache.chunk_end = static_cast<char*>(memory) + kChunkBytes;
  cache.chunk_cut = 0;
  if (!cursor.armed) {
    cursor.armed = true;
    thread_local ChunkCursorRelease release;
    (void)release;
  }
}

// A block of `bytes` (a class's full size). The inline cut of allocate_tree_block comes here
// only when the thread's chunk has no room left or the thread holds none; then a new chunk is
// taken (and let go of again at once once the thread is exiting).
void* cut_block(std::size_t bytes) {
  TreeBlockCache& cache = tree_block_cache;
  ChunkCursor& cursor = chunk_cursor;
  if (static_cast<std::size_t>(cache.chunk_end - cache.chunk_next) < bytes) take_chunk(cursor);
  void* block = cache.chunk_next;
  cache.chunk_next += bytes;
  ++cache.chunk_cut;
  if (cursor.exiting) let_go_of_chunk(cursor);
  return block;
}

void free_chunk_block(void* block) noexcept { release_chunk_blocks(chunk_of(block), 1); }

// A tree is mostly freed in runs of blocks of one chunk, so the frees the cache does not take
// are counted (the cache's `run_chunk` and `run_blocks`, box.h: the count is one inline add)
// and subtracted from their chunk together when a block of another chunk comes (or the thread
// exits), one atomic step per run instead of one per block. Only in use once the thread's
// cache is armed, as the cache's drain at thread exit settles the last run; `runs_off` is set
// then, and later frees go to their chunk one by one.
constinit thread_local bool runs_off = false;

void settle_pending_frees(TreeBlockCache& cache) noexcept {
  if (cache.run_chunk == nullptr) return;
  auto* chunk = static_cast<ChunkHeader*>(cache.run_chunk);
  const std::uint32_t blocks = cache.run_blocks;
  cache.run_chunk = nullptr;
  cache.run_blocks = 0;
  release_chunk_blocks(chunk, blocks);
}

// A block of another chunk than the pending run's.
void free_chunk_block_starting_run(TreeBlockCache& cache, void* block) noexcept {
  ChunkHeader* chunk = chunk_of(block);
  if (chunk == cache.run_chunk) {
    ++cache.run_blocks;
    return;
  }
  if (runs_off) {
    release_chunk_blocks(chunk, 1);
    return;
  }
  settle_pending_frees(cache);
  cache.run_chunk = chunk;
  cache.run_blocks = 1;
}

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
        free_chunk_block(cache.heads[c]);
        cache.heads[c] = next;
      }
    }
    runs_off = true;
    settle_pending_frees(cache);
  }
};

}  // namespace

constinit thread_local TreeBlockCache tree_block_cache{};

void* allocate_uncached_tree_block(std::size_t size) {
  const std::size_t size_class = tree_block_class(size);
  if (size_class >= kTreeBlockClasses) return ::operator new(size);
  if (!kCacheBlocks) return ::operator new(tree_block_bytes(size_class));
  return cut_block(tree_block_bytes(size_class));
}

// A free that neither the cache nor the pending run took: the first one of the thread arms the
// cache; otherwise the cache is full or drained and the block starts a run (or the block is
// not of a cached size).
void free_uncached_tree_block(void* block, std::size_t size) noexcept {
  const std::size_t size_class = tree_block_class(size);
  if (size_class >= kTreeBlockClasses || !kCacheBlocks) {
    ::operator delete(block);
    return;
  }
  TreeBlockCache& cache = tree_block_cache;
  if (!cache.armed) {
    cache.armed = true;
    cache.room = kMaxCachedBytes;
    thread_local TreeBlockCacheDrain drain;
    (void)drain;
    free_tree_block(block, size);
    return;
  }
  free_chunk_block_starting_run(cache, block);
}

}  // namespace sql_syntax::detail
