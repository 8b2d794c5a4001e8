#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sql_syntax {

namespace detail {

// Heap blocks of the syntax tree. A parse, copy or teardown makes and frees hundreds of small
// blocks of a few sizes, too many for the C library's per-thread cache; so each thread keeps
// the tree blocks it freed, by size class, for the next trees it builds or copies (bounded,
// given back at thread exit, off under AddressSanitizer so it sees every block). The blocks
// the cache cannot give are cut from large chunks of the heap, which go back whole once all
// their blocks are freed (box.cc). Every block of a size class has the class's full size, so
// a block freed on another thread than the one that made it is simply reused there.
//
// The cache: one list of freed blocks per size class of kTreeBlockGranule bytes up to
// kLargestTreeBlock, linked through the blocks' first bytes. `room` is how many more bytes it
// may take: 0 until the thread's first free arms it (arranging for it to be drained at thread
// exit) and again once it was drained. It is a plain (trivially destructible) thread-local, so
// it stays usable while the thread's other thread-locals are destroyed. Taking and returning a
// block of the cache, cutting one from the thread's chunk and counting a free into the pending
// run of its chunk are inline; everything else is in box.cc.
inline constexpr std::size_t kTreeBlockGranule = 16;
inline constexpr std::size_t kLargestTreeBlock = 512;
inline constexpr std::size_t kTreeBlockClasses = kLargestTreeBlock / kTreeBlockGranule;

// The blocks the cache cannot give are cut from the thread's chunk of kTreeChunkBytes (aligned
// to its size): from `chunk_next` up to `chunk_end`, both null while the thread holds none;
// `chunk_cut` counts the blocks cut from it. Frees the cache does not take are counted per
// chunk while they come from one chunk: `run_chunk` (null when no run is pending) and
// `run_blocks`. A large tree is built and freed almost wholly through these two inline steps.
inline constexpr std::size_t kTreeChunkBytes = std::size_t{64} << 10;
// How far ahead of the cut the chunk's lines are asked for, for writing.
inline constexpr std::size_t kCutWriteAhead = 1024;

struct TreeBlockCache {
  void* heads[kTreeBlockClasses];
  std::size_t room;
  char* chunk_next;
  char* chunk_end;
  void* run_chunk;
  std::uint32_t chunk_cut;
  std::uint32_t run_blocks;
  bool armed;
};
extern constinit thread_local TreeBlockCache tree_block_cache;

void* allocate_uncached_tree_block(std::size_t size);
void free_uncached_tree_block(void* block, std::size_t size) noexcept;

// Sizes 1..kLargestTreeBlock fall in classes 0..kTreeBlockClasses-1 (size 0 wraps around to a
// class out of range and is handled like a large block).
constexpr std::size_t tree_block_class(std::size_t size) { return (size - 1) / kTreeBlockGranule; }
constexpr std::size_t tree_block_bytes(std::size_t size_class) { return (size_class + 1) * kTreeBlockGranule; }

// A block of at least `size` bytes.
inline void* allocate_tree_block(std::size_t size) {
  const std::size_t size_class = tree_block_class(size);
  if (size_class < kTreeBlockClasses) {
    TreeBlockCache& cache = tree_block_cache;
    if (void* block = cache.heads[size_class]) {
      cache.heads[size_class] = *static_cast<void**>(block);
      cache.room += tree_block_bytes(size_class);
      return block;
    }
    const std::size_t bytes = tree_block_bytes(size_class);
    if (static_cast<std::size_t>(cache.chunk_end - cache.chunk_next) >= bytes) {
      void* block = cache.chunk_next;
      // A large tree is cut from chunks that are no longer in the core's cache (freed by an
      // earlier large tree): the lines the next blocks will be written to are asked for ahead,
      // so the writes of a parse or copy do not wait for each line in turn. A hint past the
      // chunk's end is harmless: a prefetch never faults.
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(block) + kCutWriteAhead), 1);
      cache.chunk_next += bytes;
      ++cache.chunk_cut;
      return block;
    }
  }
  return allocate_uncached_tree_block(size);
}

// `block` is not null and `size` is the size it was allocated with.
inline void free_tree_block(void* block, std::size_t size) noexcept {
  const std::size_t size_class = tree_block_class(size);
  if (size_class < kTreeBlockClasses) {
    TreeBlockCache& cache = tree_block_cache;
    if (cache.room >= tree_block_bytes(size_class)) {
      *static_cast<void**>(block) = cache.heads[size_class];
      cache.heads[size_class] = block;
      cache.room -= tree_block_bytes(size_class);
      return;
    }
    if (cache.run_chunk == reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) & ~(kTreeChunkBytes - 1))) {
      ++cache.run_blocks;
      return;
    }
  }
  free_uncached_tree_block(block, size);
}

