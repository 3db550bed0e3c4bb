// The process-wide log on standard error, and the plain writer of standard output.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace fleetsim::support {

// Writes one log line: local time as "YYYY/MM/DD HH:MM:SS ", the text, and a
// line end when the text has none. One write per line, so lines of different
// threads never mix.
void log(std::string_view text);

// Logs the text, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view text);

// The line `log` would write for `text` at local time `when` (no I/O).
std::string format_log_line(const std::tm& when, std::string_view text);

// Writes a block to standard output, unchanged (no timestamp, no line end
// added) and whole: blocks of different threads never mix. Shared by the
// traffic log, notices and the error callback. Both streams are written by
// a thread of their own, in batches, so a slow reader does not hold up the
// callers until 64 MiB are waiting.
void write_stdout(std::string_view block);

// Returns once everything logged and written so far has reached the streams.
void flush_output();

// From now on SIGINT, SIGTERM and SIGHUP end the process only after what was
// written has reached the streams, by the same signal (so with the same exit
// status). Call before any other thread exists: it blocks the signals, and
// threads inherit that.
void end_by_signal_after_flushing();

// Runs `hook` on a stop signal, after what was written so far has reached
// the streams and before the process ends (what it writes reaches them too).
// Set once, before the signals can arrive.
void on_stop_signal(std::function<void()> hook);

// Tests capture the log or standard output by installing a sink; an empty
// function restores the real stream. Not for use while other threads log.
using LineSink = std::function<void(std::string_view)>;
void set_log_sink(LineSink sink);
void set_stdout_sink(LineSink sink);

}  // namespace fleetsim::support
