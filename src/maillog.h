// maillog: the program's lines for the operator, in syslog and on the
// standard streams.
//
// Syslog lines go to the local socket /dev/log in the form that the C
// library's syslog() writes; one that a busy daemon does not take at once
// waits for it briefly (100 ms in all in a run), so that a daemon that
// stops reading cannot hold a run. Lines on a standard stream that systemd connected to
// the journal carry their priority as a "<N>" prefix instead, and are not
// sent to syslog as well, so that the journal holds each line once.
#ifndef EMAILALERT_MAILLOG_H
#define EMAILALERT_MAILLOG_H

#include <stdio.h>

// The local syslog socket, and how the lines name their sender: as
// openlog("EmailAlert", LOG_PID, LOG_MAIL) would have it.
constexpr char kLogSocket[] = "/dev/log";
constexpr char kLogIdent[] = "EmailAlert";

// One line to syslog at `severity` (LOG_ERR, LOG_WARNING, LOG_INFO): the
// text that `format` makes, cut to 511 characters.
void maillog(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Closes the syslog socket (the end of a run); the next line opens it
// again, and may wait for the daemon anew.
void closemaillog();

// 1 when systemd connected `stream` to the journal: the environment's
// JOURNAL_STREAM names the device and inode of the stream's descriptor.
int tojournal(FILE* stream);

// An error the operator must see, once in each place: `shown` and a line end
// on `stream`, and `logged` in syslog at LOG_ERR. When `stream` goes to the
// journal, only `journaled` goes there, behind the prefix "<3>", and nothing
// to syslog. Flushes the stream.
void reporterror(FILE* stream, const char* shown, const char* journaled, const char* logged);

#endif
