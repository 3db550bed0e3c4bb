// Small blocks from per-thread slabs, without a header per block: for OpenSSL's many small objects.
#include "support/small_blocks.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fleetsim::support::small_blocks {
namespace {

constexpr std::size_t kClasses = kMaxBlock / 8;
constexpr std::size_t kSlabBytes = 64 * 1024;
constexpr std::size_t kPage = 4096;
// Address space taken once, without memory behind it; slabs are cut from it
// a chunk at a time. Blocks past it come from malloc.
constexpr std::size_t kReserveBytes = std::size_t{16} << 30;
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
// Empty slabs a thread keeps with their pages; more go back to the kernel
// at once, these on trim().
constexpr std::size_t kWarmEmptySlabs = 8;

struct Heap;

enum class SlabState : std::uint8_t { current, with_room, full, empty };

// At the start of each slab; its blocks follow from kHeaderBytes on.
struct Slab {
  Heap* owner;
  std::uint32_t size;  // of each block
  std::uint32_t used;  // blocks out: taken and not yet back with the owner
  void* free;          // blocks back with the owner, linked through their first word
  char* bump;          // the blocks never taken start here
  Slab* prev;          // in the owner's with_room or empty list
  Slab* next;
  SlabState state;
  bool cold;  // empty, its pages given back
};
constexpr std::size_t kHeaderBytes = 64;
static_assert(sizeof(Slab) <= kHeaderBytes);

struct List {
  Slab* head = nullptr;
  void push(Slab* s) {
    s->prev = nullptr;
    s->next = head;
    if (head) head->prev = s;
    head = s;
  }
  void unlink(Slab* s) {
    if (s->prev) s->prev->next = s->next;
    if (s->next) s->next->prev = s->prev;
    if (head == s) head = s->next;
    s->prev = s->next = nullptr;
  }
  Slab* pop() {
    Slab* s = head;
    if (s) unlink(s);
    return s;
  }
};

// One thread's slabs. Only the owning thread touches them, bar `remote`
// (any thread) and `empty` (under `empty_lock`, also taken by trim()).
struct Heap {
  Slab* current[kClasses] = {};
  List with_room[kClasses];
  std::mutex empty_lock;
  List empty;
  std::size_t warm_empty = 0;
  std::atomic<void*> remote{nullptr};  // blocks freed on other threads
  Heap* next_heap = nullptr;           // every heap, for trim()
  Heap* next_orphan = nullptr;
};

struct Region {
  std::mutex lock;
  char* base = nullptr;
  char* committed = nullptr;  // slabs may be cut up to here
  char* next = nullptr;       // the next slab
  char* limit = nullptr;
  bool tried = false;
  Heap* heaps = nullptr;
  Heap* orphans = nullptr;
};

Region& region() {
  static Region* r = new Region;  // never destroyed: blocks may be freed during exit
  return *r;
}

// Read without a lock on every release: set once, before the first slab.
std::atomic<char*> region_base{nullptr};
std::atomic<char*> region_limit{nullptr};

thread_local Heap* this_thread_heap = nullptr;
thread_local bool thread_ended = false;

// Hands the thread's heap on when the thread ends.
struct HeapRelease {
  Heap* heap = nullptr;
  ~HeapRelease() {
    thread_ended = true;
    this_thread_heap = nullptr;
    if (!heap) return;
    Region& r = region();
    std::lock_guard lock(r.lock);
    heap->next_orphan = r.orphans;
    r.orphans = heap;
  }
};
thread_local HeapRelease heap_release;

bool reserve(Region& r) {
  r.tried = true;
  void* p = mmap(nullptr, kReserveBytes + kSlabBytes, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  const auto misalignment = reinterpret_cast<std::uintptr_t>(p) % kSlabBytes;
  char* base = static_cast<char*>(p) + (misalignment ? kSlabBytes - misalignment : 0);
  r.base = r.committed = r.next = base;
  r.limit = base + kReserveBytes;
  region_limit.store(r.limit, std::memory_order_relaxed);
  region_base.store(base, std::memory_order_release);
  return true;
}

Heap* heap_of_this_thread() {
  if (this_thread_heap) return this_thread_heap;
  if (thread_ended) return nullptr;
  Region& r = region();
  Heap* heap = nullptr;
  {
    std::lock_guard lock(r.lock);
    if (!r.tried) reserve(r);
    if (!r.base) return nullptr;
    if (r.orphans) {
      heap = r.orphans;
      r.orphans = heap->next_orphan;
      heap->next_orphan = nullptr;
    } else {
      heap = new Heap;
      heap->next_heap = r.heaps;
      r.heaps = heap;
    }
  }
  heap_release.heap = heap;
  this_thread_heap = heap;
  return heap;
}

// Slabs are aligned to their size: a block's slab starts at the multiple below it.
Slab* slab_of(const void* block) {
  auto* p = static_cast<char*>(const_cast<void*>(block));
  return reinterpret_cast<Slab*>(p - reinterpret_cast<std::uintptr_t>(p) % kSlabBytes);
}

char* slab_end(Slab* s) { return reinterpret_cast<char*>(s) + kSlabBytes; }

void start_slab(Slab* s, Heap* owner, std::size_t cls) {
  s->owner = owner;
  s->size = static_cast<std::uint32_t>((cls + 1) * 8);
  s->used = 0;
  s->free = nullptr;
  s->bump = reinterpret_cast<char*>(s) + kHeaderBytes;
  s->prev = s->next = nullptr;
  s->state = SlabState::current;
  s->cold = false;
}

Slab* new_slab() {
  Region& r = region();
  std::lock_guard lock(r.lock);
  if (r.next + kSlabBytes > r.committed) {
    if (r.committed + kChunkBytes > r.limit) return nullptr;
    if (mprotect(r.committed, kChunkBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
    r.committed += kChunkBytes;
  }
  auto* s = reinterpret_cast<Slab*>(r.next);
  r.next += kSlabBytes;
  return s;
}

void give_back_pages(Slab* s) {
  // The header's page stays: the slab is still listed.
  madvise(reinterpret_cast<char*>(s) + kPage, kSlabBytes - kPage, MADV_DONTNEED);
  s->cold = true;
}

// A block back with its owner (on the owner's thread).
void take_back(Heap* h, Slab* s, void* block) {
  *static_cast<void**>(block) = s->free;
  s->free = block;
  --s->used;
  const std::size_t cls = s->size / 8 - 1;
  if (s->state == SlabState::full) {
    s->state = SlabState::with_room;
    h->with_room[cls].push(s);
  }
  if (s->used == 0 && s->state == SlabState::with_room) {
    h->with_room[cls].unlink(s);
    s->state = SlabState::empty;
    std::lock_guard lock(h->empty_lock);
    if (h->warm_empty >= kWarmEmptySlabs) {
      give_back_pages(s);
    } else {
      ++h->warm_empty;
    }
    h->empty.push(s);
  }
}

void take_back_remote(Heap* h) {
  void* block = h->remote.exchange(nullptr, std::memory_order_acquire);
  while (block) {
    void* next = *static_cast<void**>(block);
    take_back(h, slab_of(block), block);
    block = next;
  }
}

void* take_from(Slab* s) {
  if (void* block = s->free) {
    s->free = *static_cast<void**>(block);
    ++s->used;
    return block;
  }
  if (s->bump + s->size <= slab_end(s)) {
    void* block = s->bump;
    s->bump += s->size;
    ++s->used;
    return block;
  }
  return nullptr;
}

void* refill(Heap* h, std::size_t cls) {
  take_back_remote(h);
  if (Slab* s = h->current[cls]) {
    if (void* block = take_from(s)) return block;
    s->state = SlabState::full;
    h->current[cls] = nullptr;
  }
  Slab* s = h->with_room[cls].pop();
  if (!s) {
    std::lock_guard lock(h->empty_lock);
    s = h->empty.pop();
    if (s && !s->cold) --h->warm_empty;
  }
  if (s && s->state == SlabState::empty) {
    start_slab(s, h, cls);
  } else if (!s) {
    s = new_slab();
    if (!s) return nullptr;
    start_slab(s, h, cls);
  }
  s->state = SlabState::current;
  h->current[cls] = s;
  return take_from(s);
}

}  // namespace

bool owns(const void* block) {
  const char* base = region_base.load(std::memory_order_acquire);
  const char* p = static_cast<const char*>(block);
  return base != nullptr && p >= base && p < region_limit.load(std::memory_order_relaxed);
}

std::size_t block_size(const void* block) { return slab_of(block)->size; }

void* allocate(std::size_t size) {
  if (size == 0) return nullptr;
  if (size > kMaxBlock) return std::malloc(size);
  Heap* h = heap_of_this_thread();
  if (!h) return std::malloc(size);
  const std::size_t cls = (size + 7) / 8 - 1;
  if (Slab* s = h->current[cls]) {
    if (void* block = take_from(s)) return block;
  }
  if (void* block = refill(h, cls)) return block;
  return std::malloc(size);  // the reserved space is used up
}

void release(void* block) {
  if (!block) return;
  if (!owns(block)) {
    std::free(block);
    return;
  }
  Slab* s = slab_of(block);
  Heap* owner = s->owner;
  if (owner == this_thread_heap) {
    take_back(owner, s, block);
    return;
  }
  void* head = owner->remote.load(std::memory_order_relaxed);
  do {
    *static_cast<void**>(block) = head;
  } while (!owner->remote.compare_exchange_weak(head, block, std::memory_order_release,
                                                std::memory_order_relaxed));
}

void* reallocate(void* block, std::size_t size) {
  if (!block) return allocate(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  if (!owns(block)) return std::realloc(block, size);
  const std::size_t old = block_size(block);
  if (size <= old) return block;
  void* grown = allocate(size);
  if (!grown) return nullptr;
  std::memcpy(grown, block, old);
  release(block);
  return grown;
}

void trim() {
  Region& r = region();
  std::lock_guard lock(r.lock);
  for (Heap* h = r.heaps; h; h = h->next_heap) {
    std::lock_guard empty_lock(h->empty_lock);
    for (Slab* s = h->empty.head; s; s = s->next) {
      if (!s->cold) give_back_pages(s);
    }
    h->warm_empty = 0;
  }
}

}  // namespace fleetsim::support::small_blocks
