// Items waiting out a delay on one event loop, all served by the queue's two timers on that loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/wait_traits.hpp>

namespace fleetsim::support {

// steady_clock's traits under a type of their own: timers with them have a
// timer queue of their own in each loop's reactor.
struct DelayQueueWaitTraits : asio::wait_traits<std::chrono::steady_clock> {};
using DelayQueueTimer = asio::basic_waitable_timer<std::chrono::steady_clock, DelayQueueWaitTraits>;

// A waiting item is a plain record in a min-heap keyed by its due time, not a
// coroutine frame with a timer of its own: the queue's timers wait for the
// earliest due time, and when one fires every item then due is called, in due
// order. Items due at the same instant are called in the order they were
// pushed (the heap's key carries a push sequence number for that).
//
// The heap holds only keys of 24 bytes; the items wait in a table of their
// own, each key naming its item's place. Taking the earliest walks the heap
// from the root to a leaf, a dozen levels for a few thousand replies, and
// each step after a wake-up is a cache miss: with the items in the heap each
// step would read two of about 100 bytes, and move one.
//
// There are two timers, one for the earliest due time and one for the next
// after it. The loop's reactor sets its timer descriptor (timerfd_settime)
// when a timer fires and again whenever a wait becomes its earliest; with
// the next due time already waited for, the wait armed after a round is
// later than that one and costs no second setting per round. The two timers
// have a timer queue of their own in the reactor (their own wait traits make
// them a timer type of their own): moving their waits then takes no heap work
// among the loop's other timers (a keepalive per display), each step of which
// would touch another display's timer.
//
// A queue belongs to one event loop and is used only on that loop's thread
// (push from the loop's own handlers, or from any thread while the loop does
// not run), so it takes no lock. Items left when the loop is destroyed are
// dropped uncalled. A queue made by hand (not through `of`) must outlive the
// loop's run.
//
// Item: movable; `item()` is called once when it is due and must not throw.
template <class Item>
class DelayQueue {
  static_assert(std::is_nothrow_invocable_v<Item&>,
                "a due item is called from the timer's handler");
  static_assert(std::is_nothrow_move_constructible_v<Item> &&
                    std::is_nothrow_move_assignable_v<Item>,
                "items move inside the heap");

 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayQueue(const asio::any_io_executor& loop)
      : slots_{Slot{DelayQueueTimer(loop)}, Slot{DelayQueueTimer(loop)}} {}
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // The queue of `loop`'s execution context, made on first use and destroyed
  // with that context. Call on the loop's thread; after the first call it is
  // found without a lock.
  static DelayQueue& of(const asio::any_io_executor& loop);

  // Queues `item` to be called once `due` has passed. May be called by a due
  // item while the queue serves: an item pushed then that is already due is
  // called in the same round, in its place by due time.
  void push(Clock::time_point due, Item item) {
    std::uint32_t place;
    if (free_places_.empty()) {
      place = static_cast<std::uint32_t>(items_.size());
      items_.emplace_back(std::move(item));
    } else {
      place = free_places_.back();
      free_places_.pop_back();
      items_[place].emplace(std::move(item));
    }
    heap_.push_back(Key{due, next_seq_++, place});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (!serving_) arm();
  }

