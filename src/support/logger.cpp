// The process-wide log on standard error, and the plain writer of standard output.
#include "support/logger.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fleetsim::support {

class OutputShare {
 public:
  std::atomic<std::size_t> waiting{0};  // handed over and not written yet
  std::size_t queued = 0;               // of which in the pending buffer; under the output's lock
};

namespace {

// One write(2) for the whole batch; a short write continues where it stopped.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

enum Which { kOut = 0, kErr = 1 };

// Blocks are appended whole to a pending buffer per stream that one thread of
// its own writes out in batches, so the event loops never wait for a slow
// reader: a display's keepalives and replies keep their time while the log
// drains. Nothing is ever dropped, and no caller ever waits: past
// kOutputLimit the displays that fill the buffer are asked to stop reading
// (output_full_for), which bounds what a server can make us write. Stop
// signals are taken by a thread of their own, so that a reader that stopped
// reading cannot keep the process from ending.
class Output {
 public:
  void set_gather(std::chrono::microseconds gather) {
    gather_.store(gather, std::memory_order_relaxed);
  }

  void write(Which which, std::string_view block, const std::shared_ptr<OutputShare>* share) {
    std::unique_lock lock(mutex_);
    Buffer& b = buffers_[which];
    if (b.sink) {
      b.sink(block);
      return;
    }
    start_locked();
    b.pending.append(block);
    b.waiting.fetch_add(block.size(), std::memory_order_relaxed);
    if (share != nullptr && *share) {
      OutputShare& s = **share;
      if (s.queued == 0) owners_.push_back(*share);
      s.queued += block.size();
      if (s.waiting.fetch_add(block.size(), std::memory_order_relaxed) == 0) {
        sharing_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // The output thread looks at the buffers again after each batch and
    // gather; only once it has found them empty and gone to sleep does it
    // need a wake-up, and then one.
    if (!awake_) {
      awake_ = true;
      wake();
    }
  }

  bool full_for(const OutputShare& share) const {
    if (buffers_[kErr].waiting.load(std::memory_order_relaxed) > kOutputLimit) return true;
    if (buffers_[kOut].waiting.load(std::memory_order_relaxed) <= kOutputLimit) return false;
    const std::size_t sharing = std::max<std::size_t>(sharing_.load(std::memory_order_relaxed), 1);
    return share.waiting.load(std::memory_order_relaxed) >= kOutputLimit / sharing;
  }

  void when_written(std::function<void()> resume) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_locked()) {
        written_waiters_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    if (!thread_started_) return;
    drained_.wait(lock, [this] { return idle_locked(); });
  }

  // False when the limit passed first.
  bool flush_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!thread_started_) return true;
    return drained_.wait_for(lock, limit, [this] { return idle_locked(); });
  }

  void set_sink(Which which, LineSink sink) {
    std::lock_guard lock(mutex_);
    buffers_[which].sink = std::move(sink);
  }

  void set_stop_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    stop_hook_ = std::move(hook);
  }

  void handle_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([this, stops] {
      int sig = 0;
      while (::sigwait(&stops, &sig) != 0) {
      }
      end_by(sig);
    }).detach();  // runs until the process ends
  }

 private:
  // What a batch buffer keeps for the next batch: a few batches' worth at a
  // steady 1,000 replies/s, so that a burst (the logins) leaves nothing
  // large behind in an idle fleet.
  static constexpr std::size_t kKeptCapacity = 64u << 10;
  static constexpr std::size_t kKeptOwners = 1024;

  struct Buffer {
    int fd;
    std::string pending;
    LineSink sink;
    std::atomic<std::size_t> waiting{0};  // pending plus what is being written
  };

  void start_locked() {
    if (thread_started_) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_started_ = true;
    std::thread([this] { run(); }).detach();  // runs until the process ends
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  bool idle_locked() const {
    return !writing_ && buffers_[kOut].pending.empty() && buffers_[kErr].pending.empty();
  }

  // Output thread only. The batch buffers are swapped with the pending ones
  // and so keep their capacity from one batch to the next: the callers then
  // append into room that is already there instead of growing a fresh buffer
  // through every size each batch.
  void drain() {
    std::array<std::string, 2>& batch = batch_;
    auto& batch_owners = batch_owners_;
    auto& resumes = resumes_;
    std::unique_lock lock(mutex_);
    while (!idle_locked()) {
      for (int w : {kOut, kErr}) batch[w].swap(buffers_[w].pending);
      for (auto& owner : owners_) {
        const std::size_t n = std::exchange(owner->queued, 0);
        batch_owners.emplace_back(std::move(owner), n);
      }
      owners_.clear();
      writing_ = true;
      lock.unlock();
      for (int w : {kOut, kErr}) write_all(buffers_[w].fd, batch[w]);
      lock.lock();
      for (int w : {kOut, kErr}) {
        buffers_[w].waiting.fetch_sub(batch[w].size(), std::memory_order_relaxed);
        batch[w].clear();
        // A burst may have grown the buffer; give the memory back.
        if (batch[w].capacity() > kKeptCapacity) std::string().swap(batch[w]);
      }
      for (auto& [owner, n] : batch_owners) {
        if (owner->waiting.fetch_sub(n, std::memory_order_relaxed) == n) {
          sharing_.fetch_sub(1, std::memory_order_relaxed);
        }
      }
      batch_owners.clear();
      // A burst (every display logging at once) leaves a long list; only a
      // short one is kept.
      if (batch_owners.capacity() > kKeptOwners) {
        std::vector<std::pair<std::shared_ptr<OutputShare>, std::size_t>>().swap(batch_owners);
      }
      writing_ = false;
      resumes.swap(written_waiters_);
      if (!resumes.empty()) {
        lock.unlock();
        for (auto& resume : resumes) resume();
        resumes.clear();
        lock.lock();
      }
    }
    drained_.notify_all();
  }

  [[noreturn]] void end_by(int sig) {
    // The hook (the run's summary) only appends to the buffers, which never
    // makes a caller wait, so it runs first and its lines are flushed within
    // the same bound as everything before them.
    run_stop_hook();
    flush_for(kStopFlushLimit);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action ends the process
  }

  void run_stop_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = stop_hook_;
    }
    if (hook) hook();
  }

  void run() {
    for (;;) {
      bool sleep = false;
      {
        std::lock_guard lock(mutex_);
        sleep = idle_locked();
        if (sleep) awake_ = false;  // the next write wakes us
      }
      if (sleep) {
        pollfd fds[1] = {{wake_fd_, POLLIN, 0}};
        if (::poll(fds, 1, -1) < 0 && errno != EINTR) return;
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
      drain();
      // Let the next blocks gather: under load one write per stream then
      // carries hundreds of blocks, at the price of at most this much
      // lateness on the streams. Writers do not wake the thread meanwhile.
      std::this_thread::sleep_for(gather_.load(std::memory_order_relaxed));
    }
  }

  std::mutex mutex_;
  std::condition_variable drained_;
  std::array<Buffer, 2> buffers_{Buffer{STDOUT_FILENO, {}, {}}, Buffer{STDERR_FILENO, {}, {}}};
  // The shares with bytes in the pending buffer, and how many shares have
  // bytes waiting at all.
  std::vector<std::shared_ptr<OutputShare>> owners_;
  std::atomic<std::size_t> sharing_{0};
  std::vector<std::function<void()>> written_waiters_;
  // What drain() works on, kept between batches (see there).
  std::array<std::string, 2> batch_;
  std::vector<std::pair<std::shared_ptr<OutputShare>, std::size_t>> batch_owners_;
  std::vector<std::function<void()>> resumes_;
  bool writing_ = false;
  bool thread_started_ = false;
  // The output thread is not asleep on wake_fd_: it drains, gathers, or is
  // about to look at the buffers again.
  bool awake_ = true;
  int wake_fd_ = -1;
  std::function<void()> stop_hook_;
  std::atomic<std::chrono::microseconds> gather_{kDefaultOutputGather};
};

