// Control-side load generator: commands to a fleet at a fixed rate, each reply timed and matched.
//
//   loadgen --credentials FLEET.json [--rate 1000] [--duration 60] [--drain 15]
//           [--records OUT.tsv] [--summary OUT.json] [--control-name bench-control]
//
// Logs in one control account per distinct server (host:port) of the fleet's
// credentials file, then sends `rate` command messages per second for
// `duration` seconds, round robin over the displays' bare JIDs (the server
// routes a message for a bare JID to the display's one session, RFC 6121
// section 8.5.2.1.1). Command k carries message_id "bench-k" and player_id
// "pk"; the canned reply echoes the player_id, so every reply is matched to
// its command. After the last send it waits up to `drain` seconds for the
// outstanding replies.
//
// Output: one TSV line per command (seq, target, send time, first reply time,
// reply count; times in ns from the first scheduled send, -1 when no reply),
// and a JSON summary with the generator's own cost: its CPU time, the
// achieved send rate, and how late sends left against their schedule.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "xmpp/client.hpp"
#include "xmpp/router.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fleetsim::xmpp::Client;
using fleetsim::xmpp::ClientSettings;
using fleetsim::xmpp::Element;
using fleetsim::xmpp::Error;
using fleetsim::xmpp::Router;
using fleetsim::xmpp::Sender;

struct Options {
  std::string credentials;
  double rate = 1000;
  double duration = 60;
  double drain = 15;
  std::string records = "loadgen-records.tsv";
  std::string summary;
  std::string control_name = "bench-control";
};

[[noreturn]] void usage_error(const std::string& what) {
  std::cerr << "loadgen: " << what << "\n"
            << "usage: loadgen --credentials FLEET.json [--rate N] [--duration S] [--drain S]\n"
               "               [--records OUT.tsv] [--summary OUT.json] [--control-name NAME]\n";
  std::exit(2);
}

double parse_positive(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(v > 0))
    usage_error(flag + " needs a positive number, not '" + text + "'");
  return v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") usage_error("help");
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--credentials")
      o.credentials = value;
    else if (flag == "--rate")
      o.rate = parse_positive(flag, value);
    else if (flag == "--duration")
      o.duration = parse_positive(flag, value);
    else if (flag == "--drain")
      o.drain = parse_positive(flag, value);
    else if (flag == "--records")
      o.records = value;
    else if (flag == "--summary")
      o.summary = value;
    else if (flag == "--control-name")
      o.control_name = value;
    else
      usage_error("unknown option '" + flag + "'");
  }
  if (o.credentials.empty()) usage_error("--credentials is required");
  return o;
}

struct Target {
  std::string jid;     // bare
  std::size_t server;  // index into the control clients
};

struct CommandRecord {
  std::int64_t send_ns = -1;
  std::int64_t lateness_ns = 0;
  std::int64_t reply_ns = -1;
  std::uint32_t replies = 0;
  std::uint32_t target = 0;
};