  std::size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  // The earliest due time; only when not empty.
  Clock::time_point next_due() const { return heap_.front().due; }
  // The earliest due time a timer is armed for (Clock::time_point::max()
  // when none is).
  Clock::time_point armed_for() const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const Slot& slot : slots_) {
      if (slot.waiting && slot.armed_for < earliest) earliest = slot.armed_for;
    }
    return earliest;
  }

  // Drops every waiting item uncalled.
  void clear() {
    std::vector<Key>().swap(heap_);
    std::vector<std::optional<Item>>().swap(items_);
    std::vector<std::uint32_t>().swap(free_places_);
  }

 private:
  struct Key {
    Clock::time_point due;
    std::uint64_t seq;
    std::uint32_t place;  // in items_
  };
  class Service;

  // The heap's order: std::push_heap keeps the greatest first, so "greater"
  // here is "due earlier".
  static bool later(const Key& a, const Key& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }

  // One timer: the due time it waits for, if it waits, and the generation
  // that tells its current wait from one it replaced.
  struct Slot {
    DelayQueueTimer timer;
    Clock::time_point armed_for{};
    unsigned generation = 0;
    bool waiting = false;
  };

  // Makes sure a timer fires by the earliest due time and the other by the
  // next one after it. A wait is moved only when its time is no longer one
  // of the two; the wait it replaces completes later and is recognised as
  // stale by its generation.
  void arm() {
    if (heap_.empty()) return;
    const Clock::time_point first = heap_.front().due;
    // The next due time after the first is at one of the root's children.
    Clock::time_point second = Clock::time_point::max();
    for (std::size_t i = 1; i <= 2 && i < heap_.size(); ++i) {
      if (heap_[i].due < second) second = heap_[i].due;
    }
    const bool has_second = second != Clock::time_point::max() && second != first;
    int a = slot_armed_for(first);
    const int b = has_second ? slot_armed_for(second) : -1;
    if (a < 0) {
      if (b >= 0) {
        a = 1 - b;
      } else if (slots_[0].waiting != slots_[1].waiting) {
        a = slots_[0].waiting ? 1 : 0;  // the idle one
      } else {
        a = slots_[0].armed_for > slots_[1].armed_for ? 0 : 1;  // the later one
      }
      start(a, first);
    }
    if (has_second && b < 0) start(1 - a, second);
  }

  int slot_armed_for(Clock::time_point due) const {
    for (int i = 0; i < 2; ++i) {
      if (slots_[i].waiting && slots_[i].armed_for == due) return i;
    }
    return -1;
  }

  void start(int index, Clock::time_point due) {
    Slot& slot = slots_[index];
    slot.timer.expires_at(due);
    slot.waiting = true;
    slot.armed_for = due;
    slot.timer.async_wait([this, index, generation = ++slot.generation](const std::error_code& ec) {
      // Aborted: replaced by another wait, or the queue is going away.
      if (ec == asio::error::operation_aborted || generation != slots_[index].generation) {
        return;
      }
      slots_[index].waiting = false;
      serve();
    });
  }

  void serve() {
    const Clock::time_point now = Clock::now();
    serving_ = true;
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      const std::uint32_t place = heap_.back().place;
      heap_.pop_back();
      Item item = std::move(*items_[place]);
      items_[place].reset();
      free_places_.push_back(place);
      item();
    }
    serving_ = false;
    // A burst leaves a large heap behind; give most of it back once it has
    // drained, as the replies' own memory is.
    if (items_.capacity() > kKeptCapacity && heap_.size() < items_.capacity() / 4) compact();
    arm();
  }

  // The waiting items moved to the first places of a table just large
  // enough, and the keys renamed to match; the heap's order is unchanged.
  void compact() {
    std::vector<std::optional<Item>> items;
    items.reserve(heap_.size() * 2);
    for (Key& key : heap_) {
      items.emplace_back(std::move(*items_[key.place]));
      key.place = static_cast<std::uint32_t>(items.size() - 1);
    }
    items_.swap(items);
    std::vector<Key> heap;
    heap.reserve(heap_.size() * 2);
    heap.assign(heap_.begin(), heap_.end());
    heap_.swap(heap);
    std::vector<std::uint32_t>().swap(free_places_);
  }

  static constexpr std::size_t kKeptCapacity = 1024;

  std::vector<Key> heap_;
  std::vector<std::optional<Item>> items_;  // by place; empty where none waits
  std::vector<std::uint32_t> free_places_;
  Slot slots_[2];
  std::uint64_t next_seq_ = 0;
  bool serving_ = false;
};

// Owns the queue of one execution context: destroyed with the context, the
// queue's items with it.
template <class Item>
class DelayQueue<Item>::Service : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<DelayQueue> queue;

 private:
  // While every service of the context still exists: the queue's timer
  // belongs to a service that may have come later and go first.
  void shutdown() override { queue.reset(); }
};

template <class Item>
DelayQueue<Item>& DelayQueue<Item>::of(const asio::any_io_executor& loop) {
  asio::execution_context& context = asio::query(loop, asio::execution::context);
  // The registry of the context's services is behind a mutex; a loop's
  // thread keeps the last queue it used. The weak reference tells when that
  // queue's context is gone, even if a new context took its address.
  struct Last {
    asio::execution_context* context = nullptr;
    std::weak_ptr<DelayQueue> queue;
  };
  thread_local Last last;
  if (last.context == &context) {
    if (std::shared_ptr<DelayQueue> queue = last.queue.lock()) return *queue;
  }
  Service& service = asio::use_service<Service>(context);
  if (!service.queue) service.queue.reset(new DelayQueue(loop));
  last.context = &context;
  last.queue = service.queue;
  return *service.queue;
}

}  // namespace fleetsim::support
