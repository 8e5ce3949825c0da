// EmailAlert: mails a CPU-fan alert, or a test mail, to every recipient of
// the address file through the SMTP server that the file names.
#ifndef EMAILALERT_EMAILALERT_H
#define EMAILALERT_EMAILALERT_H

#include <stdint.h>

#include "check.h"   // checklimits
#include "relays.h"  // alert_request

// The address file the installed program reads.
constexpr char kAddressFile[] = "/etc/mail_addr";

// The event code that names CPU1; every other code names CPU2.
constexpr long kCpu1Event = 0x10101;  // 65793

// alert_mail's results.
constexpr int kDelivered = 0;
constexpr int kGivenUp = 1;
constexpr int kDeferred = 2;  // kept for the run's later rounds

// Delivers one request with the built-in sender: 1 + retries attempts at
// most (one only when retries is 0 or less), with `interval` seconds before
// each further one. Counts `retries` down in the record.
// The mail is dated when its first attempt begins, and every transfer of it
// carries that Date and one Message-ID.
// Returns kDelivered when the mail was delivered. When the last attempt
// failed temporarily (see sendfailurekind) and the run's first round may
// still begin before its deadline, the request, its mail's Date and
// Message-ID and the reason are kept for the rounds that runalert runs, and
// it returns kDeferred. Otherwise it returns
// kGivenUp: a given-up recipient gets one line on standard error that names
// it and says why, and the same words in syslog. A delivery gets a syslog
// line with the server's reply.
int alert_mail(alert_request* request);

// The whole run of the program on the address file at `path`, with the
// program's first argument (an empty text when there is none): one pass over
// the recipients, then rounds for those deferred. Before round k the run
// waits drawroundwait(k) from the end of the pass or round before it, and
// logs each deferral with that wait; the round tries each deferred
// recipient once more in file order, two attempts each, until one of them
// finds the relay taking no mail at all (no connection, a 421 greeting):
// the rest of that round's recipients wait for the next. A round begins only
// before kRetrySeconds after the start, on a clock that counts a suspend;
// every recipient still deferred then is given up with its last reason. A
// mail whose dot line got no reply is transferred at most 3 times in all.
// A SIGTERM, SIGINT or SIGHUP (unless the caller ignores it) ends every wait
// of the run within a fraction of a second, and every recipient not yet
// delivered is given up, the rest of the file's too: "stopped before a
// further attempt", or "stopped while the relay was answering; it may have
// arrived" when its dot line had gone out.
// A login that the relay refuses (535 or 534) is tried no more in the run:
// every recipient not yet delivered is given up with that reply at once.
// Returns -1 when the file cannot be opened ("Can not open special file"),
// is empty ("The is empty"), names no server on its first line, a server
// that is not an address or a host name, or settings that cannot be used
// (one line on standard output and in syslog each time, no mail); 1 when a recipient was given up; otherwise the
// result of closing the file: 0 when every recipient was delivered.
// Logs to the syslog socket /dev/log, never waiting for it.
int runalert(const char* argument, const char* path);

// The operator's check of the address file at `path`, as --check runs
// it: the run's set-up (its stop signals, the host's name), runcheck
// (check.h) and the run's end (every secret wiped). No mail is sent, and no
// round follows. Returns runcheck's status: 0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN.
int checkrelays(const char* path, const checklimits* limits);

// The wait before round `round` (1 for the first) in milliseconds: its
// nominal length is 60 s x 2^(round-1), at most 300 s, and the wait is drawn
// uniformly between half of that and the whole, from the kernel's random
// source. It is cut to `leftms`, the time left before the deadline; -1 when
// even half the nominal length is more than that.
long long drawroundwait(int round, long long leftms);

// Sets the rounds' timing in milliseconds (tests shorten it): the wait
// before the first round, the longest wait, and how long after the run's
// start a round may begin. A negative value restores that default.
void setroundwaits(long long firstms, long long longestms, long long retryms);

#endif
