#include "EmailAlert.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

#include "emailalert_config.h"
#include "maillog.h"
#include "oauth2.h"
#include "quillo.h"
#include "settings.h"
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

// One configuration message or reason with the words around it.
constexpr int kMessageBytes = 512;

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
constexpr long long kMillisPerSecond = 1000;
constexpr long long kNanosPerMilli = 1000 * 1000;
constexpr long long kFirstRoundWaitMs = 60 * kMillisPerSecond;
constexpr long long kLongestRoundWaitMs = 300 * kMillisPerSecond;
constexpr long long kShortestWaitShare = 2;  // a wait is at least its length over this
// Spreads the clock's nanoseconds over all 64 bits when the kernel has no
// random bits yet (Knuth's multiplicative hash, 2^32 / the golden ratio).
constexpr unsigned long long kScrambler = 2654435761ULL;
// A mail whose dot line went out and got no reply may have been queued by
// the relay: each further transfer may deliver one more copy. Three
// transfers, the first pass's two and one round's, follow RFC 5321 section
// 6.1, which prefers a duplicate to a lost alert, and bound the copies.
constexpr int kMostUnconfirmedSends = 3;
// Deferred recipients held at most. An alert list is a handful of on-call
// addresses; a hundred covers any list a site keeps in /etc/mail_addr
// (beyond that a list address on the relay is the better tool), and the
// table takes about 100 KB.
constexpr int kMostDeferred = 100;
constexpr int kReasonBytes = 320;  // a reason from sendfailure and the words of this module
constexpr char kStoppedReason[] = "stopped before a further attempt";
constexpr char kStoppedAnsweringReason[] = "stopped while the relay was answering; it may have arrived";
// What stops the rounds: systemctl stop, an operator's Ctrl-C, a hang-up.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Exit statuses besides the result of closing the address file.
constexpr int kConfigurationFailed = -1;  // 255
constexpr int kSomeoneGivenUp = 1;
// --check's, as the monitoring plugins have them.
constexpr int kCheckOkStatus = 0;
constexpr int kCheckWarning = 1;
constexpr int kCheckCritical = 2;
constexpr int kCheckUnknown = 3;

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
// Every relay's refusal of the run's login (535 or 534), once the last of
// them came: the same login fails for every recipient, and each failed
// login counts towards a provider's lockout, so no later recipient tries it.
char loginrefusal[kReasonBytes];
// The last attempt failed for want of a token.
bool tokenfailed;
static_assert(kTokenChars <= kBearerChars, "a token fits the XOAUTH2 line");

// The relays of the address file, in its order: each attempt of a mail
// tries them in turn, and moves on to the next after a failure that is the
// relay's rather than the mail's.
relaysettings relays[kMostRelays];
int relaycount;      // 0: alert_mail alone, through the request's server and the settings as they are
// What the run learnt of each relay.
struct relaystate {
    bool refused;               // it refused the login (or the token endpoint the client): never again this run
    bool skipped;               // found down in this pass or round: the later recipients go past it
    char last[kReasonBytes];    // why it failed last
};
relaystate states[kMostRelays];
bool fellback;  // a mail went through a relay other than the first, and the run said so
char mailreason[kReasonBytes];  // why the current mail's last attempt failed, relay by relay
int lastrelay;                  // the relay the current mail was tried through last

// The run is --check's: it sends no mail, and says what it found on
// standard output alone.
bool checkmode;

