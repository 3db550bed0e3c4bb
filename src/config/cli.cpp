// The command line: --help, --version, and the version the build carries.
#include "config/cli.hpp"

#include "fleetsim_revision.hpp"

#ifndef FLEETSIM_VERSION
#define FLEETSIM_VERSION "0.0.0"
#endif

namespace fleetsim::config {

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine line;
  bool help = false, version = false;
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      line.action = CommandLineAction::Unknown;
      line.unknown = std::string(arg);
      return line;
    }
  }
  if (help) {
    line.action = CommandLineAction::Help;
  } else if (version) {
    line.action = CommandLineAction::Version;
  }
  return line;
}

std::string_view projectVersion() { return FLEETSIM_VERSION; }

std::string_view gitRevision() { return FLEETSIM_GIT_REVISION; }

std::string versionText() {
  std::string text = "fleetsim " + std::string(projectVersion());
  if (!gitRevision().empty()) text += " (git " + std::string(gitRevision()) + ")";
  return text + "\n";
}

std::string usageText() {
  return R"(Usage: fleetsim [--help | --version]

Simulates a fleet of on-board signage display players on XMPP: every entry of
the credentials file is one display that logs in to its server with its own
account, sends a fixed device-status presence at a fixed interval and answers
every command message with a canned JSON response after a random delay. It
runs until it is killed, or for RUN_SECONDS.

Settings are environment variables; unset or empty means the default.
Integers are strict decimal (an optional sign and digits).

  CREDENTIALS_FILE_LOCATION  path     default input.json
        the credentials file: a JSON array of {username, password, host, port}
  PRESENCE_STATUS_DELAY      minutes  default 2, 1 to 153722867
        interval between the starts of two presence cycles
  COMMAND_REPLY_DELAY        seconds  default 10, 1 to 9223372036
        exclusive bound of every random delay: before a display connects,
        before each presence, before each reply
  ALLOW_UNENCRYPTED_LOGIN    true|1|false|0  default false
        log in where the server offers no STARTTLS
  PRESENCE_MODE              type|show  default type
        type: type="chat" as real players send it; show: a <show>chat</show>
        child, which standard servers route to subscribers
  SHARD_COUNT                count    default 1, at least 1
        entry i of the file belongs to shard i mod SHARD_COUNT
  SHARD_INDEX                index    default 0 (or JOB_COMPLETION_INDEX
                                      when SHARD_COUNT is above 1),
                                      0 to SHARD_COUNT-1
        the shard this process runs
  EVENT_LOOPS                count    default one per 2,500 displays (at most
                                      hardware threads - 1), 1 to 1024
        event-loop threads that run the displays
  EVENT_BATCH_MS             milliseconds  default 0 (off), 0 to 100
        under load an event loop handles what arrives within this window in
        one wake-up: less CPU per command, each event up to this much later
  LOGIN_RATE                 attempts/s  default unset, 1 to 100000
        start the logins in file order at this rate instead of after each
        display's random delay; reconnections take a slot at the same rate
  RECONNECT                  true|1|false|0  default false
        a display whose login fails for a transient reason, or whose session
        ends, tries again after a random back-off
  RECONNECT_MAX_DELAY        seconds  default 60, 1 to 86400
        upper bound of the reconnection back-off
  ACCEPT_SUBSCRIPTIONS       true|1|false|0  default false
        answer presence subscription requests with "subscribed"
  STATS_INTERVAL             seconds  default unset (no stats), 1 to 86400
        a "stats:" line on standard error every interval, one line per display
        whose login fails or whose session is lost, and a "summary:" line at
        the end
  RUN_SECONDS                seconds  default unset (run until killed),
                                      1 to 31536000
        end every session cleanly this long after the start, write the
        summary, exit 0 when every display was online at the end, 3 if not
  METRICS_ADDRESS            HOST:PORT  default unset (no endpoint)
        serve Prometheus metrics at http://HOST:PORT/metrics
        (an IPv6 address in brackets: [::1]:9464)
  TRAFFIC_LOG                on|off   default on
        off leaves the SEND:/RECV: blocks out of standard output
  SSL_CERT_FILE, SSL_CERT_DIR  path   default the system's trusted roots
        the roots the server certificates are checked against

Output: standard error carries the time-stamped log (entries read with their
passwords masked, delays, presences, commands and replies, stats and the
summary); standard output the traffic of every display (SEND:/RECV: blocks,
the SASL payload masked), connect-failure notices and the errors of sessions
that ended.

Exit status: 0 after RUN_SECONDS with every display online, 3 with any not
online; 1 after a bad setting, a bad credentials file or a metrics address
that cannot be bound; 2 for an unknown argument. A stop signal (SIGINT,
SIGTERM, SIGHUP) ends the process by that signal.
)";
}

}  // namespace fleetsim::config
