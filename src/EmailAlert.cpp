#include "EmailAlert.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "emailalert_config.h"
#include "quillo.h"
#include "tcpstuff.h"

namespace {

constexpr int kTimeTextBytes = 40;
constexpr int kMachineAddressBytes = 20;
constexpr int kMachineAddressRead = 19;   // bytes read from the address command at most
constexpr int kLineBytes = 80;            // the line buffer
constexpr int kServerLineRead = 80;       // the first read: at most 79 characters
constexpr int kRecipientLineRead = 60;    // every later read: at most 59 characters
constexpr int kSenderBytes = 255;
constexpr int kTestWordLength = 4;
constexpr char kTestWord[] = "test";
constexpr int kYearBase = 1900;

// The address of interface net0, as the listing gives it after "inet addr".
constexpr char kAddressCommand[] =
    "ifconfig net0|awk '/inet addr/{FS=\"[: ]*\";$0=$0;print $4;exit}'";
// The interface whose address the alert names when the command prints none.
constexpr char kAddressInterface[] = "net0";
constexpr char kNullDevice[] = "/dev/null";

// The local syslog socket, read as openlog(kLogIdent, LOG_PID, LOG_MAIL)
// would have it. The program writes to it itself so that a daemon that stops
// reading cannot hold the run: a line the socket does not take at once is
// dropped.
constexpr char kLogSocket[] = "/dev/log";
constexpr char kLogIdent[] = "EmailAlert";
constexpr int kLogFacility = LOG_MAIL;
constexpr int kLogLineBytes = 1024;  // RFC 3164 section 4.1: a syslog packet has at most 1024 bytes
// One message: the words, a recipient of at most 47 characters and a reason
// of at most 300 (a server's reply line among them).
constexpr int kLogMessageBytes = 512;

// Attempts of every mail: the first and one more at once, in the first pass
// and in each round alike.
constexpr int32_t kRetries = 1;
constexpr int32_t kInterval = 0;

// The rounds for recipients whose mails failed temporarily. The first waits
// a minute, so that a relay back within a minute (a restart, a failover) has
// the alert within about one; each further one waits twice as long, at most
// five minutes, so that greylisting's usual five minutes pass by the third.
constexpr long long kMillisPerSecond = 1000;
constexpr long long kNanosPerMilli = 1000 * 1000;
constexpr long long kFirstRoundWaitMs = 60 * kMillisPerSecond;
constexpr long long kLongestRoundWaitMs = 300 * kMillisPerSecond;
// A wait looks at the stop flag at least this often, so that a stop ends it
// within a second even when the signal came just before the wait began.
constexpr long long kStopCheckMs = 200;
// Deferred recipients held at most. An alert list is a handful of on-call
// addresses; a hundred covers any list a site keeps in /etc/mail_addr
// (beyond that a list address on the relay is the better tool), and the
// table takes about 100 KB.
constexpr int kMostDeferred = 100;
constexpr int kReasonBytes = 320;  // a reason from sendfailure and the words of this module
constexpr char kStoppedReason[] = "stopped before a further attempt";
// What stops the rounds: systemctl stop, an operator's Ctrl-C, a hang-up.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Exit statuses besides the result of closing the address file.
constexpr int kConfigurationFailed = -1;  // 255
constexpr int kSomeoneGivenUp = 1;

constexpr char kAlertSubject[] = "CPU Fan is damaged";
constexpr char kTestSubject[] = "Address Test";
constexpr char kTestText[] = "This mail only used to test if the address is right";

// The longest tokens that the read limits let through, with their NUL.
constexpr int kServerTokenBytes = kLineBytes;
constexpr int kRecipientTokenBytes = kRecipientLineRead;

static_assert(sizeof kBuiltinSender - 1 <= static_cast<size_t>(kFieldChars),
              "the sender must fit the mail's sender field whole");
static_assert(sizeof kBuiltinSender <= static_cast<size_t>(kSenderBytes), "the sender must fit its buffer");
static_assert(kServerLineRead <= kLineBytes && kRecipientLineRead <= kLineBytes, "reads must fit the line buffer");
static_assert(kServerTokenBytes <= kServerBytes, "a server token must fit the request");
static_assert(kRecipientTokenBytes <= kToBytes, "a recipient token must fit the request");
// The scan widths below are these capacities less their NUL.
static_assert(kServerTokenBytes - 1 == 79 && kRecipientTokenBytes - 1 == 59, "scan widths");
static_assert(sizeof(sockaddr_un{}.sun_path) > sizeof kLogSocket, "the syslog socket's path must fit");
static_assert(kLogMessageBytes < kLogLineBytes, "a message and its prefix must fit one syslog line");

int logfd = -1;  // the syslog socket of this run, or -1

// A recipient whose mail failed temporarily, kept for the next round with
// its mail's Date and Message-ID.
struct deferredmail {
    alert_request request;
    mailstamp stamp;
    char reason[kReasonBytes];  // why its last attempt failed
};

// The run's rounds.
deferredmail deferred[kMostDeferred];
int deferredcount;
int givenupcount;
long long runstartms;  // the run's start on the monotonic clock
long long firstwaitms = kFirstRoundWaitMs;
long long longestwaitms = kLongestRoundWaitMs;
long long retryms = kRetrySeconds * kMillisPerSecond;
volatile sig_atomic_t stopping;  // a stop signal came
struct sigaction savedactions[kStopSignalCount];

long long nowms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * kMillisPerSecond + ts.tv_nsec / kNanosPerMilli;
}

