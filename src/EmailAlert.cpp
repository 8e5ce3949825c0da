// EmailAlert: the program: its arguments, the alert's text and the machine's
// address, the first pass over the recipients and the rounds for those
// deferred, the stop signals, and who was given up.
#include "EmailAlert.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

#include "emailalert_config.h"
#include "check.h"
#include "maillog.h"
#include "oauth2.h"
#include "quillo.h"
#include "relays.h"
#include "settings.h"
#include "tcpstuff.h"

namespace {

constexpr int kTimeTextBytes = 40;
constexpr int kMachineAddressBytes = 20;
constexpr int kMachineAddressRead = 19;   // bytes read from the address command at most
constexpr int kTestWordLength = 4;
constexpr char kTestWord[] = "test";
constexpr char kOptionPrefix[] = "--";  // an argument that begins so is an option, never an event code
constexpr int kYearBase = 1900;

// The address of interface net0, as the listing gives it after "inet addr".
constexpr char kAddressCommand[] =
    "ifconfig net0|awk '/inet addr/{FS=\"[: ]*\";$0=$0;print $4;exit}'";
// The interface whose address the alert names when the command prints none.
constexpr char kAddressInterface[] = "net0";
constexpr char kNullDevice[] = "/dev/null";

// Attempts of every mail: the first and one more at once, in the first pass
// and in each round alike.
constexpr int32_t kRetries = 1;
constexpr int32_t kInterval = 0;

// The rounds for recipients whose mails failed temporarily. The first waits
// up to a minute, so that a relay back within a minute (a restart, a
// failover) has the alert within about one; each further one up to twice as
// long, at most five minutes, so that greylisting's usual five minutes pass
// by the third. Each wait is drawn at random between half its length and the
// whole, so that runs started together (one event, many hosts) come back at
// times of their own, not as a herd that meets a busy relay's limit again.
constexpr long long kNanosPerMilli = 1000 * 1000;
constexpr long long kFirstRoundWaitMs = kFirstRoundSeconds * kMillisPerSecond;
constexpr long long kLongestRoundWaitMs = 5 * kFirstRoundWaitMs;
constexpr long long kShortestWaitShare = 2;  // a wait is at least its length over this
// Spreads the clock's nanoseconds over all 64 bits when the kernel has no
// random bits yet (Knuth's multiplicative hash, 2^32 / the golden ratio).
constexpr unsigned long long kScrambler = 2654435761ULL;
// Deferred recipients held at most. An alert list is a handful of on-call
// addresses; a hundred covers any list a site keeps in /etc/mail_addr
// (beyond that a list address on the relay is the better tool), and the
// table takes about 100 KB.
constexpr int kMostDeferred = 100;
constexpr char kStoppedReason[] = "stopped before a further attempt";
constexpr char kStoppedAnsweringReason[] = "stopped while the relay was answering; it may have arrived";
// What stops the rounds: systemctl stop, an operator's Ctrl-C, a hang-up.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Exit statuses besides the result of closing the address file.
constexpr int kConfigurationFailed = -1;  // 255
constexpr int kSomeoneGivenUp = 1;

constexpr char kAlertSubject[] = "CPU Fan is damaged";
constexpr char kTestSubject[] = "Address Test";
constexpr char kTestText[] = "This mail only used to test if the address is right";

static_assert(sizeof kBuiltinSender - 1 <= static_cast<size_t>(kFieldChars),
              "the sender must fit the mail's sender field whole");
static_assert(kReasonBytes + kRecipientTokenBytes + 64 <= kMessageBytes, "a given-up line must fit");

// A recipient whose mail failed temporarily, kept for the next round with
// its mail's Date and Message-ID.
struct deferredmail {
    alert_request request;
    mailstamp stamp;
    int unconfirmed;            // transfers that got no reply to their dot line
    int lastrelay;              // the relay it was tried through last
    char reason[kReasonBytes];  // why its last attempt failed
};

// The run's rounds.
deferredmail deferred[kMostDeferred];
int deferredcount;
int givenupcount;
long long runstartms;  // the run's start on the run's clock
long long firstwaitms = kFirstRoundWaitMs;
long long longestwaitms = kLongestRoundWaitMs;
long long retryms = kRetrySeconds * kMillisPerSecond;
volatile sig_atomic_t stopping;  // a stop signal came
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

// The address command of the run, started at its start and read when the
// first alert is composed: it runs while the file is read and the relay's
// name and the host's are looked up (and, for test mails, whose text holds
// no address, while they are sent). It runs once a run, whatever comes of
// the file, and the run reads it to its end.
FILE* addresspipe;
bool addressknown;                         // its output read, the pipe closed
char machineaddress[kMachineAddressBytes];

// Starts the address command, its standard error on the null device: what
// it says of a missing ifconfig or net0 the fallback covers.
void startmachineaddress() {
    addressknown = false;
    machineaddress[0] = '\0';
    int saved = quietstderr();
    addresspipe = popen(kAddressCommand, "r");
    restorestderr(saved);
}

// The address command's output less its last character (the line feed);
// when it prints nothing or cannot be started, the address of net0, else of
// the first interface that is up and not loopback; else empty. The first
// call reads it and closes the pipe; the later ones give what it read.
const char* readmachineaddress() {
    if (addressknown) return machineaddress;
    addressknown = true;
    if (addresspipe != nullptr) {
        size_t n = 0;
        while (n < static_cast<size_t>(kMachineAddressRead)) {
            size_t got = fread(machineaddress + n, 1, kMachineAddressRead - n, addresspipe);
            if (got == 0) break;
            n += got;
        }
        machineaddress[n] = '\0';
        if (n > 0) machineaddress[n - 1] = '\0';
        pclose(addresspipe);
        addresspipe = nullptr;
    }
    if (machineaddress[0] == '\0') getinterfaceaddress(kAddressInterface, machineaddress, kMachineAddressBytes);
    return machineaddress;
}

bool istestmode(const char* argument) { return strncmp(argument, kTestWord, kTestWordLength) == 0; }

// The event code as atoi reads it; strtol gives the same value without
// overflowing on a long run of digits.
long eventcode(const char* argument) { return strtol(argument, nullptr, 10); }

// The mail of the mode. Only an alert's text holds the machine's address:
// a test mail leaves the address command running, to be read at the end.
void compose(alert_request* request, const char* argument, const char* timetext) {
    if (istestmode(argument)) {
        snprintf(request->subject, sizeof request->subject, "%s", kTestSubject);
        snprintf(request->text, sizeof request->text, "%s", kTestText);
        return;
    }
    const char* address = readmachineaddress();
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
    ++givenupcount;
    char shown[kMessageBytes];
    // A reason is at most kReasonBytes and a recipient a token: the line fits.
    if (snprintf(shown, sizeof shown, "%s: gave up on %s: %s", kLogIdent, to, reason) < 0) return;
    // The journal and syslog name the program themselves: their lines carry no label of their own.
    reporterror(stderr, shown, shown + sizeof kLogIdent + 1, shown + sizeof kLogIdent + 1);
}

// The nominal wait before round `round` (1 for the first): doubled each
// round, at most the longest.
long long roundwaitms(int round) {
    long long wait = firstwaitms;
    for (int k = 1; k < round && wait < longestwaitms; ++k) wait *= 2;
    return wait < longestwaitms ? wait : longestwaitms;
}

long long deadlinems() { return runstartms + retryms; }

// Whether round `round` may still begin, after its shortest wait from now.
bool roundfits(int round) { return clockms() + roundwaitms(round) / kShortestWaitShare <= deadlinems(); }

// 64 random bits from the kernel, which no two runs share; the time and
// the process ID would repeat over a fleet's runs.
unsigned long long randombits() {
    unsigned long long bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
    // Only early in a boot, before the kernel's pool is ready.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_nsec) * kScrambler ^ static_cast<unsigned long long>(getpid());
}

// The wait before round `round`, no later than the deadline; -1 when even
// its shortest wait ends past it.
long long drawwaitms(int round) { return drawroundwait(round, deadlinems() - clockms()); }

// A recipient given up for a stop: with the last failure of its mail,
// `last` (empty: it had none), so that the cause is never lost.
void giveupstopped(const char* to, const char* last) {
    char reason[kReasonBytes];
    if (last[0] == '\0' || snprintf(reason, sizeof reason, "%s; the last: %s", kStoppedReason, last) < 0)
        snprintf(reason, sizeof reason, "%s", kStoppedReason);
    giveup(to, reason);
}

// Why a mail that the outcome ends is given up.
void giveupfor(const char* to, Outcome outcome) {
    if (outcome == Outcome::kStopped) {
        giveupstopped(to, mailreason());
    } else if (outcome == Outcome::kStoppedAnswering) {
        giveup(to, kStoppedAnsweringReason);
    } else if (outcome == Outcome::kLoginRefused) {
        giveup(to, loginrefusal());
    } else if (outcome == Outcome::kUnconfirmedTooOften) {
        char reason[kReasonBytes];
        // A long reason loses its end, as any reason does at kReasonBytes.
        if (snprintf(reason, sizeof reason, "%s; sent %d times without a reply, so not again: the relay may have it",
                     mailreason(), kMostUnconfirmedSends) < 0)
            reason[0] = '\0';
        giveup(to, reason);
    } else {
        giveup(to, mailreason());
    }
}

void onstop(int signal) { stopping = signal; }

// From the start of the run, a stop signal only sets the flag: the waits of
// the transport and of the rounds end on it, and the run names everyone it
// gives up. No SA_RESTART: a call that waits returns at once. A signal that
// the caller ignores (nohup, a shell's background job) stays ignored. The
// handlers stay for the rest of the process: a signal after the run is done
// changes nothing.
void catchstops() {
    struct sigaction action {};
    action.sa_handler = onstop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : kStopSignals) {
        struct sigaction before {};
        if (sigaction(signal, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal, &before, nullptr);  // at once: nothing can come in between that the caller ignored
    }
    setstopflag(&stopping);
}

// Waits `ms` milliseconds. False when a stop signal came first.
bool pausefor(long long ms) {
    long long until = clockms() + ms;
    for (;;) {
        if (stopping) return false;
        long long left = until - clockms();
        if (left <= 0) return true;
        long long slice = left < kStopCheckMs ? left : kStopCheckMs;
        timespec ts{static_cast<time_t>(slice / kMillisPerSecond),
                    static_cast<long>(slice % kMillisPerSecond * kNanosPerMilli)};
        nanosleep(&ts, nullptr);  // a signal ends it early
    }
}

// Gives up every deferred recipient, each with its last reason or
// `reason`; for a stop, with its last reason after the stop's.
void giveupdeferred(const char* reason) {
    for (int i = 0; i < deferredcount; ++i) {
        if (reason == kStoppedReason)
            giveupstopped(deferred[i].request.to, deferred[i].reason);
        else
            giveup(deferred[i].request.to, reason != nullptr ? reason : deferred[i].reason);
    }
    deferredcount = 0;
}

// Keeps a mail that failed temporarily for the next round `round`, or gives
// it up when even that round's shortest wait would end past the deadline.
// The reason is the last Send's.
bool keep(deferredmail* mail, int round) {
    if (!roundfits(round)) {
        giveup(mail->request.to, mailreason());
        return false;
    }
    snprintf(mail->reason, sizeof mail->reason, "%s", mailreason());
    mail->lastrelay = lastrelay();
    return true;
}

// Round `round`: each deferred recipient once more, in file order. Those
// delivered or given up leave the table; the others wait for the next round.
// Once a recipient's attempts all found the relay taking no mail (no
// connection, a 421 greeting), those after it are not tried in this round:
// they wait with their reasons, and the relay is spared their connections.
void runround(int round, const char* server) {
    refreshrelay(server);
    newround();
    int kept = 0;
    bool relaydown = false;
    for (int i = 0; i < deferredcount; ++i) {
        deferredmail& mail = deferred[i];
        bool keepit = false;
        if (stopping) {
            giveupstopped(mail.request.to, mail.reason);
        } else if (relaydown) {
            keepit = roundfits(round + 1);
            if (!keepit) giveup(mail.request.to, mail.reason);
        } else {
            mail.request.retries = kRetries;
            mail.request.interval = kInterval;
            bool down = false;
            Outcome outcome = attemptmail(&mail.request, &mail.stamp, &mail.unconfirmed, &down);
            if (outcome == Outcome::kTemporary) {
                relaydown = down;
                keepit = keep(&mail, round + 1);
            } else if (outcome != Outcome::kDelivered) {
                giveupfor(mail.request.to, outcome);
            }
        }
        if (!keepit) continue;
        if (kept != i) deferred[kept] = mail;
        ++kept;
    }
    deferredcount = kept;
}

// A deferral in syslog, once its wait is drawn; and, for an operator who
// runs the program at a terminal, there too as it happens, with the time
// of the next attempt: a run that waits its rounds says why it waits.
void saydeferred(const deferredmail& mail, long long seconds) {
    char line[kMessageBytes];
    // A long reason loses its end, as any line does at kMessageBytes.
    int n = relaycount() <= 1
                ? snprintf(line, sizeof line, "deferred %s: %s; next attempt in %lld s", mail.request.to, mail.reason,
                           seconds)
                : snprintf(line, sizeof line, "deferred %s: %s; tried last through %s; next attempt in %lld s",
                           mail.request.to, mail.reason, relayname(mail.lastrelay, &mail.request), seconds);
    if (n < 0) return;
    maillog(LOG_WARNING, "%s", line);
    if (!isatty(STDERR_FILENO)) return;
    time_t next = time(nullptr) + static_cast<time_t>(seconds);
    tm local{};
    char at[kTimeTextBytes] = "";
    if (localtime_r(&next, &local) != nullptr) strftime(at, sizeof at, ", at %H:%M:%S", &local);
    fprintf(stderr, "%s: %s%s\n", kLogIdent, line, at);
}

// The rounds after the first pass, until no recipient is deferred. Each
// deferral is logged once its wait is drawn, with the time it really takes.
// A round begins only before the deadline, also when the process was
// stopped or the machine suspended during its wait.
void runrounds(const char* server) {
    if (loginrefusal()[0] != '\0') giveupdeferred(loginrefusal());
    for (int round = 1; deferredcount > 0; ++round) {
        long long wait = drawwaitms(round);
        if (stopping) {
            giveupdeferred(kStoppedReason);
        } else if (wait < 0) {
            giveupdeferred(nullptr);
        } else {
            long long seconds = (wait + kMillisPerSecond - 1) / kMillisPerSecond;
            for (int i = 0; i < deferredcount; ++i) saydeferred(deferred[i], seconds);
            if (!pausefor(wait))
                giveupdeferred(kStoppedReason);
            else if (clockms() > deadlinems())
                giveupdeferred(nullptr);
            else
                runround(round, server);
        }
    }
}

void printusage() {
    printf(
        "Usage: EmailAlert CODE\n"
        "       EmailAlert test\n"
        "       EmailAlert --check [-t SECONDS] [--warning-days DAYS] [--critical-days DAYS]\n"
        "Mails a CPU fan alert to every recipient of %s: CODE 65793 names\n"
        "CPU1, any other code CPU2. An argument that begins with \"test\" sends\n"
        "test mails instead, to check the addresses.\n"
        "  -c, --check  send no mail: take every relay through lookup, connect, TLS,\n"
        "               the token, the login and RCPT TO for each recipient, then\n"
        "               print a monitoring plugin's lines (exit 0 OK, 1 WARNING,\n"
        "               2 CRITICAL, 3 UNKNOWN), all within -t SECONDS (50), a\n"
        "               certificate's days left warning under --warning-days (21)\n"
        "               and critical under --critical-days (7)\n"
        "  -h, --help   show this help and exit\n"
        "  --version    show the version and exit\n"
        "A mail that fails temporarily (no connection, a 4xx reply) is tried again\n"
        "in rounds after up to 1, 2, 4, 5, 5, ... minutes (each wait drawn between\n"
        "half and the whole), for up to %lld s after the start; SIGTERM, SIGINT or\n"
        "SIGHUP ends the run within a second and names everyone not yet served.\n"
        "Lines such as \"SMTP TLS: starttls\", \"SMTP LOGIN: name\" and \"SMTP PASSWORD:\n"
        "secret\" in the file reach a relay over TLS with a login; see EmailAlert(8).\n"
        "In place of the password, \"SMTP OAUTH2: microsoft\" (with SMTP OAUTH2 TENANT,\n"
        "SMTP OAUTH2 CLIENT ID and SMTP OAUTH2 CLIENT SECRET or SMTP OAUTH2 CLIENT\n"
        "CERT), \"SMTP OAUTH2: google\" (with SMTP OAUTH2 KEY FILE) or \"SMTP OAUTH2:\n"
        "file\" (with SMTP OAUTH2 TOKEN FILE) logs in with XOAUTH2 and a token the\n"
        "program gets itself; SMTP OAUTH2 TOKEN URL, SMTP OAUTH2 SCOPE, SMTP OAUTH2 CA\n"
        "FILE and SMTP OAUTH2 PROXY (else https_proxy) reach the token endpoint.\n"
        "A later \"SMTP: relay\" line (at most three in all) names a relay to fall back\n"
        "on, with the settings lines below it; each mail tries them in order.\n"
        "Exit status: 0 when every recipient got the mail, 1 when a recipient was\n"
        "given up (named on standard error and in syslog), 255 when the address\n"
        "file cannot be used. See EmailAlert(8).\n",
        kAddressFile, kRetrySeconds);
}

// Reads the address file and sends every recipient its mail: -1 on a
// configuration failure, 1 when a recipient was given up, else the result of
// closing the file.
int readandsend(const char* argument, const char* path, const char* timetext) {
    char line[kLineBytes];
    configurationmessage message;
    int n = 0;
    if (loadrelays(path, line, &n, &message) != 0) {
        reporterror(stdout, message.shown, message.detailed, message.detailed);
        // Standard output keeps its one line for callers; the path, the
        // reason and the example go to standard error.
        if (message.mend[0] != '\0')
            fprintf(stderr, "%s%s\n", tojournal(stderr) ? "<3>" : "", message.mend);
        return kConfigurationFailed;
    }
    alert_request request{};
    snprintf(request.server, sizeof request.server, "%s", relayrecord(0)->server);
    refreshrelay(request.server);
    // A piece that begins a line: the line before it ended.
    bool linestart = line[n - 1] == '\n';
    char token[kRecipientTokenBytes];
    while (nextrecipient(line, &linestart, token)) {
        if (stopping) {
            giveup(token, kStoppedReason);  // every recipient is named, served or not
            continue;
        }
        snprintf(request.to, sizeof request.to, "%s", token);
        compose(&request, argument, timetext);
        request.retries = kRetries;
        request.interval = kInterval;
        alert_mail(&request);
    }
    runrounds(request.server);
    if (closeaddressfile() != 0) return kConfigurationFailed;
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

// A number of --check's options: 1 to `most`, else 0.
int optionnumber(const char* text, int most) {
    char* end = nullptr;
    long value = text != nullptr && text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : 0;
    return end != nullptr && *end == '\0' && value >= 1 && value <= most ? static_cast<int>(value) : 0;
}

// --check with its options: -t/--timeout SECONDS, --warning-days DAYS,
// --critical-days DAYS (the plugins' -w and -c letters are the program's
// own, -c being --check). A usage that cannot be read is UNKNOWN.
int check(int argc, char** argv) {
    constexpr int kMostSeconds = 3600;
    constexpr int kMostDays = 3650;
    checklimits limits{kCheckSeconds, kExpiryWarningDays, kExpiryCriticalDays};
    for (int i = 0; i < argc; i += 2) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        int* dest = strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "--timeout") == 0 ? &limits.seconds
                    : strcmp(argv[i], "--warning-days") == 0                      ? &limits.warningdays
                    : strcmp(argv[i], "--critical-days") == 0                     ? &limits.criticaldays
                                                                                   : nullptr;
        int number = dest == nullptr ? 0 : optionnumber(value, dest == &limits.seconds ? kMostSeconds : kMostDays);
        if (number == 0) {
            printf("EMAILALERT UNKNOWN - usage: EmailAlert --check [-t SECONDS] [--warning-days DAYS] "
                   "[--critical-days DAYS]: %.64s%s%.32s cannot be read\n", argv[i], value != nullptr ? " " : "",
                   value != nullptr ? value : "");
            return kCheckUnknown;
        }
        *dest = number;
    }
    return checkrelays(kAddressFile, &limits);
}

}  // namespace

