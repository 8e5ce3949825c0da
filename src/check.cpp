// check: --check's steps over every relay, and its lines in the monitoring
// plugins' form.
#include "check.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <string.h>
#include <time.h>

#include "emailalert_config.h"
#include "checkprint.h"
#include "maillog.h"
#include "oauth2.h"
#include "quillo.h"
#include "relays.h"
#include "tcpstuff.h"

namespace {

constexpr int kTimeTextBytes = 40;

// Each relay's steps, the token's among them, and what they come to.
relaycheck checks[kMostRelays];
long long relayms[kMostRelays];  // the time each relay's steps took
int relaydays[kMostRelays];      // its certificate's days left; -2: none shown
checkstep tokensteps[kMostRelays];  // each relay's token step
bool tokenchecked[kMostRelays];      // relay r has one
char checkrecipients[kMostCheckRecipients][kRecipientTokenBytes];
constexpr char kResultNames[][5] = {"ok", "warn", "fail"};

void printstep(const char* relay, const checkstep& step) {
    printf("relay=%s step=%s result=%s%s", relay, kStepName[step.step], kResultNames[step.result],
           step.fields[0] != '\0' ? " " : "");
    printsafe(step.fields);
    putchar('\n');
}

// The token step of relay r, whose token source is chosen: the endpoint and
// the seconds left, or why there is no token. True when a token is held.
bool checktoken(int r) {
    checkstep& step = tokensteps[r];
    step = checkstep{};
    tokensource* source = &relayrecord(r)->oauth;
    tokenchecked[r] = source->settings.source != kOauthNone;
    if (!tokenchecked[r]) return true;
    step.step = kTokenStep;
    if (gettoken(source) != kTokenHeld) {
        step.result = kCheckFail;
        checkfield(step.fields, sizeof step.fields, "reason", source->failure);
        snprintf(step.why, sizeof step.why, "%s", source->failure);
        return false;
    }
    // An endpoint's token: the seconds it has left. A file's: its JWT's
    // expiry, or "unknown" for a token that tells none.
    bool fromfile = source->endpoint.host[0] == '\0';
    char left[kTimeTextBytes] = "unknown";
    long long expires = fromfile ? jwtexpiry(source->token) : -1;
    time_t when = static_cast<time_t>(expires);
    tm utc{};
    if (!fromfile)
        snprintf(left, sizeof left, "%lld", tokenseconds(source));
    else if (expires >= 0 && gmtime_r(&when, &utc) != nullptr)
        strftime(left, sizeof left, "%Y-%m-%dT%H:%M:%SZ", &utc);
    int used = checkfield(step.fields, sizeof step.fields, "endpoint", fromfile ? "file" : source->endpoint.host);
    if (used + 1 < static_cast<int>(sizeof step.fields)) {
        step.fields[used++] = ' ';
        checkfield(step.fields + used, static_cast<int>(sizeof step.fields) - used, fromfile ? "expires" : "seconds",
                   left);
    }
    return true;
}

// Relay r's steps in the order of its dialogue: the token's before the
// login it is for, or last when the check ended before it. Returns the
// lines printed.
int printrelay(int r) {
    const relaycheck& check = checks[r];
    const char* name = relayrecord(r)->server;
    bool tokenshown = !tokenchecked[r];
    int printed = 0;
    for (int i = 0; i < check.count; ++i, ++printed) {
        const checkstep& step = check.steps[i];
        if (!tokenshown && (step.step == kAuthStep || step.step == kRcptStep)) {
            printstep(name, tokensteps[r]);
            tokenshown = true;
            ++printed;
        }
        printstep(name, step);
    }
    // A relay whose dialogue ended before its login shows its token only
    // when the token is why: a token that was had was never used.
    if (!tokenshown && tokensteps[r].result != kCheckOk) {
        printstep(name, tokensteps[r]);
        ++printed;
    }
    return printed;
}

// The first line's words for relay r's first step that failed or warned.
void describe(int r, char* dest, size_t size) {
    const checkstep* first = tokenchecked[r] && tokensteps[r].result != kCheckOk ? &tokensteps[r] : nullptr;
    for (int i = 0; i < checks[r].count && first == nullptr; ++i)
        if (checks[r].steps[i].result != kCheckOk) first = &checks[r].steps[i];
    dest[0] = '\0';
    // A long reason loses its end: the lines below have it whole.
    if (first != nullptr &&
        snprintf(dest, size, "%s: %s: %s", relayrecord(r)->server, kStepName[first->step], first->why) < 0)
        dest[0] = '\0';
}

// Relay r's step that failed when its time ran out: it says so.
void outoftime(int r, long long sharems) {
    checkstep* step = tokenchecked[r] && tokensteps[r].result == kCheckFail ? &tokensteps[r] : nullptr;
    if (step == nullptr && checks[r].failedstep >= 0) step = &checks[r].steps[checks[r].failedstep];
    if (step == nullptr) return;
    long long seconds = (sharems + kMillisPerSecond - 1) / kMillisPerSecond;
    char mend[kCheckWhyBytes] = "";
    if (strncmp(step->why, kNoGreetingOn465, sizeof kNoGreetingOn465 - 1) == 0)
        snprintf(mend, sizeof mend, ": %s", step->why + sizeof kNoGreetingOn465 - 1);
    snprintf(step->why, sizeof step->why, "no answer within %lld s%s", seconds, mend);
    checkfield(step->fields, sizeof step->fields, "reason", step->why);
}

// The days left that relay r's TLS step shows; -2 for none.
int daysleft(int r) {
    for (int i = 0; i < checks[r].count; ++i) {
        const checkstep& step = checks[r].steps[i];
        const char* days = step.step == kTlsStep ? strstr(step.fields, " days=") : nullptr;
        if (days != nullptr && (days[6] == '-' || (days[6] >= '0' && days[6] <= '9'))) return atoi(days + 6);
    }
    return -2;
}

// Where the recipients' lines begin, for each batch of them.
long recipientsat;
bool recipientsatlinestart;

// The batch of recipients that begins with the `from`-th into
// checkrecipients, kMostCheckRecipients at most: their count.
int readbatch(int from) {
    char line[kLineBytes];
    char token[kRecipientTokenBytes];
    bool linestart = recipientsatlinestart;
    if (seekaddressfile(recipientsat) != 0) return 0;
    int n = 0;
    for (int i = 0; n < kMostCheckRecipients && nextrecipient(line, &linestart, token); ++i)
        if (i >= from) snprintf(checkrecipients[n++], kRecipientTokenBytes, "%s", token);
    explicit_bzero(line, sizeof line);
    return n;
}

// Relay r's recipients from the `from`-th on, in a connection of their own:
// its failure, if any, goes after the first connection's steps. False
// when one failed.
bool checklater(int r, int from, bool ready, const checklimits* limits) {
    static relaycheck later;  // large: kept off the stack
    const char* recipients[kMostCheckRecipients];
    int n = readbatch(from);
    for (int i = 0; i < n; ++i) recipients[i] = checkrecipients[i];
    int ok = Check(relayrecord(r)->server, kBuiltinSender, recipients, n, ready ? 1 : 0, time(nullptr),
                   limits->warningdays, &later);
    for (int i = 0; i < later.count && checks[r].count < kMostCheckSteps; ++i) {
        if (later.steps[i].result == kCheckOk) continue;
        if (later.steps[i].result == kCheckFail && checks[r].failedstep < 0) checks[r].failedstep = checks[r].count;
        checks[r].steps[checks[r].count++] = later.steps[i];
    }
    return ok != 0;
}

// Each relay through its steps, within its share of the time left; the
// count of those that passed every one. `warned` tells whether a step
// warned.
int checkeachrelay(int count, const checklimits* limits, bool* warned) {
    int passed = 0;
    long long end = clockms() + limits->seconds * kMillisPerSecond;
    const char* recipients[kMostCheckRecipients];
    for (int i = 0; i < kMostCheckRecipients; ++i) recipients[i] = checkrecipients[i];
    for (int r = 0; r < relaycount(); ++r) {
        long long start = clockms();
        long long share = (end - start) / (relaycount() - r);
        setexchangedeadline(start + share);
        chooserelay(r, r + 1 < relaycount());  // as an alert's first try: another relay follows
        refreshrelay(relayrecord(r)->server);
        bool ready = checktoken(r);
        int ok = Check(relayrecord(r)->server, kBuiltinSender, recipients, readbatch(0), ready ? 1 : 0, time(nullptr),
                       limits->warningdays, &checks[r]);
        for (int from = kMostCheckRecipients; ok && ready && from < count; from += kMostCheckRecipients)
            ok = checklater(r, from, ready, limits);
        setexchangedeadline(0);
        relayms[r] = clockms() - start;
        if ((!ok || !ready) && relayms[r] >= share) outoftime(r, share);
        if (ok && ready) ++passed;
        for (int i = 0; i < checks[r].count; ++i)
            if (checks[r].steps[i].result == kCheckWarn) *warned = true;
        relaydays[r] = daysleft(r);
    }
    return passed;
}

// The plugins' performance data: each relay's time and its certificate's
// days left.
void perfdata(const checklimits* limits, char* dest, size_t size) {
    size_t used = 0;
    dest[0] = '\0';
    for (int r = 0; r < relaycount(); ++r)
        used = appendperfdata(dest, size, used, relayrecord(r)->server, relayms[r], relaydays[r],
                              limits->warningdays, limits->criticaldays);
}

// What the check finds in the file that a run passes over in silence: a
// line that reads like a recipient's but is none, a recipient that is no
// address, words after the server; each a warning, as many as fit.
constexpr int kMostFileFindings = 8;
char findings[kMostFileFindings][kMessageBytes];
int findingcount;

void find(const char* format, ...) __attribute__((format(printf, 1, 2)));
void find(const char* format, ...) {
    if (findingcount >= kMostFileFindings) return;
    va_list args;
    va_start(args, format);
    vsnprintf(findings[findingcount++], kMessageBytes, format, args);
    va_end(args);
}

// A recipient token that is no mailbox: no "@", or a list's comma after it
// (a run sends to the token as it stands).
bool noaddress(const char* token) {
    size_t n = strlen(token);
    return strchr(token, '@') == nullptr || (n > 0 && token[n - 1] == ',');
}

// The first line's words after its server, which a run ignores: the first
// relay's port is SMTP PORT's.
void checkserverline(const char* line, const char* path) {
    char server[kLineBytes];
    int consumed = 0;
    if (sscanf(line, "SMTP: %79s%n", server, &consumed) != 1) return;
    const char* rest = line + consumed;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (*rest != '\0' && *rest != '\r' && *rest != '\n')
        find("line 1 of %s: the words after the server %s are ignored: give a port with SMTP PORT: on a line of "
             "its own", path, server);
}

// The file's recipients, as a run reads them: their count, and the
// findings of their lines. The file stays open for their batches.
int readrecipients(char* line, int n, const char* path) {
    findingcount = 0;
    checkserverline(line, path);
    bool linestart = line[n - 1] == '\n';
    recipientsat = addressfileoffset();
    recipientsatlinestart = linestart;
    int count = 0;
    int number = 1;
    char token[kRecipientTokenBytes];
    for (int kind; (kind = nextrecipientline(line, &linestart, &number, token)) != kFileEnded;) {
        if (kind == kNearRecipientLine) {
            find("line %d of %s begins with MAIL but is no recipient line: it must read MAIL ADDRESS: followed by "
                 "the address", number, path);
            continue;
        }
        if (noaddress(token))
            find("line %d of %s: the recipient \"%s\" is no address: one address a line, local@domain, without "
                 "a name or a comma", number, path, token);
        ++count;
    }
    return count;
}

}  // namespace