// Connects to the syslog socket; without one, lines are dropped.
bool openmaillog() {
    if (logfd >= 0) return true;
    logfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (logfd < 0) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s", kLogSocket);
    if (connect(logfd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    close(logfd);
    logfd = -1;
    return false;
}

void closemaillog() {
    if (logfd >= 0) close(logfd);
    logfd = -1;
}

// One line to syslog at `severity`, in the form of RFC 3164 that the C
// library's syslog() writes: <priority>Mmm dd hh:mm:ss EmailAlert[pid]: text.
// Never waits: a line the socket does not take at once is dropped. A daemon
// that went away is looked for again at the next line.
void maillog(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void maillog(int severity, const char* format, ...) {
    if (!openmaillog()) return;
    char text[kLogMessageBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) local = tm{};
    int month = local.tm_mon >= 0 && local.tm_mon < kMonthsPerYear ? local.tm_mon : 0;
    char line[kLogLineBytes];
    int n = snprintf(line, sizeof line, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: %s", kLogFacility | severity,
                          kMonthNames[month], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kLogIdent,
                          static_cast<long>(getpid()), text);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (send(logfd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        closemaillog();
}

// A configuration failure: one line on standard output, the same in syslog.
int configurationfailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
int configurationfailure(const char* format, ...) {
    char text[kLogMessageBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printf("%s\n", text);
    maillog(LOG_ERR, "%s", text);
    return kConfigurationFailed;
}

// The local time of the run: year-month-day hour:minute:second, unpadded.
void maketimetext(char* text, size_t size) {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) local = tm{};
    snprintf(text, size, "%d-%d-%d %d:%d:%d", local.tm_year + kYearBase, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Sends standard error to the null device while the address command runs:
// what the command says of a missing ifconfig or net0 the fallback covers.
// Returns the saved standard error, or -1 when it stays as it is.
int quietstderr() {
    fflush(stderr);
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int null = open(kNullDevice, O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) == STDERR_FILENO) {
        close(null);
        return saved;
    }
    if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    return -1;
}

void restorestderr(int saved) {
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
}

// The address command's output less its last character (the line feed);
// when it prints nothing or cannot be started, the address of net0, else of
// the first interface that is up and not loopback; else empty.
void readmachineaddress(char* address) {
    address[0] = '\0';
    int saved = quietstderr();
    FILE* pipe = popen(kAddressCommand, "r");
    if (pipe != nullptr) {
        size_t n = 0;
        while (n < static_cast<size_t>(kMachineAddressRead)) {
            size_t got = fread(address + n, 1, kMachineAddressRead - n, pipe);
            if (got == 0) break;
            n += got;
        }
        address[n] = '\0';
        if (n > 0) address[n - 1] = '\0';
        pclose(pipe);
    }
    restorestderr(saved);
    if (address[0] == '\0') getinterfaceaddress(kAddressInterface, address, kMachineAddressBytes);
}

bool istestmode(const char* argument) { return strncmp(argument, kTestWord, kTestWordLength) == 0; }

// The event code as atoi reads it; strtol gives the same value without
// overflowing on a long run of digits.
long eventcode(const char* argument) { return strtol(argument, nullptr, 10); }

void compose(alert_request* request, const char* argument, const char* timetext, const char* address) {
    if (istestmode(argument)) {
        snprintf(request->subject, sizeof request->subject, "%s", kTestSubject);
        snprintf(request->text, sizeof request->text, "%s", kTestText);
        return;
    }
    snprintf(request->subject, sizeof request->subject, "%s", kAlertSubject);
    if (eventcode(argument) == kCpu1Event)
        snprintf(request->text, sizeof request->text, "Alert: %s  %s The Fan of CPU1 had stoped", timetext,
                      address);
    else
        snprintf(request->text, sizeof request->text, "Alert: %s  %s The Fan of CPU2 had stoped", timetext,
                      address);
}

// A recipient given up: standard error and syslog, in the same words.
void giveup(const char* to, const char* reason) {
    fprintf(stderr, "EmailAlert: gave up on %s: %s\n", to, reason);
    maillog(LOG_ERR, "gave up on %s: %s", to, reason);
    ++givenupcount;
}

// The wait before round `round` (1 for the first).
long long roundwaitms(int round) {
    long long wait = firstwaitms;
    for (int k = 1; k < round && wait < longestwaitms; ++k) wait *= 2;
    return wait < longestwaitms ? wait : longestwaitms;
}

// Whether round `round` may still begin if it waits from now.
bool roundfits(int round) { return nowms() + roundwaitms(round) <= runstartms + retryms; }

// A mail failed temporarily: it waits for round `round`, with a warning in
// syslog, or is given up when that round would begin past the deadline.
bool mayretry(const char* to, const char* reason, int round) {
    if (!roundfits(round)) {
        giveup(to, reason);
        return false;
    }
    long long wait = roundwaitms(round);
    maillog(LOG_WARNING, "deferred %s: %s; next attempt in %lld s", to, reason,
            (wait + kMillisPerSecond - 1) / kMillisPerSecond);
    return true;
}

enum class Outcome { kDelivered, kTemporary, kPermanent, kStopped };

// 1 + retries attempts of one mail, each with the mail's stamp, so that
// every transfer carries the same Date and Message-ID. The kind of the last
// failure decides. A stop signal ends it before a further attempt.
Outcome attempt(alert_request* request, mailstamp* stamp) {
    char from[kSenderBytes] = {};
    memcpy(from, kBuiltinSender, sizeof kBuiltinSender);
    for (;;) {
        setmailstamp(stamp);
        int sent = Send(request->server, from, request->to, request->subject, request->text);
        getmailstamp(stamp);
        if (sent) {
            maillog(LOG_INFO, "delivered to %s: server replied \"%s\"", request->to, sendaccepted());
            return Outcome::kDelivered;
        }
        if (request->retries <= 0)
            return sendfailurekind() == kTemporaryFailure ? Outcome::kTemporary : Outcome::kPermanent;
        if (request->interval > 0) sleep(static_cast<unsigned>(request->interval));
        if (stopping) return Outcome::kStopped;
        --request->retries;
    }
}

void onstop(int) { stopping = 1; }

// From the end of the first pass on, a stop signal only sets the flag, and
// the waits and the rounds end on it.
void catchstops() {
    struct sigaction action {};
    action.sa_handler = onstop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a dialogue under way goes on; its waits have deadlines
    for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &action, &savedactions[i]);
}

void restorestops() {
    for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &savedactions[i], nullptr);
}

// Waits `ms` milliseconds. False when a stop signal came first.
bool pausefor(long long ms) {
    long long until = nowms() + ms;
    for (;;) {
        if (stopping) return false;
        long long left = until - nowms();
        if (left <= 0) return true;
        long long slice = left < kStopCheckMs ? left : kStopCheckMs;
        timespec ts{static_cast<time_t>(slice / kMillisPerSecond),
                    static_cast<long>(slice % kMillisPerSecond * kNanosPerMilli)};
        nanosleep(&ts, nullptr);  // a signal ends it early
    }
}

// Gives up every deferred recipient, each with its last reason or `reason`.
void giveupdeferred(const char* reason) {
    for (int i = 0; i < deferredcount; ++i)
        giveup(deferred[i].request.to, reason != nullptr ? reason : deferred[i].reason);
    deferredcount = 0;
}

// Round `round`: each deferred recipient once more, in file order. Those
// delivered or given up leave the table; the others wait for the next round.
void runround(int round) {
    int kept = 0;
    for (int i = 0; i < deferredcount; ++i) {
        deferredmail& mail = deferred[i];
        Outcome outcome = Outcome::kStopped;
        if (!stopping) {
            mail.request.retries = kRetries;
            mail.request.interval = kInterval;
            outcome = attempt(&mail.request, &mail.stamp);
        }
        if (outcome == Outcome::kDelivered) continue;
        if (outcome == Outcome::kStopped || stopping) {
            giveup(mail.request.to, kStoppedReason);
            continue;
        }
        if (outcome == Outcome::kPermanent) {
            giveup(mail.request.to, sendfailure());
            continue;
        }
        if (!mayretry(mail.request.to, sendfailure(), round + 1)) continue;  // the next round would be too late
        snprintf(mail.reason, sizeof mail.reason, "%s", sendfailure());
        if (kept != i) deferred[kept] = mail;
        ++kept;
    }
    deferredcount = kept;
}

// The rounds after the first pass, until no recipient is deferred.
void runrounds() {
    if (deferredcount == 0) return;
    catchstops();
    for (int round = 1; deferredcount > 0; ++round) {
        if (stopping || !roundfits(round)) {
            giveupdeferred(stopping ? kStoppedReason : nullptr);
        } else if (!pausefor(roundwaitms(round))) {
            giveupdeferred(kStoppedReason);
        } else {
            runround(round);
        }
    }
    restorestops();
}

void printusage() {
    printf(
        "Usage: EmailAlert CODE\n"
        "       EmailAlert test\n"
        "Mails a CPU fan alert to every recipient of %s: CODE 65793 names\n"
        "CPU1, any other code CPU2. An argument that begins with \"test\" sends\n"
        "test mails instead, to check the addresses.\n"
        "  -h, --help   show this help and exit\n"
        "  --version    show the version and exit\n"
        "A mail that fails temporarily (no connection, a 4xx reply) is tried again\n"
        "in rounds after 1, 2, 4, 5, 5, ... minutes, for up to %lld s after the\n"
        "start; SIGTERM, SIGINT or SIGHUP gives those recipients up at once.\n"
        "Exit status: 0 when every recipient got the mail, 1 when a recipient was\n"
        "given up (named on standard error and in syslog), 255 when the address\n"
        "file cannot be used. See EmailAlert(8).\n",
        kAddressFile, kRetrySeconds);
}

// Reads the address file and sends every recipient its mail: -1 on a
// configuration failure, 1 when a recipient was given up, else the result of
// closing the file.
int readandsend(const char* argument, const char* path, const char* timetext, const char* address) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return configurationfailure("Can not open special file");
    char line[kLineBytes];
    char servertoken[kServerTokenBytes];
    int failed = 0;
    if (fgets(line, kServerLineRead, file) == nullptr) {
        failed = configurationfailure("The is empty");
    } else if (sscanf(line, "SMTP: %79s", servertoken) != 1) {
        failed = configurationfailure("No SMTP server on the first line of %s", path);
    } else if (in_addr parsed{}; inet_aton(servertoken, &parsed) == 0) {
        // Host names are never looked up: such a server would get every
        // connection attempt, to the address all bits set.
        failed = configurationfailure("The SMTP server \"%s\" on the first line of %s is not an address: "
                                      "it must be a dotted IPv4 address such as 192.0.2.25", servertoken, path);
    }
    if (failed != 0) {
        fclose(file);
        return failed;
    }
    alert_request request{};
    snprintf(request.server, sizeof request.server, "%s", servertoken);
    bool named = false;
    while (fgets(line, kRecipientLineRead, file) != nullptr) {
        char token[kRecipientTokenBytes];
        if (sscanf(line, "MAIL ADDRESS: %59s", token) != 1) continue;
        if (!named) {
            // Once per run and before the first connection: a slow host
            // database then costs the run its deadline once, and never
            // holds a relay's connection idle.
            char name[kMachineNameBytes];
            getmachinename(name, sizeof name);
            setmachinename(name);
            named = true;
        }
        snprintf(request.to, sizeof request.to, "%s", token);
        compose(&request, argument, timetext, address);
        request.retries = kRetries;
        request.interval = kInterval;
        alert_mail(&request);
    }
    runrounds();
    if (fclose(file) != 0) return kConfigurationFailed;
    return givenupcount > 0 ? kSomeoneGivenUp : 0;
}

// Opens each of the standard descriptors that is closed on the null device,
// so that no socket or file of the run becomes standard error.
void openstandarddescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open(kNullDevice, O_RDWR);  // the lowest free descriptor: fd itself
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int alert_mail(alert_request* request) {
    mailstamp stamp{};  // a new mail
    Outcome outcome = attempt(request, &stamp);
    if (outcome == Outcome::kDelivered) return kDelivered;
    if (outcome != Outcome::kTemporary) {
        giveup(request->to, outcome == Outcome::kStopped ? kStoppedReason : sendfailure());
        return kGivenUp;
    }
    if (deferredcount >= kMostDeferred) {
        char reason[kReasonBytes];
        snprintf(reason, sizeof reason, "%s; not kept for a later round: %d recipients wait already",
                      sendfailure(), kMostDeferred);
        giveup(request->to, reason);
        return kGivenUp;
    }
    if (!mayretry(request->to, sendfailure(), 1)) return kGivenUp;
    deferredmail& mail = deferred[deferredcount++];
    mail.request = *request;
    mail.stamp = stamp;
    snprintf(mail.reason, sizeof mail.reason, "%s", sendfailure());
    return kDeferred;
}

void setroundwaits(long long firstms, long long longestms, long long retrydeadlinems) {
    firstwaitms = firstms >= 0 ? firstms : kFirstRoundWaitMs;
    longestwaitms = longestms >= 0 ? longestms : kLongestRoundWaitMs;
    retryms = retrydeadlinems >= 0 ? retrydeadlinems : kRetrySeconds * kMillisPerSecond;
}

int runalert(const char* argument, const char* path) {
    runstartms = nowms();
    deferredcount = 0;
    givenupcount = 0;
    stopping = 0;
    char timetext[kTimeTextBytes];
    char address[kMachineAddressBytes];
    maketimetext(timetext, sizeof timetext);
    readmachineaddress(address);
    int status = readandsend(argument, path, timetext, address);
    setmachinename("");
    closemaillog();
    return status;
}

int main(int argc, char** argv) {
    openstandarddescriptors();
    const char* argument = argc > 1 ? argv[1] : "";
    if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
        printusage();
        return 0;
    }
    if (strcmp(argument, "--version") == 0) {
        printf("EmailAlert %s\n", kVersion);
        return 0;
    }
    return runalert(argument, kAddressFile);
}