int alert_mail(alert_request* request) {
    mailstamp stamp{};  // a new mail, dated when its first attempt begins
    maildate(time(nullptr), stamp.date, sizeof stamp.date);
    int unconfirmed = 0;
    bool down = false;
    Outcome outcome = attemptmail(request, &stamp, &unconfirmed, &down);
    if (outcome == Outcome::kDelivered) return kDelivered;
    if (outcome != Outcome::kTemporary) {
        giveupfor(request->to, outcome);
        return kGivenUp;
    }
    if (deferredcount >= kMostDeferred) {
        char reason[kReasonBytes];
        if (snprintf(reason, sizeof reason, "%s; not kept for a later round: %d recipients wait already", mailreason(),
                     kMostDeferred) < 0)
            reason[0] = '\0';
        giveup(request->to, reason);
        return kGivenUp;
    }
    deferredmail& mail = deferred[deferredcount];
    mail.request = *request;
    mail.stamp = stamp;
    mail.unconfirmed = unconfirmed;
    if (!keep(&mail, 1)) return kGivenUp;
    ++deferredcount;
    return kDeferred;
}


long long drawroundwait(int round, long long leftms) {
    long long longest = roundwaitms(round);
    long long shortest = longest / kShortestWaitShare;
    if (leftms < shortest) return -1;
    if (longest > leftms) longest = leftms;
    return shortest + static_cast<long long>(randombits() % static_cast<unsigned long long>(longest - shortest + 1));
}