template <class T>
struct TreeNodeDelete {
  void operator()(T* node) const noexcept {
    node->~T();
    free_tree_block(node, sizeof(T));
  }
};

// An owning pointer to one tree node in a tree block.
template <class T>
using TreePtr = std::unique_ptr<T, TreeNodeDelete<T>>;

// A node made from `make()`'s result right in its block: the parser builds a node where it
// stays instead of building a temporary and moving it in.
template <class T, class F>
TreePtr<T> build_tree_node(F&& make) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "tree blocks have the default alignment");
  void* block = allocate_tree_block(sizeof(T));
  try {
    return TreePtr<T>(::new (block) T(std::forward<F>(make)()));
  } catch (...) {
    free_tree_block(block, sizeof(T));
    throw;
  }
}

// A node constructed from `args` in its block (the T prvalue below is built in place).
template <class T, class... Args>
TreePtr<T> make_tree_node(Args&&... args) {
  return build_tree_node<T>([&]() -> T { return T(std::forward<Args>(args)...); });
}

// The element storage of the tree's lists (std::vector of expressions, select items, FROM
// entries, joins, ...). Every parsed or copied tree makes several such lists and every teardown
// frees them, mostly of one to a few elements: taken from and given back to the thread's tree
// blocks like the nodes, they cost a few instructions instead of a round trip through the C
// library's heap. A list larger than the largest tree block takes a plain heap block (the
// tree-block functions hand such sizes on). Stateless: any two compare equal, so lists move
// and swap their storage as with std::allocator.
//
// It takes the place of std::allocator for the list element types (the specializations of
// std::allocator in ast.h), so every std::vector of them, wherever it is declared, draws from
// the tree blocks without a change of type. Member functions are only instantiated where a list
// is used, when the element type is complete.
template <class T>
struct TreeListAllocator {
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  [[nodiscard]] T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "tree blocks have the default alignment");
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_tree_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_tree_block(p, n * sizeof(T)); }

  friend bool operator==(const TreeListAllocator&, const TreeListAllocator&) { return true; }
};

}  // namespace detail

// A deep copy of a boxed node in a block of its own: what Box's copy calls, found by argument
// lookup, so a node family whose copies are frequent can give its own (AstExpr: ast.h). Every
// other node is copy-constructed in its block.
template <class T>
detail::TreePtr<T> clone_tree_node(const T& node) {
  return detail::make_tree_node<T>(node);
}

// Owning, deep-copying pointer: the recursive link of the value-semantic syntax tree.
// Copy is a deep copy, move is a pointer move. A Box may be empty: fields documented as
// optional use the empty Box for "absent" (test with `if (box)`); required fields are
// never empty except after being moved from.
template <class T>
class Box {
 public:
  Box() = default;  // empty; only for containers and two-phase construction
  // Taken by reference so a value is moved (or copied) once, straight into its heap slot.
  Box(T&& value) : ptr_(detail::make_tree_node<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const T& value) : ptr_(detail::make_tree_node<T>(value)) {}         // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? clone_tree_node(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? clone_tree_node(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  // The new node is made before the old one is released: `value` may live inside it.
  Box& operator=(T&& value) {
    ptr_ = detail::make_tree_node<T>(std::move(value));
    return *this;
  }
  Box& operator=(const T& value) {
    ptr_ = detail::make_tree_node<T>(value);
    return *this;
  }
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  bool empty() const { return ptr_ == nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Replaces the node with one built from `make()`'s result in its heap block (no move).
  template <class F>
  void build(F&& make) {
    ptr_ = detail::build_tree_node<T>(std::forward<F>(make));
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  detail::TreePtr<T> ptr_;
};


// An optional value kept on the heap: the interface of std::optional (has_value, *, ->,
// value, reset, emplace, assignment from a value or std::nullopt), the size of one pointer.
// Used for the rarely present parts of frequent nodes, so those nodes stay small. Copy is a
// deep copy, move is a pointer move.
template <class T>
class HeapOptional {
 public:
  using value_type = T;

  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT: implicit like std::optional
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, HeapOptional> &&
                                                  !std::is_same_v<std::decay_t<U>, std::nullopt_t>>>
  HeapOptional(U&& value) : ptr_(detail::make_tree_node<T>(std::forward<U>(value))) {}  // NOLINT
  HeapOptional(const HeapOptional& other) : ptr_(other.ptr_ ? detail::make_tree_node<T>(*other.ptr_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) ptr_ = other.ptr_ ? detail::make_tree_node<T>(*other.ptr_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    ptr_.reset();
    return *this;
  }
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, HeapOptional> &&
                                                  !std::is_same_v<std::decay_t<U>, std::nullopt_t>>>
  HeapOptional& operator=(U&& value) {
    ptr_ = detail::make_tree_node<T>(std::forward<U>(value));
    return *this;
  }
  ~HeapOptional() = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }  // nullptr when empty
  const T* get() const { return ptr_.get(); }
  T& value() {
    if (!ptr_) throw std::bad_optional_access();
    return *ptr_;
  }
  const T& value() const {
    if (!ptr_) throw std::bad_optional_access();
    return *ptr_;
  }
  void reset() { ptr_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    ptr_ = detail::make_tree_node<T>(std::forward<Args>(args)...);
    return *ptr_;
  }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.ptr_; }

 private:
  detail::TreePtr<T> ptr_;
};

// A list kept on the heap once it holds an element: the interface of std::vector that the
// tree's users need (empty, size, iteration, indexing, push_back, emplace_back, clear,
// assignment from a std::vector, and a std::vector view), the size of one pointer. Used for
// the rarely written lists of frequent nodes. An empty list and a list never filled are
// equal.
template <class T>
class HeapVector {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  HeapVector() = default;
  HeapVector(std::vector<T> items) { *this = std::move(items); }  // NOLINT: implicit by design
  HeapVector(std::initializer_list<T> items) : HeapVector(std::vector<T>(items)) {}
  HeapVector(const HeapVector& other)
      : ptr_(other.ptr_ && !other.ptr_->empty() ? detail::make_tree_node<std::vector<T>>(*other.ptr_) : nullptr) {}
  HeapVector(HeapVector&&) noexcept = default;
  HeapVector& operator=(const HeapVector& other) {
    if (this != &other) {
      ptr_ = other.ptr_ && !other.ptr_->empty() ? detail::make_tree_node<std::vector<T>>(*other.ptr_) : nullptr;
    }
    return *this;
  }
  HeapVector& operator=(HeapVector&&) noexcept = default;
  HeapVector& operator=(std::vector<T> items) {
    if (items.empty()) {
      ptr_.reset();
    } else if (ptr_) {
      *ptr_ = std::move(items);
    } else {
      ptr_ = detail::make_tree_node<std::vector<T>>(std::move(items));
    }
    return *this;
  }
  ~HeapVector() = default;

