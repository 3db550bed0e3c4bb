// The process-wide log on standard error, and the plain writer of standard output.
#include "support/logger.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fleetsim::support {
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
// drains. Only when more than kMaxPending bytes wait does a caller wait for
// room; nothing is ever dropped. The same thread ends the process on a stop
// signal once what was written has reached the streams.
class Output {
 public:
  void write(Which which, std::string_view block) {
    std::unique_lock lock(mutex_);
    Buffer& b = buffers_[which];
    if (b.sink) {
      b.sink(block);
      return;
    }
    start_locked();
    room_.wait(lock, [&] { return b.pending.size() < kMaxPending; });
    const bool was_idle = b.pending.empty();
    b.pending.append(block);
    if (was_idle) wake();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    if (!thread_started_) return;
    drained_.wait(lock, [this] { return idle_locked(); });
  }

  void set_sink(Which which, LineSink sink) {
    std::lock_guard lock(mutex_);
    buffers_[which].sink = std::move(sink);
  }

  void handle_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::lock_guard lock(mutex_);
    signal_fd_ = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    start_locked();
    wake();  // a running thread picks the descriptor up
  }

 private:
  static constexpr std::size_t kMaxPending = 64u << 20;
  static constexpr std::size_t kKeptCapacity = 1u << 20;
  static constexpr useconds_t kGatherMicros = 5000;

  struct Buffer {
    int fd;
    std::string pending;
    LineSink sink;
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

  void drain() {
    std::array<std::string, 2> batch;
    std::unique_lock lock(mutex_);
    while (!idle_locked()) {
      for (int w : {kOut, kErr}) batch[w].swap(buffers_[w].pending);
      writing_ = true;
      lock.unlock();
      room_.notify_all();
      for (int w : {kOut, kErr}) {
        write_all(buffers_[w].fd, batch[w]);
        batch[w].clear();
        // A burst may have grown the buffer; give the memory back.
        if (batch[w].capacity() > kKeptCapacity) std::string().swap(batch[w]);
      }
      lock.lock();
      writing_ = false;
    }
    drained_.notify_all();
  }

  [[noreturn]] void end_by(int sig) {
    drain();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action ends the process
  }

  void run() {
    for (;;) {
      int signal_fd;
      {
        std::lock_guard lock(mutex_);
        signal_fd = signal_fd_;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      if (::poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
        return;
      }
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      drain();
      // Let the next blocks gather: under load one wake-up and one write per
      // stream then carry hundreds of blocks, at the price of at most this
      // much lateness on the streams.
      ::usleep(kGatherMicros);
      if (signal_fd >= 0 && (fds[1].revents & POLLIN)) {
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) == sizeof info) {
          end_by(static_cast<int>(info.ssi_signo));
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable room_, drained_;
  std::array<Buffer, 2> buffers_{Buffer{STDOUT_FILENO, {}, {}}, Buffer{STDERR_FILENO, {}, {}}};
  bool writing_ = false;
  bool thread_started_ = false;
  int wake_fd_ = -1;
  int signal_fd_ = -1;
};

Output& output() {
  static Output* o = new Output;  // outlives every thread that writes
  return *o;
}

}  // namespace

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
  append_line(t.line, std::string_view(t.text, t.size), text);
  output().write(kErr, t.line);
  // A rare long line does not stay with the thread.
  if (t.line.capacity() > (64u << 10)) std::string().swap(t.line);
}

void fatal(std::string_view text) {
  log(text);
  flush_output();
  std::_Exit(1);  // no orderly stop: other threads may be running
}

void write_stdout(std::string_view block) { output().write(kOut, block); }

void flush_output() { output().flush(); }

void end_by_signal_after_flushing() { output().handle_stop_signals(); }

void set_log_sink(LineSink sink) { output().set_sink(kErr, std::move(sink)); }

void set_stdout_sink(LineSink sink) { output().set_sink(kOut, std::move(sink)); }

}  // namespace fleetsim::support
