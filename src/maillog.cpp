// maillog: syslog lines on /dev/log in the C library's form, and the
// operator's errors on a standard stream or in the journal.
#include "maillog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "quillo.h"  // kMonthNames
#include "tcpstuff.h"  // clockms

namespace {

constexpr int kLogFacility = LOG_MAIL;
constexpr int kLogLineBytes = 1024;  // RFC 3164 section 4.1: a syslog packet has at most 1024 bytes
// One message: the words, a recipient of at most 47 characters and a reason
// of at most 300 (a server's reply line among them).
constexpr int kLogMessageBytes = 512;
constexpr int kDecimal = 10;
constexpr char kJournalStream[] = "JOURNAL_STREAM";  // "DEVICE:INODE", systemd.exec(5)
// A busy daemon's queue is full for a moment: a line it does not take at
// once is tried again, for this long in all in a run, so that a burst of
// runs (one event, many alerts) loses no line while a daemon that stopped
// reading still costs a run no more than this.
constexpr long long kMostSyslogWaitMs = 100;

static_assert(sizeof(sockaddr_un{}.sun_path) > sizeof kLogSocket, "the syslog socket's path must fit");
static_assert(kLogMessageBytes < kLogLineBytes, "a message and its prefix must fit one syslog line");

int logfd = -1;     // the syslog socket of this run, or -1
bool logconnected;  // logfd reaches the daemon
long logpid;        // this process's ID, for the lines; 0: not asked yet
long long logwaitedms;  // how long this run waited for the daemon so far

// Connects to the syslog socket; without a daemon, lines are dropped. A
// socket that found no daemon is kept, and only its connect is tried again
// at the next line.
bool openmaillog() {
    if (logconnected) return true;
    if (logfd < 0) logfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (logfd < 0) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s", kLogSocket);
    logconnected = connect(logfd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    return logconnected;
}

// One message, in the form of RFC 3164 that the C library's syslog() writes:
// <priority>Mmm dd hh:mm:ss EmailAlert[pid]: text. A line the socket does
// not take at once waits for room, kMostSyslogWaitMs in all in a run, and
// is dropped then. A daemon that went away is looked for again at the next
// line.
void logtext(int severity, const char* text) {
    if (!openmaillog()) return;
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) local = tm{};
    int month = local.tm_mon >= 0 && local.tm_mon < kMonthsPerYear ? local.tm_mon : 0;
    char line[kLogLineBytes];
    int n = snprintf(line, sizeof line, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: %.*s", kLogFacility | severity,
                     kMonthNames[month], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kLogIdent,
                     logpid != 0 ? logpid : (logpid = static_cast<long>(getpid())), kLogMessageBytes - 1, text);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    for (;;) {
        if (send(logfd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        long long left = kMostSyslogWaitMs - logwaitedms;
        if (left <= 0) return;  // dropped: the run's wait for the daemon is spent
        long long before = clockms();
        pollfd p{logfd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
        logwaitedms += clockms() - before;
    }
    closemaillog();
}

}  // namespace

void maillog(int severity, const char* format, ...) {
    char text[kLogMessageBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logtext(severity, text);
}

void closemaillog() {
    if (logfd >= 0) close(logfd);
    logfd = -1;
    logconnected = false;
    logwaitedms = 0;  // the next run waits its own
}

int tojournal(FILE* stream) {
    const char* named = getenv(kJournalStream);
    if (named == nullptr || named[0] == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long device = strtoull(named, &end, kDecimal);
    if (errno != 0 || end == named || *end != ':') return 0;
    const char* inodetext = end + 1;
    unsigned long long inode = strtoull(inodetext, &end, kDecimal);
    if (errno != 0 || end == inodetext || *end != '\0') return 0;
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode
               ? 1
               : 0;
}

void reporterror(FILE* stream, const char* shown, const char* journaled, const char* logged) {
    if (tojournal(stream)) {
        fprintf(stream, "<%d>%s\n", LOG_ERR, journaled);
    } else {
        fprintf(stream, "%s\n", shown);
        logtext(LOG_ERR, logged);
    }
    fflush(stream);
}