struct Run {
  Clock::time_point t0;
  std::vector<CommandRecord> commands;
  std::size_t sent = 0;
  std::size_t replies = 0;  // matched, first ones
  std::size_t duplicates = 0;
  std::size_t unmatched = 0;  // a reply whose player_id is none of ours
  std::size_t errors = 0;     // error bounces from the server
  std::size_t session_errors = 0;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The command sequence number in a reply body: the digits after "player_id":"p.
bool reply_sequence(std::string_view body, std::size_t& seq) {
  constexpr std::string_view key = "\"player_id\":\"p";
  std::size_t at = body.find(key);
  if (at == std::string_view::npos) return false;
  const char* first = body.data() + at + key.size();
  const char* last = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(first, last, seq);
  return ec == std::errc() && ptr != first && ptr < last && *ptr == '"';
}

std::string command_stanza(const std::string& to, std::size_t seq) {
  std::string k = std::to_string(seq);
  return "<message to='" + to + "'><body>{\"api_version\":1,\"message_id\":\"bench-" + k +
         "\",\"commands\":[{\"params\":{\"message\":\"status\",\"player_id\":\"p" + k +
         "\"},\"uuid\":\"bench-uuid-" + k + "\",\"name\":\"status\"}]}</body></message>";
}

std::int64_t ns_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
}

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);

  // The fleet: bare JIDs in file order, and the distinct servers.
  std::vector<Target> targets;
  std::vector<std::pair<std::string, int>> servers;
  try {
    std::ifstream in(opt.credentials);
    if (!in) usage_error("cannot open " + opt.credentials);
    nlohmann::json file = nlohmann::json::parse(in);
    std::map<std::pair<std::string, int>, std::size_t> index;
    for (const auto& e : file) {
      std::pair<std::string, int> server{e.at("host").get<std::string>(), e.at("port").get<int>()};
      auto [it, added] = index.emplace(server, servers.size());
      if (added) servers.push_back(server);
      targets.push_back({e.at("username").get<std::string>() + "@" + server.first, it->second});
    }
  } catch (const std::exception& e) {
    usage_error(opt.credentials + ": " + e.what());
  }
  if (targets.empty()) usage_error(opt.credentials + " lists no displays");

  asio::io_context io(1);
  Run run;
  const auto total = static_cast<std::size_t>(opt.rate * opt.duration + 0.5);
  run.commands.resize(total);

  auto router = std::make_shared<Router>();
  router->handle("message", [&run](const asio::any_io_executor&, std::shared_ptr<Sender>,
                                   const Element& stanza) {
    const Clock::time_point now = Clock::now();
    if (stanza.attr("type") == "error") {
      ++run.errors;
      return;
    }
    std::size_t seq = 0;
    if (!reply_sequence(stanza.child_text("body"), seq) || seq >= run.commands.size() ||
        run.commands[seq].send_ns < 0) {
      ++run.unmatched;
      return;
    }
    CommandRecord& c = run.commands[seq];
    if (c.replies++ == 0) {
      c.reply_ns = ns_since(run.t0, now);
      ++run.replies;
    } else {
      ++run.duplicates;
    }
  });

  std::vector<std::shared_ptr<Client>> controls;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ClientSettings s;
    s.host = servers[i].first;
    s.port = static_cast<std::uint16_t>(servers[i].second);
    s.domain = servers[i].first;
    s.jid = opt.control_name + "-" + std::to_string(i) + "@" + servers[i].first;
    s.password = "bench";
    s.keepalive_interval = std::chrono::hours(1);
    s.traffic_sink = [](std::string_view) {};  // the generator's own traffic is not the subject
    Error err;
    auto c = Client::create(
        io.get_executor(), s, router,
        [&run](const Error& e) {
          ++run.session_errors;
          std::cerr << "loadgen: control session ended: " << e.message() << "\n";
        },
        err);
    if (!c) usage_error("control client: " + err.message());
    controls.push_back(std::move(c));
  }

  double cpu_start = 0, cpu_end = 0;
  Clock::time_point send_end{};
  int status = 0;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < controls.size(); ++i) {
          Error err = co_await controls[i]->connect();
          if (err) {
            std::cerr << "loadgen: control login to " << servers[i].first << ":"
                      << servers[i].second << " failed: " << err.message() << "\n";
            status = 1;
            co_return;
          }
        }
        std::cerr << "loadgen: " << controls.size() << " control session(s) up; sending " << total
                  << " commands at " << opt.rate << "/s over " << targets.size() << " displays\n";
        asio::steady_timer timer(io);
        cpu_start = cpu_seconds();
        run.t0 = Clock::now() + std::chrono::milliseconds(10);
        const double interval_ns = 1e9 / opt.rate;
        std::size_t next = 0;
        while (next < total) {
          auto due = [&](std::size_t k) {
            return run.t0 + std::chrono::nanoseconds(
                                static_cast<std::int64_t>(static_cast<double>(k) * interval_ns));
          };
          timer.expires_at(due(next));
          co_await timer.async_wait(asio::use_awaitable);
          const Clock::time_point now = Clock::now();
          // Everything due by now leaves in this turn: a late wake-up catches up
          // instead of stretching the schedule.
          while (next < total && due(next) <= now) {
            const std::uint32_t t = static_cast<std::uint32_t>(next % targets.size());
            CommandRecord& c = run.commands[next];
            c.target = t;
            const Clock::time_point at = Clock::now();
            c.send_ns = ns_since(run.t0, at);
            c.lateness_ns = ns_since(due(next), at);
            if (controls[targets[t].server]->send_raw(command_stanza(targets[t].jid, next))) {
              c.send_ns = -1;
            } else {
              ++run.sent;
            }
            ++next;
          }
        }
        send_end = Clock::now();
        const Clock::time_point give_up =
            send_end + std::chrono::milliseconds(static_cast<std::int64_t>(opt.drain * 1000));
        while (run.replies < run.sent && Clock::now() < give_up) {
          timer.expires_after(std::chrono::milliseconds(50));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Late duplicates would show up shortly after the last first reply.
        timer.expires_after(std::chrono::milliseconds(500));
        co_await timer.async_wait(asio::use_awaitable);
        cpu_end = cpu_seconds();
        io.stop();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::cerr << "loadgen: failed: " << ex.what() << "\n";
          }
          status = 1;
          io.stop();
        }
      });
  io.run();
  if (status != 0) return status;

  std::ofstream rec(opt.records);
  rec << "seq\ttarget\tsend_ns\treply_ns\treplies\n";
  std::vector<std::int64_t> lateness;
  lateness.reserve(total);
  for (std::size_t k = 0; k < total; ++k) {
    const CommandRecord& c = run.commands[k];
    if (c.send_ns < 0) continue;
    lateness.push_back(c.lateness_ns);
    rec << k << '\t' << targets[c.target].jid << '\t' << c.send_ns << '\t' << c.reply_ns << '\t'
        << c.replies << '\n';
  }
  rec.close();

  const double send_span = std::chrono::duration<double>(send_end - run.t0).count();
  const double cpu = cpu_end - cpu_start;
  nlohmann::json summary = {
      {"commands_scheduled", total},
      {"commands_sent", run.sent},
      {"replies", run.replies},
      {"unanswered", run.sent - run.replies},
      {"duplicates", run.duplicates},
      {"unmatched_replies", run.unmatched},
      {"error_bounces", run.errors},
      {"control_session_errors", run.session_errors},
      {"rate_target_per_s", opt.rate},
      {"rate_achieved_per_s", send_span > 0 ? static_cast<double>(run.sent) / send_span : 0.0},
      {"send_lateness_us",
       {{"p50", static_cast<double>(percentile(lateness, 50)) / 1e3},
        {"p99", static_cast<double>(percentile(lateness, 99)) / 1e3},
        {"max",
         lateness.empty()
             ? 0.0
             : static_cast<double>(*std::max_element(lateness.begin(), lateness.end())) / 1e3}}},
      {"cpu_seconds", cpu},
      {"wall_seconds", std::chrono::duration<double>(Clock::now() - run.t0).count()},
      {"cpu_us_per_command", run.sent ? cpu * 1e6 / static_cast<double>(run.sent) : 0.0},
      {"records", opt.records},
  };
  const std::string text = summary.dump(1);
  if (!opt.summary.empty()) {
    std::ofstream(opt.summary) << text << "\n";
  }
  std::cout << text << std::endl;
  return 0;
}