  bool empty() const { return !ptr_ || ptr_->empty(); }
  size_t size() const { return ptr_ ? ptr_->size() : 0; }
  iterator begin() { return ptr_ ? ptr_->begin() : iterator(); }
  iterator end() { return ptr_ ? ptr_->end() : iterator(); }
  const_iterator begin() const { return ptr_ ? ptr_->cbegin() : const_iterator(); }
  const_iterator end() const { return ptr_ ? ptr_->cend() : const_iterator(); }
  T& operator[](size_t i) { return (*ptr_)[i]; }
  const T& operator[](size_t i) const { return (*ptr_)[i]; }
  T& front() { return ptr_->front(); }
  const T& front() const { return ptr_->front(); }
  T& back() { return ptr_->back(); }
  const T& back() const { return ptr_->back(); }
  void push_back(const T& item) { vec().push_back(item); }
  void push_back(T&& item) { vec().push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return vec().emplace_back(std::forward<Args>(args)...);
  }
  void clear() { ptr_.reset(); }

  // The list as a std::vector (the mutable view creates the heap list when there is none, so
  // only a writer should ask for it).
  const std::vector<T>& vec() const { return ptr_ ? *ptr_ : empty_list(); }
  std::vector<T>& vec() {
    if (!ptr_) ptr_ = detail::make_tree_node<std::vector<T>>();
    return *ptr_;
  }
  operator const std::vector<T>&() const { return vec(); }  // NOLINT: implicit by design

  friend bool operator==(const HeapVector& a, const HeapVector& b) { return a.vec() == b.vec(); }

 private:
  static const std::vector<T>& empty_list() {
    static const std::vector<T> kEmpty;
    return kEmpty;
  }
  detail::TreePtr<std::vector<T>> ptr_;
};

}  // namespace sql_syntax

// Makes std::allocator<TYPE> (TYPE a tree type, named in full) the tree-block allocator above.
// Must stand before the first use of a std::vector<TYPE>, i.e. before the type's lists are
// declared; the type itself may still be incomplete there.
#define SQL_SYNTAX_TREE_LIST_ALLOCATOR(TYPE)                                              \
  template <>                                                                            \
  class std::allocator<TYPE> : public ::sql_syntax::detail::TreeListAllocator<TYPE> {   \
   public:                                                                               \
    allocator() noexcept = default;                                                      \
    allocator(const allocator&) noexcept = default;                                      \
    allocator& operator=(const allocator&) noexcept = default;                           \
    template <class U>                                                                   \
    allocator(const std::allocator<U>&) noexcept {} /* NOLINT: as std::allocator */      \
  };
