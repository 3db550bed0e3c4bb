// Small blocks from per-thread slabs, without a header per block: for OpenSSL's many small objects.
#pragma once

#include <cstddef>

namespace fleetsim::support::small_blocks {

// An idle TLS session holds about 140 objects of at most 256 bytes (locks,
// ASN.1 pieces, stacks, key data). malloc adds an 8-byte header to each and
// rounds it up to 16 bytes, 32 at least: about 1.8 KiB a session on top of
// what they hold. Here a block of up to kMaxBlock bytes comes from a slab of
// blocks of one size, a multiple of 8, and carries no header; larger ones
// go to malloc. Blocks are aligned to 8 bytes, to 16 when their size is a
// multiple of 16 (what malloc gives objects of that size).
//
// Every thread takes blocks from slabs of its own, without a lock; a block
// freed on another thread goes back to its owner through a lock-free list
// the owner takes over on its next refill. A slab whose blocks have all come
// back gives its pages to the kernel, at once beyond the few a thread keeps
// for reuse, those on trim(). A thread's slabs pass to the next thread that
// starts allocating once it has ended.
inline constexpr std::size_t kMaxBlock = 256;

void* allocate(std::size_t size);  // nullptr for 0, like OpenSSL's own
void* reallocate(void* block, std::size_t size);
void release(void* block);
// Whether `block` is one of the slabs' (not malloc's).
bool owns(const void* block);
// The usable size of one of the slabs' blocks.
std::size_t block_size(const void* block);
// Any thread: the pages of every empty slab go back to the kernel (what a
// thread keeps for reuse, a few slabs of its own, until then).
void trim();

}  // namespace fleetsim::support::small_blocks