namespace {

constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
constexpr int kMostPlainLines = 10;  // a longer report says its first line again last: systemctl status shows ten

// The signal's name, for a stopped check's line.
const char* signalname(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// The first line's words: with every relay passing, how many relays and
// recipients; else how many relays passed and each one that failed or
// warned, with its first such step, as many as fit.
void summarize(int relays, int passed, int count, int status, char* summary, size_t size) {
    if (status == kCheckOkStatus) {
        snprintf(summary, size, "%d relay%s, %d recipient%s accepted", relays, relays == 1 ? "" : "s", count,
                 count == 1 ? "" : "s");
        return;
    }
    size_t used = static_cast<size_t>(snprintf(summary, size, "%d of %d relay%s pass", passed, relays,
                                               relays == 1 ? "" : "s"));
    for (int r = 0; r < relays + findingcount && used + 1 < size; ++r) {
        char words[kMessageBytes];
        if (r < relays)
            describe(r, words, sizeof words);
        else
            snprintf(words, sizeof words, "%s", findings[r - relays]);
        if (words[0] == '\0') continue;
        int n = snprintf(summary + used, size - used, "; %s", words);
        if (n > 0) used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    }
}

// Each finding of the file's lines, as a line of its own.
void printfindings(const char* path) {
    for (int i = 0; i < findingcount; ++i) {
        char field[kCheckFieldBytes];
        checkfield(field, sizeof field, "reason", findings[i]);
        printf("file=%s result=warn ", path);
        printsafe(field);
        putchar('\n');
    }
}

// The first line, with the performance data after its "|", at the status's
// priority when standard output is the journal's (the engines read it
// plain).
void printsummary(int status, const char* summary, const char* perf) {
    constexpr int kPriority[] = {LOG_INFO, LOG_WARNING, LOG_ERR, LOG_ERR};
    if (tojournal(stdout)) printf("<%d>", kPriority[status]);
    printf("EMAILALERT %s - ", kStatusWords[status]);
    printsafe(summary);
    if (perf[0] != '\0') printf(" | %s", perf);
    putchar('\n');
}

}  // namespace

int runcheck(const char* path, const checklimits* limits) {
    char line[kLineBytes];
    configurationmessage message;
    int n = 0;
    if (loadrelays(path, line, &n, &message) != 0) {
        printsummary(kCheckUnknown, message.detailed, "");
        if (message.mend[0] != '\0') {
            printsafe(message.mend);
            putchar('\n');
        }
        fflush(stdout);
        return kCheckUnknown;
    }
    int count = readrecipients(line, n, path);
    bool warned = false;
    int passed = checkeachrelay(count, limits, &warned);
    closeaddressfile();
    if (stopsignal() != 0) {
        char why[kMessageBytes];
        snprintf(why, sizeof why, "stopped by %s before the check of every relay ended", signalname(stopsignal()));
        printsummary(kCheckUnknown, why, "");
        fflush(stdout);
        return kCheckUnknown;
    }
    int relays = relaycount();
    int status = passed == relays ? (warned || findingcount > 0 ? kCheckWarning : kCheckOkStatus)
                 : passed > 0     ? kCheckWarning
                                  : kCheckCritical;
    for (int r = 0; r < relays; ++r)
        if (relaydays[r] != -2 && relaydays[r] < limits->criticaldays) status = kCheckCritical;
    if (count == 0) {  // an alert would reach nobody
        find("%s names no recipient: add a line MAIL ADDRESS: followed by the address", path);
        status = kCheckCritical;
    }
    char summary[kMessageBytes];
    summarize(relays, passed, count, status, summary, sizeof summary);
    char perf[kMessageBytes];
    perfdata(limits, perf, sizeof perf);
    printsummary(status, summary, perf);
    printfindings(path);
    int lines = 1 + findingcount;
    for (int r = 0; r < relays; ++r) lines += printrelay(r);
    if (lines > kMostPlainLines) printsummary(status, summary, "");
    fflush(stdout);
    return status;
}
