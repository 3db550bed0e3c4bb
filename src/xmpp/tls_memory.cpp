// OpenSSL's allocations, with the TLS record buffers kept per thread between uses.
#include "xmpp/tls_memory.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>

namespace fleetsim::xmpp {
namespace {

// A record buffer holds one record of 2^14 plaintext bytes with its header
// and expansion (RFC 8446 section 5.2: at most 256 bytes), plus OpenSSL's
// alignment padding; OpenSSL 3.0 asks for about 16.7 KiB to read and
// 16.7-17.1 KiB to write. Anything in this range is kept.
constexpr std::size_t kSmallest = 16 * 1024;
constexpr std::size_t kLargest = 20 * 1024;
constexpr int kKept = 2;

// Trivially destructible, so still readable while the thread's other
// thread-locals are destroyed (OpenSSL frees its per-thread state after them).
thread_local bool cache_open = false;

struct Cache {
  void* chunks[kKept] = {};
  std::size_t sizes[kKept] = {};  // what each chunk can hold
  int count = 0;

  Cache() { cache_open = true; }
  ~Cache() {
    cache_open = false;
    for (int i = 0; i < count; ++i) std::free(chunks[i]);
    count = 0;
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

bool kept_size(std::size_t n) { return n >= kSmallest && n <= kLargest; }

void* allocate(std::size_t n, const char*, int) {
  if (kept_size(n)) {
    Cache& c = cache();
    for (int i = c.count - 1; i >= 0; --i) {
      if (c.sizes[i] < n) continue;
      void* chunk = c.chunks[i];
      --c.count;
      c.chunks[i] = c.chunks[c.count];
      c.sizes[i] = c.sizes[c.count];
      return chunk;
    }
  }
  return std::malloc(n);
}

void* reallocate(void* p, std::size_t n, const char*, int) { return std::realloc(p, n); }

void release(void* p, const char*, int) {
  if (p == nullptr) return;
  if (cache_open) {
    const std::size_t size = malloc_usable_size(p);
    Cache& c = cache();
    if (kept_size(size) && c.count < kKept) {
      c.chunks[c.count] = p;
      c.sizes[c.count] = size;
      ++c.count;
      return;
    }
  }
  std::free(p);
}

}  // namespace

bool keep_tls_record_buffers_per_thread() {
  return CRYPTO_set_mem_functions(&allocate, &reallocate, &release) == 1;
}

}  // namespace fleetsim::xmpp
