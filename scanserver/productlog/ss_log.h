// The product log (`ss_log_*`): "/Library/Logs/Tavrel Anti-Virus.log", or the path named by
// `LogFilePath` in the managed copy and then the local common settings file. The scan server
// writes the log texts that the on-access and update services send it as notification records,
// one line "<source id>: <time> <line>" per line of text, the time local and in one form for
// every sender ("2026-12-16 07:33:45"); senders put no time of their own before their lines.
//
// The file is opened for appending without following a link in its place and only when it is a
// regular file: a link or FIFO planted at the path is refused. It names every user's files and
// threats, so a log the server creates gets mode 0640, owner root and the administrators' group;
// a file already in place keeps its owner and mode.
//
// Not for: the system log, or the on-access service's own scan log.
// Threads: the main thread of the scan server only.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Takes the configured path and opens it, creating its folder when missing. A failure logs
// "ss_log_init: Error creating log file - %s." and leaves the module without a file.
void ss_log_init();
void ss_log_destroy();
// Destroy, then init: the settings may name another path, and the file may have been rotated.
void ss_log_reload();

// Writes each line of `text` as "<sourceId>: <time> <line>\n" with its own write; an empty line
// is "<sourceId>: <time>\n", and a line that begins with a time in the log's form followed by a
// blank (a threat line, stamped when detected) keeps that time instead of a second one. A final
// line feed ends the last line rather than starting an empty one. Text that is not valid UTF-8
// writes nothing. When the file is closed it is opened first. A file deleted while in use is
// noticed at the first text 10 ms or more after the last check (or after 64 KiB of lines),
// created again, and given the lines written since that check before the new ones, so no line
// is lost. The level is not used.
void ss_log_log(int level, std::string_view sourceId, std::string_view text);

// Truncates the open file to zero length; "ss_log_purge: ftruncate failed" on failure.
void ss_log_purge();

// The resolved path in use, "" while destroyed; for tests.
std::string ss_log_path();

} // namespace tavrel