void setroundwaits(long long firstms, long long longestms, long long retrydeadlinems) {
    firstwaitms = firstms >= 0 ? firstms : kFirstRoundWaitMs;
    longestwaitms = longestms >= 0 ? longestms : kLongestRoundWaitMs;
    retryms = retrydeadlinems >= 0 ? retrydeadlinems : kRetrySeconds * kMillisPerSecond;
}

namespace {

// What a run and a check share from their start: the stop signals caught,
// nothing kept of a run before.
void beginrun() {
    runstartms = clockms();
    deferredcount = 0;
    givenupcount = 0;
    stopping = 0;
    forgetrelays();
    catchstops();
}

// The host's name, looked up once per run, before the first connection: a
// slow host database costs the run its deadline once, and never holds a
// relay's connection idle.
void namehost() {
    char name[kMachineNameBytes];
    getmachinename(name, sizeof name);
    setmachinename(name);
}

// After a run or a check: every secret wiped, dumps allowed again.
void endrun() {
    setmachinename("");
    forgetrelays();  // the passwords, the tokens and the client secrets wiped
    closemaillog();
}

}  // namespace

int runalert(const char* argument, const char* path) {
    char timetext[kTimeTextBytes];
    beginrun();
    maketimetext(timetext, sizeof timetext);
    startmachineaddress();
    namehost();
    int status = readandsend(argument, path, timetext);
    readmachineaddress();  // the command ends within the run, whatever came of the file
    endrun();
    return status;
}

int checkrelays(const char* path, const checklimits* limits) {
    beginrun();
    namehost();
    int status = runcheck(path, limits);
    endrun();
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
        printf("EmailAlert %s\nTLS: %s\n", kVersion, tlslibrary());
        return 0;
    }
    // --check, before or after an event code or test word, which it ignores.
    for (int i = 1; i < argc && i <= 2; ++i)
        if (strcmp(argv[i], "--check") == 0 || strcmp(argv[i], "-c") == 0) return check(argc - i - 1, argv + i + 1);
    // A mistyped option (--chek, --dry-run) must page nobody: only what
    // begins with "--" is refused, so every event code and test word of the
    // hardware monitor's still selects its mail.
    if (strncmp(argument, kOptionPrefix, sizeof kOptionPrefix - 1) == 0) {
        fprintf(stderr, "%s: no such option %.64s\nUsage: EmailAlert CODE | test | --check | --help | --version\n",
                kLogIdent, argument);
        return kConfigurationFailed;
    }
    return runalert(argument, kAddressFile);
}
