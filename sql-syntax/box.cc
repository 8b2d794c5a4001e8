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
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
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

// The chunk this thread cuts blocks from. Plain (trivially destructible) so it stays usable
// while the thread's other thread-locals are destroyed; `exiting` is set once the thread has
// let go of its chunk at exit, and from then on each block takes a chunk of its own.
struct ChunkCursor {
  char* next;
  char* end;
  ChunkHeader* chunk;
  std::uint32_t cut;
  bool armed;
  bool exiting;
};
constinit thread_local ChunkCursor chunk_cursor{};

void let_go_of_chunk(ChunkCursor& cursor) noexcept {
  if (cursor.chunk == nullptr) return;
  ChunkHeader* chunk = cursor.chunk;
  const std::uint32_t uncut = kChunkCountStart - cursor.cut;
  cursor = ChunkCursor{nullptr, nullptr, nullptr, 0, cursor.armed, cursor.exiting};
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
  cursor.next = static_cast<char*>(memory) + kChunkHeaderBytes;
  cursor.end = static_cast<char*>(memory) + kChunkBytes;
  cursor.cut = 0;
  if (!cursor.armed) {
    cursor.armed = true;
    thread_local ChunkCursorRelease release;
    (void)release;
  }
}

// A block of a new chunk: the thread's chunk has no room left, or the thread has let go of its
// chunk at exit (then the chunk goes again at once). Out of line, so the common cut in
// cut_block stays a few instructions without saving registers.
[[gnu::noinline]] void* cut_block_from_new_chunk(std::size_t bytes) {
  ChunkCursor& cursor = chunk_cursor;
  take_chunk(cursor);
  void* block = cursor.next;
  cursor.next += bytes;
  ++cursor.cut;
  if (cursor.exiting) let_go_of_chunk(cursor);
  return block;
}

// A thread without a chunk (none taken yet, or let go of at exit) has `next` and `end` null,
// so the room test below sends it to cut_block_from_new_chunk.
void* cut_block(std::size_t bytes) {
  ChunkCursor& cursor = chunk_cursor;
  if (static_cast<std::size_t>(cursor.end - cursor.next) < bytes) [[unlikely]] {
    return cut_block_from_new_chunk(bytes);
  }
  void* block = cursor.next;
  cursor.next += bytes;
  ++cursor.cut;
  return block;
}

void free_chunk_block(void* block) noexcept { release_chunk_blocks(chunk_of(block), 1); }

// A tree is mostly freed in runs of blocks of one chunk, so the frees the cache does not take
// are counted here and subtracted from their chunk together when a block of another chunk
// comes (or the thread exits), one atomic step per run instead of one per block. Only in use
// once the thread's cache is armed, as the cache's drain at thread exit settles the last run.
struct PendingFrees {
  ChunkHeader* chunk;
  std::uint32_t blocks;
  bool off;
};
constinit thread_local PendingFrees pending_frees{};

void settle_pending_frees(PendingFrees& pending) noexcept {
  if (pending.chunk == nullptr) return;
  ChunkHeader* chunk = pending.chunk;
  const std::uint32_t blocks = pending.blocks;
  pending.chunk = nullptr;
  pending.blocks = 0;
  release_chunk_blocks(chunk, blocks);
}

// A block of another chunk than the pending run's.
void free_chunk_block_starting_run(void* block) noexcept {
  PendingFrees& pending = pending_frees;
  ChunkHeader* chunk = chunk_of(block);
  if (pending.off) {
    release_chunk_blocks(chunk, 1);
    return;
  }
  settle_pending_frees(pending);
  pending.chunk = chunk;
  pending.blocks = 1;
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
    PendingFrees& pending = pending_frees;
    pending.off = true;
    settle_pending_frees(pending);
  }
};

// A free the cache did not take and that is not of the pending run: the first one of the
// thread arms the cache; otherwise the cache is full or drained.
[[gnu::noinline]] void free_block_outside_run(void* block, std::size_t size) noexcept {
  TreeBlockCache& cache = tree_block_cache;
  if (!cache.armed) {
    cache.armed = true;
    cache.room = kMaxCachedBytes;
    thread_local TreeBlockCacheDrain drain;
    (void)drain;
    free_tree_block(block, size);
    return;
  }
  free_chunk_block_starting_run(block);
}

}  // namespace

constinit thread_local TreeBlockCache tree_block_cache{};

void* allocate_uncached_tree_block(std::size_t size) {
  const std::size_t size_class = tree_block_class(size);
  if (size_class >= kTreeBlockClasses) return ::operator new(size);
  if (!kCacheBlocks) return ::operator new(tree_block_bytes(size_class));
  return cut_block(tree_block_bytes(size_class));
}

// A free the cache did not take, or a block of no cached size. A block of the chunk whose
// frees are being counted (the common case while a large tree goes) only adds to the count:
// that chunk is only set once the cache is armed, and free_block_outside_run does the rest.
void free_uncached_tree_block(void* block, std::size_t size) noexcept {
  const std::size_t size_class = tree_block_class(size);
  if (size_class >= kTreeBlockClasses || !kCacheBlocks) {
    ::operator delete(block);
    return;
  }
  PendingFrees& pending = pending_frees;
  if (pending.chunk == chunk_of(block)) [[likely]] {
    ++pending.blocks;
    return;
  }
  free_block_outside_run(block, size);
}

}  // namespace sql_syntax::detail
