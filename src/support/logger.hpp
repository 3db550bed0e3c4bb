// The process-wide log on standard error, and the plain writer of standard output.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fleetsim::support {

// Writes one log line: local time as "YYYY/MM/DD HH:MM:SS ", the text, and a
// line end when the text has none. One write per line, so lines of different
// threads never mix. The text is one line: control characters in it (C0 and
// DEL, line ends included) are written escaped (see escape_log_text), so a
// value from outside can never start a line of its own.
void log(std::string_view text);

// Logs the text, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view text);

// The line `log` would write for `text` at local time `when` (no I/O).
std::string format_log_line(const std::tm& when, std::string_view text);

// `text` with every C0 control character and DEL written as an escape:
// "\n", "\r", "\t", and "\xNN" (two lowercase hex digits) for the others;
// every other byte (UTF-8, invalid or not) is kept as it is. A single line
// end at the very end is the line's own end and stays.
std::string escape_log_text(std::string_view text);

// Writes a block to standard output, unchanged (no timestamp, no line end
// added) and whole: blocks of different threads never mix. Shared by the
// traffic log, notices and the error callback. Both streams are written by
// a thread of their own, in batches, so a slow reader never holds up the
// callers: writing never waits.
void write_stdout(std::string_view block);

// One display's part of standard output's buffer: the bytes of its traffic
// log that were handed over and are not written yet. Standard output takes
// what a display reads, and a server decides how much that is; so once the
// buffer holds more than its limit, a display that holds at least an even
// part of it (the limit over the displays with bytes waiting) is asked to
// stop reading (output_full_for) until the next batch has been written, and
// only that display waits.
class OutputShare;
std::shared_ptr<OutputShare> new_output_share();
void write_stdout(std::string_view block, const std::shared_ptr<OutputShare>& share);
// True while the display owning `share` should stop reading: standard
// output's buffer is over its limit and the display holds at least its even
// part of it, or standard error's buffer is over its limit (its lines are
// not kept per display, so then every display waits).
bool output_full_for(const OutputShare& share);
// Runs `resume` once, on the output thread, after the next batch has been
// written (at once, on the calling thread, when nothing is waiting).
void when_output_written(std::function<void()> resume);

// Bytes that may wait on each stream before readers are asked to wait.
inline constexpr std::size_t kOutputLimit = 64u << 20;

// Returns once everything logged and written so far has reached the streams.
void flush_output();

// How long the output thread lets blocks gather after each batch it wrote
// (kDefaultOutputGather unless set): the longest a line waits before it is
// written while lines keep coming, and under load the interval between two
// writes per stream. Any thread, any time; it applies from the next batch.
inline constexpr std::chrono::microseconds kDefaultOutputGather{20000};
void set_output_gather(std::chrono::microseconds gather);

// From now on SIGINT, SIGTERM and SIGHUP end the process by the same signal
// (so with the same exit status), after what was written has reached the
// streams or kStopFlushLimit has passed, whichever comes first: a reader
// that stopped reading cannot keep the process alive. Call before any other
// thread exists: it blocks the signals, and threads inherit that.
void end_by_signal_after_flushing();
inline constexpr std::chrono::seconds kStopFlushLimit{3};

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