Output& output() {
  static Output* o = new Output;  // outlives every thread that writes
  return *o;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

namespace {

// The text without the line end the log line may already carry.
std::string_view line_body(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

bool needs_escaping(std::string_view text) {
  const std::string_view inner = line_body(text);
  return std::any_of(inner.begin(), inner.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  if (!needs_escaping(text)) return std::string(text);
  const std::string_view inner = line_body(text);
  const std::size_t body = inner.size();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(body));
  return out;
}

namespace {

// "YYYY/MM/DD HH:MM:SS " into `out` (room for any int fields, so the format
// never truncates); returns its length.
std::size_t format_stamp(const std::tm& when, char (&out)[80]) {
  int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                        when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void append_line(std::string& line, std::string_view stamp, std::string_view text) {
  line.append(stamp).append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
}

// The stamp of the current second, per thread: converting to local time
// takes the C library's time-zone lock and formatting costs a printf, so a
// thread pays both once per second, not once per line. Lines are built in a
// buffer of the thread's own that the output copies from.
struct ThreadStamp {
  std::time_t second = -1;
  char text[80];
  std::size_t size = 0;
  std::string line;
};

}  // namespace

std::string format_log_line(const std::tm& when, std::string_view text) {
  char stamp[80];
  const std::size_t n = format_stamp(when, stamp);
  std::string line;
  line.reserve(n + text.size() + 1);
  append_line(line, std::string_view(stamp, n), text);
  return line;
}

void log(std::string_view text) {
  thread_local ThreadStamp t;
  const std::time_t now = std::time(nullptr);
  if (now != t.second) {
    std::tm local{};
    localtime_r(&now, &local);
    t.size = format_stamp(local, t.text);
    t.second = now;
  }
  t.line.clear();
  const std::string_view stamp(t.text, t.size);
  if (needs_escaping(text)) {
    append_line(t.line, stamp, escape_log_text(text));
  } else {
    append_line(t.line, stamp, text);
  }
  output().write(kErr, t.line, nullptr);
  // A rare long line does not stay with the thread.
  if (t.line.capacity() > (64u << 10)) std::string().swap(t.line);
}

void fatal(std::string_view text) {
  log(text);
  output().flush_for(kStopFlushLimit);
  std::_Exit(1);  // no orderly stop: other threads may be running
}

void write_stdout(std::string_view block) { output().write(kOut, block, nullptr); }

std::shared_ptr<OutputShare> new_output_share() { return std::make_shared<OutputShare>(); }

void write_stdout(std::string_view block, const std::shared_ptr<OutputShare>& share) {
  output().write(kOut, block, &share);
}

bool output_full_for(const OutputShare& share) { return output().full_for(share); }

void when_output_written(std::function<void()> resume) { output().when_written(std::move(resume)); }

void flush_output() { output().flush(); }

void set_output_gather(std::chrono::microseconds gather) { output().set_gather(gather); }

void end_by_signal_after_flushing() { output().handle_stop_signals(); }

void on_stop_signal(std::function<void()> hook) { output().set_stop_hook(std::move(hook)); }

void set_log_sink(LineSink sink) { output().set_sink(kErr, std::move(sink)); }

void set_stdout_sink(LineSink sink) { output().set_sink(kOut, std::move(sink)); }

}  // namespace fleetsim::support