// A configuration failure: one line on standard output, the same in syslog;
// for --check, the plugins' first line of an unknown state alone.
int configurationfailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
int configurationfailure(const char* format, ...) {
    char text[kMessageBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (checkmode) {
        printf("EMAILALERT UNKNOWN - %s\n", text);
        fflush(stdout);
    } else {
        reporterror(stdout, text, text, text);
    }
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
    ++givenupcount;
    char shown[kMessageBytes];
    // A reason is at most kReasonBytes and a recipient a token: the line fits.
    if (snprintf(shown, sizeof shown, "%s: gave up on %s: %s", kLogIdent, to, reason) < 0) return;
    reporterror(stderr, shown, shown, shown + sizeof kLogIdent + 1);  // syslog names the program itself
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

// Why the last try through relay r failed: the token's reason, or the Send's.
const char* lastfailure(int r) { return tokenfailed ? relays[r].oauth.failure : sendfailure(); }

int relaysofrun() { return relaycount > 0 ? relaycount : 1; }

const char* relayname(int r, const alert_request* request) {
    return relaycount > 0 ? relays[r].server : request->server;
}

// Hands mail submission relay r's record: its settings, its password or
// its token.
void chooserelay(int r) {
    if (relaycount > 0) userelay(&relays[r].smtp);
}

// Whether relay r logs in with a token.
bool bearerrelay(int r) { return relaycount > 0 && relays[r].oauth.settings.source != kOauthNone; }

bool everyrelayrefused() {
    for (int r = 0; r < relaysofrun(); ++r)
        if (!states[r].refused) return false;
    return true;
}

// The reason of a mail that the relays `involved` failed: with one relay
// its failure as it is; with several each one's last, named, in order.
void composereason(const bool* involved, const alert_request* request) {
    if (relaysofrun() == 1) {
        snprintf(mailreason, sizeof mailreason, "%s", states[0].last);
        return;
    }
    mailreason[0] = '\0';
    size_t used = 0;
    for (int r = 0; r < relaysofrun(); ++r) {
        if (!involved[r] || used >= sizeof mailreason - 1) continue;
        int n = snprintf(mailreason + used, sizeof mailreason - used, "%s%s: %s", used > 0 ? "; " : "",
                         relayname(r, request), states[r].last);
        if (n > 0) used += static_cast<size_t>(n);
    }
}

// What one try through relay r gives.
enum class Step { kDelivered, kMoveOn, kEnd };

// One try of the mail through relay r: the token where it logs in with
// one, then the Send. `kind` gets the failure's kind, `down` whether the
// relay took no mail at all.
Step tryrelay(int r, alert_request* request, mailstamp* stamp, const char* from, int* kind, bool* down) {
    chooserelay(r);
    // The token before the connection: the transport holds one
    // connection at a time, and the relay is not kept waiting.
    int got = bearerrelay(r) ? gettoken(&relays[r].oauth) : kTokenHeld;
    tokenfailed = got != kTokenHeld;
    *kind = got == kTokenPermanent ? kPermanentFailure : kTemporaryFailure;
    bool refused = got == kTokenPermanent;  // the endpoint refused the client: so it would every recipient
    bool beforemail = true;
    *down = got == kTokenTemporary;  // an endpoint out of reach fails every recipient alike
    if (!tokenfailed) {
        setmailstamp(stamp);
        int sent = Send(relayname(r, request), from, request->to, request->subject, request->text);
        getmailstamp(stamp);
        if (sent) {
            maillog(LOG_INFO, "delivered to %s: server replied \"%s\"", request->to, sendaccepted());
            if (r > 0 && !fellback) {
                fellback = true;
                maillog(LOG_WARNING, "%s: %s; delivered through %s", relays[0].server, states[0].last,
                        relays[r].server);
            }
            return Step::kDelivered;
        }
        *kind = sendfailurekind();
        refused = sendloginrefused() != 0;
        beforemail = sendbeforemail() != 0;
        *down = sendrelaydown() != 0;
    }
    snprintf(states[r].last, sizeof states[r].last, "%s", lastfailure(r));
    if (refused) {
        states[r].refused = true;
        return Step::kMoveOn;
    }
    // A failure before MAIL FROM is the relay's; a 4yz after it, the
    // relay's state of the moment. A 5yz to the mail, or a dot line without
    // a reply, ends the attempt: another relay would refuse it too, or
    // deliver a second copy.
    if (*kind == kUnconfirmedFailure) return Step::kEnd;
    return beforemail || *kind == kTemporaryFailure ? Step::kMoveOn : Step::kEnd;
}

enum class Outcome { kDelivered, kTemporary, kPermanent, kStopped, kStoppedAnswering, kUnconfirmedTooOften, kLoginRefused };

// Why a mail that the outcome ends is given up.
void giveupfor(const char* to, Outcome outcome) {
    if (outcome == Outcome::kStopped) {
        giveup(to, kStoppedReason);
    } else if (outcome == Outcome::kStoppedAnswering) {
        giveup(to, kStoppedAnsweringReason);
    } else if (outcome == Outcome::kLoginRefused) {
        giveup(to, loginrefusal);
    } else if (outcome == Outcome::kUnconfirmedTooOften) {
        char reason[kReasonBytes];
        // A long reason loses its end, as any reason does at kReasonBytes.
        if (snprintf(reason, sizeof reason, "%s; sent %d times without a reply, so not again: the relay may have it",
                     mailreason, kMostUnconfirmedSends) < 0)
            reason[0] = '\0';
        giveup(to, reason);
    } else {
        giveup(to, mailreason);
    }
}

// 1 + retries attempts of one mail, each with the mail's stamp, so that
// every transfer carries the same Date and Message-ID. Each attempt tries
// the relays in order, past those that refused the login or were found
// down for the pass or round, until one takes the mail or ends the attempt.
// The kind of the last failure decides: temporary when any relay failed
// temporarily. `unconfirmed` counts the mail's transfers that got no reply
// to their dot line, over the whole run and every relay. `down` tells
// whether every try found its relay taking no mail at all. A relay that
// every try of this mail found down is passed over by the later mails of
// the pass or round, while another relay is left. A stop signal ends it
// before a further try.
Outcome attempt(alert_request* request, mailstamp* stamp, int* unconfirmed, bool* down) {
    char from[kSenderBytes] = {};
    memcpy(from, kBuiltinSender, sizeof kBuiltinSender);
    *down = true;
    int tries[kMostRelays] = {};
    int downs[kMostRelays] = {};
    bool involved[kMostRelays] = {};
    Outcome outcome = Outcome::kTemporary;
    for (;;) {
        if (stopping) {
            outcome = Outcome::kStopped;
            break;
        }
        if (everyrelayrefused()) {
            outcome = Outcome::kLoginRefused;
            break;
        }
        int kind = kPermanentFailure;
        bool temporary = false;
        bool tried = false;
        Step step = Step::kMoveOn;
        for (int r = 0; r < relaysofrun() && step == Step::kMoveOn; ++r) {
            if (states[r].refused || states[r].skipped) {
                involved[r] = involved[r] || states[r].last[0] != '\0';
                continue;
            }
            if (stopping) break;
            involved[r] = true;
            tried = true;
            lastrelay = r;
            bool relaydown = false;
            step = tryrelay(r, request, stamp, from, &kind, &relaydown);
            ++tries[r];
            if (relaydown)
                ++downs[r];
            else
                *down = false;
            if (step == Step::kMoveOn && kind == kTemporaryFailure) temporary = true;
        }
        if (step == Step::kDelivered) {
            outcome = Outcome::kDelivered;
            break;
        }
        // No relay left to try (each refused the login or is down) is as a relay down.
        if (step == Step::kMoveOn) kind = temporary || !tried ? kTemporaryFailure : kPermanentFailure;
        composereason(involved, request);
        if (everyrelayrefused()) {
            snprintf(loginrefusal, sizeof loginrefusal, "%s", mailreason);
            outcome = Outcome::kLoginRefused;
            break;
        }
        if (kind == kUnconfirmedFailure && ++*unconfirmed >= kMostUnconfirmedSends) {
            outcome = Outcome::kUnconfirmedTooOften;
            break;
        }
        if (stopping) {
            outcome = kind == kUnconfirmedFailure ? Outcome::kStoppedAnswering : Outcome::kStopped;
            break;
        }
        if (request->retries <= 0) {
            outcome = kind == kPermanentFailure ? Outcome::kPermanent : Outcome::kTemporary;
            break;
        }
        if (request->interval > 0) sleep(static_cast<unsigned>(request->interval));
        --request->retries;
    }
    // A relay down at every try of this mail waits for the next pass or round.
    for (int r = 0; r < relaysofrun(); ++r) {
        if (tries[r] == 0 || downs[r] != tries[r]) continue;
        bool another = false;
        for (int other = 0; other < relaysofrun(); ++other)
            if (other != r && !states[other].refused && !states[other].skipped) another = true;
        if (another) states[r].skipped = true;
    }
    return outcome;
}

// A new pass or round begins with every relay that has not refused the login.
void unskiprelays() {
    for (relaystate& state : states) state.skipped = false;
}

void onstop(int) { stopping = 1; }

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

// A relay named by its host name is looked up anew for each pass and each
// round, so that one moved in DNS is found by a later round; what the
// look-up gave is each Send's until the next.
void refreshrelay(const char* server) {
    if (relaykind(server) == kRelayName) lookuprelay(server);
}

// Gives up every deferred recipient, each with its last reason or `reason`.
void giveupdeferred(const char* reason) {
    for (int i = 0; i < deferredcount; ++i)
        giveup(deferred[i].request.to, reason != nullptr ? reason : deferred[i].reason);
    deferredcount = 0;
}

// Keeps a mail that failed temporarily for the next round `round`, or gives
// it up when even that round's shortest wait would end past the deadline.
// The reason is the last Send's.
bool keep(deferredmail* mail, int round) {
    if (!roundfits(round)) {
        giveup(mail->request.to, mailreason);
        return false;
    }
    snprintf(mail->reason, sizeof mail->reason, "%s", mailreason);
    mail->lastrelay = lastrelay;
    return true;
}

// Round `round`: each deferred recipient once more, in file order. Those
// delivered or given up leave the table; the others wait for the next round.
// Once a recipient's attempts all found the relay taking no mail (no
// connection, a 421 greeting), those after it are not tried in this round:
// they wait with their reasons, and the relay is spared their connections.
void runround(int round, const char* server) {
    refreshrelay(server);
    unskiprelays();
    int kept = 0;
    bool relaydown = false;
    for (int i = 0; i < deferredcount; ++i) {
        deferredmail& mail = deferred[i];
        bool keepit = false;
        if (stopping) {
            giveup(mail.request.to, kStoppedReason);
        } else if (relaydown) {
            keepit = roundfits(round + 1);
            if (!keepit) giveup(mail.request.to, mail.reason);
        } else {
            mail.request.retries = kRetries;
            mail.request.interval = kInterval;
            bool down = false;
            Outcome outcome = attempt(&mail.request, &mail.stamp, &mail.unconfirmed, &down);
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

// The rounds after the first pass, until no recipient is deferred. Each
// deferral is logged once its wait is drawn, with the time it really takes.
// A round begins only before the deadline, also when the process was
// stopped or the machine suspended during its wait.
void runrounds(const char* server) {
    if (loginrefusal[0] != '\0') giveupdeferred(loginrefusal);
    for (int round = 1; deferredcount > 0; ++round) {
        long long wait = drawwaitms(round);
        if (stopping) {
            giveupdeferred(kStoppedReason);
        } else if (wait < 0) {
            giveupdeferred(nullptr);
        } else {
            long long seconds = (wait + kMillisPerSecond - 1) / kMillisPerSecond;
            for (int i = 0; i < deferredcount; ++i) {
                if (relaysofrun() == 1)
                    maillog(LOG_WARNING, "deferred %s: %s; next attempt in %lld s", deferred[i].request.to,
                            deferred[i].reason, seconds);
                else
                    maillog(LOG_WARNING, "deferred %s: %s; tried last through %s; next attempt in %lld s",
                            deferred[i].request.to, deferred[i].reason,
                            relayname(deferred[i].lastrelay, &deferred[i].request), seconds);
            }
            if (!pausefor(wait))
                giveupdeferred(kStoppedReason);
            else if (clockms() > deadlinems())
                giveupdeferred(nullptr);
            else
                runround(round, server);
        }
    }
}

// While the run may hold a secret (the address file's password), the
// process is not dumpable, as ssh-agent has it: no core file, and no
// process without CAP_SYS_PTRACE, root's included, can read its memory.
int dumpablebefore = -1;

void holdsecrets() {
    if (dumpablebefore < 0) dumpablebefore = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Once no secret is held: dumpable again, as the run began.
void allowdumps() {
    if (dumpablebefore > 0) prctl(PR_SET_DUMPABLE, dumpablebefore, 0, 0, 0);
    dumpablebefore = -1;
}

// Wipes every relay's record, its secrets and its token, and forgets the
// relay that mail submission holds.
void forgetrelays() {
    forgetrelay();
    for (relaysettings& relay : relays) {
        explicit_bzero(&relay.smtp, sizeof relay.smtp);
        forgettoken(&relay.oauth);
    }
    relaycount = 0;
}

void printusage() {
    printf(
        "Usage: EmailAlert CODE\n"
        "       EmailAlert test\n"
        "       EmailAlert --check\n"
        "Mails a CPU fan alert to every recipient of %s: CODE 65793 names\n"
        "CPU1, any other code CPU2. An argument that begins with \"test\" sends\n"
        "test mails instead, to check the addresses.\n"
        "  -c, --check  send no mail: take every relay through lookup, connect, TLS,\n"
        "               the token, the login and RCPT TO for each recipient, then\n"
        "               print a monitoring plugin's lines (exit 0 OK, 1 WARNING,\n"
        "               2 CRITICAL, 3 UNKNOWN)\n"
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
        "program gets itself; SMTP OAUTH2 TOKEN URL, SMTP OAUTH2 CA FILE and SMTP\n"
        "OAUTH2 PROXY (else https_proxy) reach the token endpoint.\n"
        "A later \"SMTP: relay\" line (at most three in all) names a relay to fall back\n"
        "on, with the settings lines below it; each mail tries them in order.\n"
        "Exit status: 0 when every recipient got the mail, 1 when a recipient was\n"
        "given up (named on standard error and in syslog), 255 when the address\n"
        "file cannot be used. See EmailAlert(8).\n",
        kAddressFile, kRetrySeconds);
}

// Opens the address file and reads its relays and their settings: 0, with
// the file just after its first line, `line` holding that line's piece and
// `n` its length; or kConfigurationFailed, with the file closed and every
// secret wiped.
int readrelays(const char* path, char* line, int* n) {
    holdsecrets();  // the file may hold a password
    if (openaddressfile(path) != 0) {
        char detailed[kMessageBytes];
        snprintf(detailed, sizeof detailed, "Can not open special file %s: %s", path, strerror(errno));
        if (checkmode) return configurationfailure("%s", detailed);
        reporterror(stdout, "Can not open special file", detailed, detailed);
        return kConfigurationFailed;
    }
    char servertoken[kServerTokenBytes];
    char why[kMessageBytes];
    int failed = 0;
    int consumed = 0;
    *n = readpiece(line, kServerLineRead);
    if (*n == 0) {
        failed = configurationfailure("The is empty");
    } else if (sscanf(line, "SMTP: %79s%n", servertoken, &consumed) != 1) {
        failed = configurationfailure("No SMTP server on the first line of %s", path);
    } else if (relaykind(servertoken) == 0) {
        failed = configurationfailure("The SMTP server \"%s\" on the first line of %s is not an address or a host "
                                      "name: it must be a dotted IPv4 address such as 192.0.2.25, an IPv6 address "
                                      "such as 2001:db8::25, or a host name such as smtp.example.com",
                                      servertoken, path);
    } else if (holdsasetting(line + consumed)) {
        failed = configurationfailure("The first line of %s holds a setting after the SMTP server: give each "
                                      "setting a line of its own, SMTP KEY: VALUE",
                                      path);
    } else if (!readsettings(path, servertoken, relays, &relaycount, why, sizeof why)) {
        failed = configurationfailure("%s", why);
    }
    bool secrets = false;
    for (int r = 0; r < relaycount && failed == 0; ++r) {
        if (relays[r].smtp.tls != kTlsOff && !hastls())
            failed = configurationfailure("%s asks for TLS, which this build of the program does not speak: use a "
                                          "build with OpenSSL, such as the Debian package", path);
        if (relays[r].smtp.password[0] != '\0' || bearerrelay(r)) secrets = true;
    }
    if (!secrets) allowdumps();
    if (failed != 0) {
        forgetrelays();
        closeaddressfile();
        return failed;
    }
    for (int r = 0; r < relaycount; ++r) {
        if (!bearerrelay(r)) continue;
        preparetoken(&relays[r].oauth, relays[r].smtp.login);
        relays[r].smtp.bearer = relays[r].oauth.token;
    }
    chooserelay(0);
    unskiprelays();
    return 0;
}

// The next recipient of the address file into `token`: false at its end.
// `linestart` tells whether the next piece begins a line.
bool nextrecipient(char* line, bool* linestart, char* token) {
    int n = 0;
    while ((n = readpiece(line, kRecipientLineRead)) != 0) {
        bool started = *linestart;
        *linestart = line[n - 1] == '\n';
        if (started && issettingsline(line)) {
            skipsettingsline(line, kLineBytes);  // read whole before; never a recipient
            *linestart = true;
            continue;
        }
        if (sscanf(line, "MAIL ADDRESS: %59s", token) == 1) return true;
    }
    return false;
}

// Reads the address file and sends every recipient its mail: -1 on a
// configuration failure, 1 when a recipient was given up, else the result of
// closing the file.
int readandsend(const char* argument, const char* path, const char* timetext, const char* address) {
    char line[kLineBytes];
    int n = 0;
    int failed = readrelays(path, line, &n);
    if (failed != 0) return failed;
    alert_request request{};
    snprintf(request.server, sizeof request.server, "%s", relays[0].server);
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
        compose(&request, argument, timetext, address);
        request.retries = kRetries;
        request.interval = kInterval;
        alert_mail(&request);
    }
    runrounds(request.server);
    if (closeaddressfile() != 0) return kConfigurationFailed;
    return givenupcount > 0 ? kSomeoneGivenUp : 0;
}

// --check: each relay's steps, the token's among them, and what they come to.
relaycheck checks[kMostRelays];
checkstep tokensteps[kMostRelays];  // each relay's token step; an empty name: none
char checkrecipients[kMostCheckRecipients][kRecipientTokenBytes];
constexpr char kResultNames[][5] = {"ok", "warn", "fail"};

void printstep(const char* relay, const checkstep& step) {
    printf("relay=%s step=%s result=%s%s%s\n", relay, step.step, kResultNames[step.result],
           step.fields[0] != '\0' ? " " : "", step.fields);
}

// The token step of relay r, whose token source is chosen: the endpoint and
// the seconds left, or why there is no token. True when a token is held.
bool checktoken(int r) {
    checkstep& step = tokensteps[r];
    step = checkstep{};
    tokensource* source = &relays[r].oauth;
    if (!bearerrelay(r)) return true;
    snprintf(step.step, sizeof step.step, "token");
    if (gettoken(source) != kTokenHeld) {
        step.result = kCheckFail;
        checkfield(step.fields, sizeof step.fields, "reason", source->failure);
        snprintf(step.why, sizeof step.why, "%s", source->failure);
        return false;
    }
    char seconds[kTimeTextBytes];
    snprintf(seconds, sizeof seconds, "%lld", tokenseconds(source));
    int used = checkfield(step.fields, sizeof step.fields, "endpoint",
                          source->endpoint.host[0] != '\0' ? source->endpoint.host : "file");
    if (used + 1 < static_cast<int>(sizeof step.fields)) {
        step.fields[used++] = ' ';
        checkfield(step.fields + used, static_cast<int>(sizeof step.fields) - used, "seconds", seconds);
    }
    return true;
}

// Relay r's steps in the order of its dialogue: the token's before the
// login it is for, or last when the check ended before it.
void printrelay(int r) {
    const relaycheck& check = checks[r];
    bool tokenshown = tokensteps[r].step[0] == '\0';
    for (int i = 0; i < check.count; ++i) {
        const checkstep& step = check.steps[i];
        if (!tokenshown && (strcmp(step.step, "auth") == 0 || strcmp(step.step, "rcpt") == 0)) {
            printstep(relays[r].server, tokensteps[r]);
            tokenshown = true;
        }
        printstep(relays[r].server, step);
    }
    if (!tokenshown) printstep(relays[r].server, tokensteps[r]);
}

// The first line's words for relay r's first step that failed or warned.
void describe(int r, char* dest, size_t size) {
    const checkstep* first = tokensteps[r].result != kCheckOk ? &tokensteps[r] : nullptr;
    for (int i = 0; i < checks[r].count && first == nullptr; ++i)
        if (checks[r].steps[i].result != kCheckOk) first = &checks[r].steps[i];
    dest[0] = '\0';
    // A long reason loses its end: the lines below have it whole.
    if (first != nullptr && snprintf(dest, size, "%s: %s: %s", relays[r].server, first->step, first->why) < 0)
        dest[0] = '\0';
}

// The check of every relay, in the monitoring plugins' form: a first line
// that sums it up, then one line for each step; 0 when every relay passed
// every step, 1 (a warning) when a relay failed and another passed or a
// certificate expires soon, 2 (critical) when no relay passed.
int runcheck(const char* path) {
    char line[kLineBytes];
    int n = 0;
    if (readrelays(path, line, &n) != 0) return kCheckUnknown;
    bool linestart = line[n - 1] == '\n';
    int count = 0;
    char token[kRecipientTokenBytes];
    while (nextrecipient(line, &linestart, token))
        if (count < kMostCheckRecipients) snprintf(checkrecipients[count++], kRecipientTokenBytes, "%s", token);
    closeaddressfile();
    const char* recipients[kMostCheckRecipients];
    for (int i = 0; i < count; ++i) recipients[i] = checkrecipients[i];
    int passed = 0;
    bool warned = false;
    for (int r = 0; r < relaycount; ++r) {
        chooserelay(r);
        refreshrelay(relays[r].server);
        bool ready = checktoken(r);
        int ok = Check(relays[r].server, kBuiltinSender, recipients, count, ready ? 1 : 0, time(nullptr), &checks[r]);
        if (ok && ready) ++passed;
        for (int i = 0; i < checks[r].count; ++i)
            if (checks[r].steps[i].result == kCheckWarn) warned = true;
    }
    int status = passed == relaycount ? (warned ? kCheckWarning : kCheckOkStatus)
                 : passed > 0           ? kCheckWarning
                                        : kCheckCritical;
    char summary[kMessageBytes];
    if (status == kCheckOkStatus) {
        snprintf(summary, sizeof summary, "%d relay%s, %d recipient%s accepted", relaycount, relaycount == 1 ? "" : "s",
                 count, count == 1 ? "" : "s");
    } else {
        // The first relay that did not pass, or whose certificate expires soon.
        summary[0] = '\0';
        for (int r = 0; r < relaycount && summary[0] == '\0'; ++r) describe(r, summary, sizeof summary);
    }
    constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    printf("EMAILALERT %s - %s\n", kStatusWords[status], summary);
    for (int r = 0; r < relaycount; ++r) printrelay(r);
    fflush(stdout);
    return status;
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
    mailstamp stamp{};  // a new mail, dated when its first attempt begins
    maildate(time(nullptr), stamp.date, sizeof stamp.date);
    int unconfirmed = 0;
    bool down = false;
    Outcome outcome = attempt(request, &stamp, &unconfirmed, &down);
    if (outcome == Outcome::kDelivered) return kDelivered;
    if (outcome != Outcome::kTemporary) {
        giveupfor(request->to, outcome);
        return kGivenUp;
    }
    if (deferredcount >= kMostDeferred) {
        char reason[kReasonBytes];
        if (snprintf(reason, sizeof reason, "%s; not kept for a later round: %d recipients wait already", mailreason,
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

int checkrelays(const char* path) { return runalert(nullptr, path); }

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

int runalert(const char* argument, const char* path) {
    checkmode = argument == nullptr;
    runstartms = clockms();
    deferredcount = 0;
    givenupcount = 0;
    stopping = 0;
    loginrefusal[0] = '\0';
    for (relaystate& state : states) state = relaystate{};
    fellback = false;
    catchstops();
    char timetext[kTimeTextBytes];
    char address[kMachineAddressBytes];
    maketimetext(timetext, sizeof timetext);
    if (!checkmode) readmachineaddress(address);
    // Once per run, before the address file is opened (the look-up's child
    // process then shares no stream offset of it) and before the first
    // connection: a slow host database costs the run its deadline once, and
    // never holds a relay's connection idle.
    char name[kMachineNameBytes];
    getmachinename(name, sizeof name);
    setmachinename(name);
    int status = checkmode ? runcheck(path) : readandsend(argument, path, timetext, address);
    checkmode = false;
    setmachinename("");
    forgetrelays();  // the passwords, the tokens and the client secrets wiped
    tokenfailed = false;
    fellback = false;
    for (relaystate& state : states) state = relaystate{};
    allowdumps();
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
        printf("EmailAlert %s\nTLS: %s\n", kVersion, tlslibrary());
        return 0;
    }
    // --check, before or after an event code or test word, which it ignores.
    for (int i = 1; i < argc && i <= 2; ++i)
        if (strcmp(argv[i], "--check") == 0 || strcmp(argv[i], "-c") == 0) return checkrelays(kAddressFile);
    return runalert(argument, kAddressFile);
}
