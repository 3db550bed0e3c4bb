// The small-block allocator: sizes and alignment, growth, frees from other threads, ended threads,
// trim.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/small_blocks.hpp"

namespace fleetsim::support::small_blocks {
namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A block filled with a pattern of its own, to see that no other block
// overlaps it and no free list wrote into it while it was out.
void fill(void* block, std::size_t size, std::uint8_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
}
bool intact(const void* block, std::size_t size, std::uint8_t seed) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(seed + i)) return false;
  }
  return true;
}

TEST(SmallBlocks, EverySmallSizeGetsAnAlignedBlockOfItsOwn) {
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t size = 1; size <= kMaxBlock; ++size) {
      void* block = allocate(size);
      ASSERT_NE(block, nullptr);
      ASSERT_TRUE(owns(block)) << size;
      const std::size_t usable = block_size(block);
      EXPECT_GE(usable, size);
      EXPECT_LT(usable, size + 8);
      EXPECT_EQ(address(block) % 8, 0u);
      if (usable % 16 == 0) {
        EXPECT_EQ(address(block) % 16, 0u) << usable;
      }
      fill(block, size, static_cast<std::uint8_t>(blocks.size()));
      blocks.emplace_back(block, size);
    }
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(intact(blocks[i].first, blocks[i].second, static_cast<std::uint8_t>(i))) << i;
  }
  for (auto& [block, size] : blocks) release(block);
}

TEST(SmallBlocks, NothingForZeroAndMallocForLargeBlocks) {
  EXPECT_EQ(allocate(0), nullptr);
  release(nullptr);
  void* large = allocate(kMaxBlock + 1);
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(owns(large));
  fill(large, kMaxBlock + 1, 7);
  release(large);  // back to malloc
}

TEST(SmallBlocks, ReallocateKeepsTheBytesAcrossSizesAndAllocators) {
  void* block = reallocate(nullptr, 10);
  ASSERT_TRUE(owns(block));
  fill(block, 10, 1);
  EXPECT_EQ(reallocate(block, 16), block);  // still fits its block
  void* grown = reallocate(block, 100);
  ASSERT_TRUE(owns(grown));
  EXPECT_TRUE(intact(grown, 10, 1));
  fill(grown, 100, 2);
  void* large = reallocate(grown, 5000);
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(owns(large));
  EXPECT_TRUE(intact(large, 100, 2));
  void* small_again = reallocate(large, 20);  // stays with malloc
  EXPECT_FALSE(owns(small_again));
  EXPECT_TRUE(intact(small_again, 20, 2));
  EXPECT_EQ(reallocate(small_again, 0), nullptr);  // freed
}

// Blocks freed on another thread come back to the thread that took them:
// taking as many again reuses them rather than cutting new slabs.
TEST(SmallBlocks, BlocksFreedOnAnotherThreadAreReusedByTheirOwner) {
  constexpr int kBlocks = 20000;
  std::vector<void*> first;
  std::vector<void*> second;
  std::thread owner([&] {
    for (int i = 0; i < kBlocks; ++i) first.push_back(allocate(40));
    std::thread other([&] {
      for (void* b : first) release(b);
    });
    other.join();
    for (int i = 0; i < kBlocks; ++i) second.push_back(allocate(40));
  });
  owner.join();
  std::set<void*> before(first.begin(), first.end());
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kBlocks));
  int reused = 0;
  for (void* b : second) reused += before.count(b) ? 1 : 0;
  // All but what the owner's current slab still had untouched.
  EXPECT_GT(reused, kBlocks * 9 / 10);
  for (void* b : second) release(b);
}

// A thread's slabs pass to the next thread that allocates once it has ended,
// with what was freed meanwhile.
TEST(SmallBlocks, AnEndedThreadsSlabsServeTheNextThread) {
  constexpr int kBlocks = 20000;
  std::vector<void*> first;
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i) first.push_back(allocate(24));
  }).join();
  for (void* b : first) release(b);  // on this thread: the owner has ended
  std::vector<void*> second;
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i) second.push_back(allocate(24));
  }).join();
  std::set<void*> before(first.begin(), first.end());
  int reused = 0;
  for (void* b : second) reused += before.count(b) ? 1 : 0;
  EXPECT_GT(reused, kBlocks * 9 / 10);
  for (void* b : second) release(b);
}

// Threads take blocks of random sizes and hand half of them to a neighbour
// to free, as TLS sessions made on one loop and ended on another do.
TEST(SmallBlocks, ThreadsTakingAndFreeingEachOthersBlocksKeepThemApart) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  constexpr int kPerRound = 2000;
  struct Mailbox {
    std::mutex lock;
    std::vector<std::pair<void*, std::size_t>> blocks;
  };
  std::vector<Mailbox> boxes(kThreads);
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::uniform_int_distribution<std::size_t> sizes(1, kMaxBlock);
      std::vector<std::pair<void*, std::size_t>> mine;
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
          const std::size_t size = sizes(random);
          void* b = allocate(size);
          fill(b, size, static_cast<std::uint8_t>(size));
          mine.emplace_back(b, size);
        }
        // Half to the neighbour, the other half freed here.
        Mailbox& next = boxes[static_cast<std::size_t>((t + 1) % kThreads)];
        {
          std::lock_guard lock(next.lock);
          for (std::size_t i = 0; i < mine.size(); i += 2) next.blocks.push_back(mine[i]);
        }
        for (std::size_t i = 1; i < mine.size(); i += 2) {
          if (!intact(mine[i].first, mine[i].second, static_cast<std::uint8_t>(mine[i].second)))
            ++corrupt;
          release(mine[i].first);
        }
        mine.clear();
        std::vector<std::pair<void*, std::size_t>> given;
        {
          std::lock_guard lock(boxes[static_cast<std::size_t>(t)].lock);
          given.swap(boxes[static_cast<std::size_t>(t)].blocks);
        }
        for (auto& [b, size] : given) {
          if (!intact(b, size, static_cast<std::uint8_t>(size))) ++corrupt;
          release(b);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& box : boxes) {
    for (auto& [b, size] : box.blocks) {
      if (!intact(b, size, static_cast<std::uint8_t>(size))) ++corrupt;
      release(b);
    }
  }
  EXPECT_EQ(corrupt.load(), 0);
}

// Once every block of a slab is back, trim() gives its pages to the kernel.
TEST(SmallBlocks, TrimGivesTheEmptySlabsPagesBack) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto resident = [&](const void* p) {
    unsigned char in_core = 0;
    void* start = static_cast<char*>(const_cast<void*>(p)) - address(p) % page;
    EXPECT_EQ(mincore(start, static_cast<std::size_t>(page), &in_core), 0);
    return (in_core & 1) != 0;
  };
  // Enough 64-byte blocks for a few dozen slabs, on a thread of their own so
  // that none of those slabs is another test's; a block well inside the
  // first slab, past its header's page, is the probe.
  std::vector<void*> blocks;
  bool resident_while_out = false;
  std::thread([&] {
    for (int i = 0; i < 40000; ++i) {
      void* b = allocate(64);
      std::memset(b, 1, 64);
      blocks.push_back(b);
    }
    resident_while_out = resident(blocks[200]);
    for (void* b : blocks) release(b);
  }).join();
  EXPECT_TRUE(resident_while_out);
  trim();
  EXPECT_FALSE(resident(blocks[200]));
}

}  // namespace
}  // namespace fleetsim::support::small_blocks
