// check: --check's steps over every relay, and its lines in the monitoring
// plugins' form.
#include "check.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "emailalert_config.h"
#include "oauth2.h"
#include "quillo.h"
#include "relays.h"

namespace {

constexpr int kTimeTextBytes = 40;

// Each relay's steps, the token's among them, and what they come to.
relaycheck checks[kMostRelays];
checkstep tokensteps[kMostRelays];  // each relay's token step
bool tokenchecked[kMostRelays];      // relay r has one
char checkrecipients[kMostCheckRecipients][kRecipientTokenBytes];
constexpr char kResultNames[][5] = {"ok", "warn", "fail"};

void printstep(const char* relay, const checkstep& step) {
    printf("relay=%s step=%s result=%s%s%s\n", relay, kStepName[step.step], kResultNames[step.result],
           step.fields[0] != '\0' ? " " : "", step.fields);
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
    const char* name = relayrecord(r)->server;
    bool tokenshown = !tokenchecked[r];
    for (int i = 0; i < check.count; ++i) {
        const checkstep& step = check.steps[i];
        if (!tokenshown && (step.step == kAuthStep || step.step == kRcptStep)) {
            printstep(name, tokensteps[r]);
            tokenshown = true;
        }
        printstep(name, step);
    }
    if (!tokenshown) printstep(name, tokensteps[r]);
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

// Each relay through its steps; the count of those that passed every one.
// `warned` tells whether a step warned.
int checkeachrelay(const char* const* recipients, int count, bool* warned) {
    int passed = 0;
    for (int r = 0; r < relaycount(); ++r) {
        chooserelay(r);
        refreshrelay(relayrecord(r)->server);
        bool ready = checktoken(r);
        int ok = Check(relayrecord(r)->server, kBuiltinSender, recipients, count, ready ? 1 : 0, time(nullptr),
                       &checks[r]);
        if (ok && ready) ++passed;
        for (int i = 0; i < checks[r].count; ++i)
            if (checks[r].steps[i].result == kCheckWarn) *warned = true;
    }
    return passed;
}

// The file's recipients, as a run reads them, kMostCheckRecipients at most.
int readrecipients(char* line, int n) {
    bool linestart = line[n - 1] == '\n';
    int count = 0;
    char token[kRecipientTokenBytes];
    while (nextrecipient(line, &linestart, token))
        if (count < kMostCheckRecipients) snprintf(checkrecipients[count++], kRecipientTokenBytes, "%s", token);
    closeaddressfile();
    return count;
}

}  // namespace

int runcheck(const char* path) {
    char line[kLineBytes];
    char shown[kMessageBytes];
    char detailed[kMessageBytes];
    int n = 0;
    if (loadrelays(path, line, &n, shown, detailed) != 0) {
        printf("EMAILALERT UNKNOWN - %s\n", detailed);
        fflush(stdout);
        return kCheckUnknown;
    }
    int count = readrecipients(line, n);
    const char* recipients[kMostCheckRecipients];
    for (int i = 0; i < count; ++i) recipients[i] = checkrecipients[i];
    bool warned = false;
    int passed = checkeachrelay(recipients, count, &warned);
    int relays = relaycount();
    int status = passed == relays ? (warned ? kCheckWarning : kCheckOkStatus)
                 : passed > 0     ? kCheckWarning
                                  : kCheckCritical;
    char summary[kMessageBytes];
    if (status == kCheckOkStatus) {
        snprintf(summary, sizeof summary, "%d relay%s, %d recipient%s accepted", relays, relays == 1 ? "" : "s",
                 count, count == 1 ? "" : "s");
    } else {
        // The first relay that did not pass, or whose certificate expires soon.
        summary[0] = '\0';
        for (int r = 0; r < relays && summary[0] == '\0'; ++r) describe(r, summary, sizeof summary);
    }
    constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    printf("EMAILALERT %s - %s\n", kStatusWords[status], summary);
    for (int r = 0; r < relays; ++r) printrelay(r);
    fflush(stdout);
    return status;
}
