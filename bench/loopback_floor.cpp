// What one message costs on this machine before any of fleetsim's own work:
// the CPU time a receiver spends per message when every message wakes it.
//
//   loopback_floor [--messages 10000] [--rate 1000] [--size 600]
//                  [--connections 1] [--cpu N]
//
// A child process sends `size`-byte messages at `rate` per second over
// loopback TCP (each message on a connection picked at random from
// `connections`); the receiver sleeps in epoll_wait, reads each one and
// answers it with a message of the same size on its connection, in two runs:
//   immediate  the answer is written at once (one wake per message);
//   deferred   the answer is written one second later from a timerfd, as a
//              display answers a command after its delay (two wakes).
// No TLS, no XML, no log: the figure is the floor under fleetsim's "CPU per
// command reply" at the same rate, and it depends on the machine (on a
// virtual machine a wake-up costs far more than on bare metal). With many
// connections each message meets a socket whose state is cold, as each of a
// fleet's commands meets another display's; --cpu keeps the receiver on one
// CPU (to compare with a fleet run under taskset).
// Prints one JSON object: CPU µs per message and wake-ups per message, per run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long messages = 10000;
  long rate = 1000;
  long size = 600;
  long connections = 1;
  long cpu = -1;  // the receiver's CPU; -1: wherever the kernel puts it
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loopback_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    data += k;
    n -= static_cast<std::size_t>(k);
  }
}

// The sending side: paced writes, and a thread that drains the answers.
[[noreturn]] void run_sender(const sockaddr_in& addr, const Options& o) {
  std::vector<int> fds;
  for (long c = 0; c < o.connections; ++c) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds.push_back(fd);
  }
  std::thread reader([&] {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buf(65536);
    long long want = static_cast<long long>(o.messages) * o.size;
    while (want > 0) {
      epoll_event events[64];
      int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        ssize_t k = ::read(events[i].data.fd, buf.data(), buf.size());
        if (k <= 0) return;
        want -= k;
      }
    }
  });
  std::string msg(static_cast<std::size_t>(o.size), 'x');
  std::uint64_t pick = 0x9e3779b97f4a7c15ULL;
  const auto start = Clock::now();
  for (long i = 0; i < o.messages; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / o.rate));
    pick ^= pick << 13;
    pick ^= pick >> 7;
    pick ^= pick << 17;
    write_all(fds[pick % fds.size()], msg.data(), msg.size());
  }
  reader.join();
  ::_exit(0);
}

struct Result {
  double cpu_us_per_message;
  double wakes_per_message;
};

Result run(bool deferred, const Options& o) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen on 127.0.0.1");
  }
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) run_sender(addr, o);

  if (o.cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(o.cpu), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) die("--cpu " + std::to_string(o.cpu));
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = timer;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
  std::vector<int> fds;
  std::vector<long long> received;  // bytes per connection, by descriptor
  for (long c = 0; c < o.connections; ++c) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    if (received.size() <= static_cast<std::size_t>(fd)) received.resize(fd + 1, 0);
  }
  ::close(listener);

  std::deque<std::pair<Clock::time_point, int>> due;
  auto arm = [&] {
    itimerspec its{};
    if (!due.empty()) {
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(due.front().first.time_since_epoch())
              .count();
      its.it_value.tv_sec = ns / 1000000000;
      its.it_value.tv_nsec = ns % 1000000000;
    }
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
  };
  std::vector<char> buf(65536);
  const std::string answer(static_cast<std::size_t>(o.size), 'y');
  long answered = 0;
  long wakes = 0;
  const double cpu0 = cpu_seconds();
  while (answered < o.messages) {
    epoll_event events[64];
    int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    ++wakes;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd != timer) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k <= 0) die("the sender closed early");
        long long& got = received[static_cast<std::size_t>(fd)];
        long before = static_cast<long>(got / o.size);
        got += k;
        for (long m = before; m < got / o.size; ++m) {
          if (!deferred) {
            write_all(fd, answer.data(), answer.size());
            ++answered;
          } else {
            due.emplace_back(Clock::now() + std::chrono::seconds(1), fd);
            if (due.size() == 1) arm();
          }
        }
      } else {
        std::uint64_t expirations;
        [[maybe_unused]] ssize_t r = ::read(timer, &expirations, sizeof expirations);
        const auto now = Clock::now();
        while (!due.empty() && due.front().first <= now) {
          write_all(due.front().second, answer.data(), answer.size());
          ++answered;
          due.pop_front();
        }
        arm();
      }
    }
  }
  const double cpu1 = cpu_seconds();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : fds) ::close(fd);
  ::close(ep);
  ::close(timer);
  return {(cpu1 - cpu0) * 1e6 / static_cast<double>(o.messages),
          static_cast<double>(wakes) / static_cast<double>(o.messages)};
}

long number_arg(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "loopback_floor: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  char* end = nullptr;
  long v = std::strtol(argv[++i], &end, 10);
  if (*end != '\0' || v <= 0) {
    std::fprintf(stderr, "loopback_floor: %s: not a positive number: %s\n", argv[i - 1], argv[i]);
    std::exit(2);
  }
  return v;
}

// A CPU number: 0 and up.
long number_arg0(int& i, int argc, char** argv) {
  if (i + 1 < argc && std::string(argv[i + 1]) == "0") {
    ++i;
    return 0;
  }
  return number_arg(i, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--messages") {
      o.messages = number_arg(i, argc, argv);
    } else if (a == "--rate") {
      o.rate = number_arg(i, argc, argv);
    } else if (a == "--size") {
      o.size = number_arg(i, argc, argv);
    } else if (a == "--connections") {
      o.connections = number_arg(i, argc, argv);
    } else if (a == "--cpu") {
      o.cpu = number_arg0(i, argc, argv);
    } else {
      std::fprintf(stderr,
                   "usage: loopback_floor [--messages N] [--rate PER_S] [--size BYTES] "
                   "[--connections N] [--cpu N]\n");
      return 2;
    }
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);  // each side holds `connections` sockets
  }
  const Result immediate = run(false, o);
  const Result deferred = run(true, o);
  std::printf(
      "{\"messages\": %ld, \"rate_per_s\": %ld, \"size\": %ld, \"connections\": %ld, "
      "\"cpu\": %ld,\n"
      " \"immediate\": {\"cpu_us_per_message\": %.1f, \"wakes_per_message\": %.2f},\n"
      " \"deferred\": {\"cpu_us_per_message\": %.1f, \"wakes_per_message\": %.2f}}\n",
      o.messages, o.rate, o.size, o.connections, o.cpu, immediate.cpu_us_per_message,
      immediate.wakes_per_message, deferred.cpu_us_per_message, deferred.wakes_per_message);
  return 0;
}
