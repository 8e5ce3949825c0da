// relays: each mail's tries through the relays of the address file, the
// rules for moving on, and the reasons over several relays; the reading of
// the relays from the file.
#include "relays.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "emailalert_config.h"
#include "maillog.h"
#include "oauth2.h"
#include "tcpstuff.h"

namespace {

constexpr int kServerLineRead = kLineBytes;  // the first read: at most 79 characters
constexpr int kServerTokenBytes = 80;     // the longest server token the read lets through, with its NUL
static_assert(kServerTokenBytes - 1 == 79, "the scan width");
static_assert(kServerTokenBytes <= kServerBytes, "a server token must fit the request");
static_assert(kRecipientTokenBytes - 1 == 59, "the scan width");
constexpr int kSenderBytes = 255;
static_assert(sizeof kBuiltinSender <= static_cast<size_t>(kSenderBytes), "the sender must fit its buffer");

// Every relay's refusal of the run's login (535 or 534), once the last of
// them came.
char refusal[kReasonBytes];
// The last attempt failed for want of a token.
bool tokenfailed;
static_assert(kTokenChars <= kBearerChars, "a token fits the XOAUTH2 line");

// The relays of the address file, in its order: each attempt of a mail
// tries them in turn, and moves on to the next after a failure that is the
// relay's rather than the mail's.
relaysettings relays[kMostRelays];
int count;  // 0: alert_mail alone, through the request's server and the settings as they are
// What the run learnt of each relay.
struct relaystate {
    bool refused;               // it refused the login (or the token endpoint the client): never again this run
    bool skipped;               // found down in this pass or round: the later recipients go past it
    bool tokenless;             // its token could not be had in this pass or round: not asked again in it
    char last[kReasonBytes];    // why it failed last
};
relaystate states[kMostRelays];
bool fellback;  // a mail went through a relay other than the first, and the run said so
char reason[kReasonBytes];       // why the current mail's last attempt failed, relay by relay
int lasttried;                  // the relay the current mail was tried through last

int relaysofrun() { return count > 0 ? count : 1; }

// Whether relay r logs in with a token.
bool bearerrelay(int r) { return count > 0 && relays[r].oauth.settings.source != kOauthNone; }

bool everyrelayrefused() {
    for (int r = 0; r < relaysofrun(); ++r)
        if (!states[r].refused) return false;
    return true;
}

// The reason of a mail that the relays `involved` failed: with one relay
// its failure as it is; with several each one's last, named, in order.
void composereason(const bool* involved, const alert_request* request) {
    if (relaysofrun() == 1) {
        snprintf(reason, sizeof reason, "%s", states[0].last);
        return;
    }
    reason[0] = '\0';
    size_t used = 0;
    for (int r = 0; r < relaysofrun(); ++r) {
        if (!involved[r] || used >= sizeof reason - 1) continue;
        int n = snprintf(reason + used, sizeof reason - used, "%s%s: %s", used > 0 ? "; " : "",
                         relayname(r, request), states[r].last);
        if (n > 0) used += static_cast<size_t>(n);
    }
}

// Whether relay r may be tried in this pass or round: it has not refused
// the login, and neither it nor its token was found wanting.
bool available(int r) { return !states[r].refused && !states[r].skipped && !states[r].tokenless; }

// Whether this attempt has a relay left to try after relay r.
bool anotherafter(int r) {
    for (int next = r + 1; next < relaysofrun(); ++next)
        if (available(next)) return true;
    return false;
}

// Why the last try through relay r failed: the token's reason, or the Send's.
const char* lastfailure(int r) { return tokenfailed ? relays[r].oauth.failure : sendfailure(); }

// What one try through relay r gives.
enum class Step { kDelivered, kMoveOn, kEnd };

// One try of the mail through relay r: the token where it logs in with
// one, then the Send. `kind` gets the failure's kind, `down` whether the
// relay took no mail at all.
Step tryrelay(int r, alert_request* request, mailstamp* stamp, const char* from, int* kind, bool* down) {
    chooserelay(r, anotherafter(r));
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
    // An endpoint that failed for one recipient fails the others alike: one
    // fetch for the pass or round, as a relay found down gets one try.
    if (got == kTokenTemporary) states[r].tokenless = true;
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

// What the tries of one mail learnt of each relay, over its attempts.
struct mailtries {
    int tries[kMostRelays];
    int downs[kMostRelays];
    bool involved[kMostRelays];
    bool down;  // every try found its relay taking no mail at all
};

// One attempt: the relays in order, past those that refused the login or
// were found down, until one takes the mail or ends the attempt. `kind`
// gets the kind of the attempt's failure.
Step tryrelays(alert_request* request, mailstamp* stamp, const char* from, mailtries* t, int* kind) {
    *kind = kPermanentFailure;
    bool temporary = false;
    bool tried = false;
    Step step = Step::kMoveOn;
    for (int r = 0; r < relaysofrun() && step == Step::kMoveOn; ++r) {
        if (!available(r)) {
            t->involved[r] = t->involved[r] || states[r].last[0] != '\0';
            continue;
        }
        if (stoprequested()) break;
        t->involved[r] = true;
        tried = true;
        lasttried = r;
        bool relaydown = false;
        step = tryrelay(r, request, stamp, from, kind, &relaydown);
        ++t->tries[r];
        if (relaydown)
            ++t->downs[r];
        else
            t->down = false;
        if (step == Step::kMoveOn && *kind == kTemporaryFailure) temporary = true;
    }
    // No relay left to try (each refused the login or is down) is as a relay down.
    if (step == Step::kMoveOn) *kind = temporary || !tried ? kTemporaryFailure : kPermanentFailure;
    return step;
}

// A relay down at every try of this mail waits for the next pass or round,
// while another relay is left.
void skipdownrelays(const mailtries* t) {
    for (int r = 0; r < relaysofrun(); ++r) {
        if (t->tries[r] == 0 || t->downs[r] != t->tries[r]) continue;
        bool another = false;
        for (int other = 0; other < relaysofrun(); ++other)
            if (other != r && available(other)) another = true;
        if (another) states[r].skipped = true;
    }
}

// What a failed attempt comes to; kTemporary while a further one may
// follow and is due.
Outcome judgeattempt(const alert_request* request, int kind, int* unconfirmed) {
    if (everyrelayrefused()) {
        snprintf(refusal, sizeof refusal, "%s", reason);
        return Outcome::kLoginRefused;
    }
    if (kind == kUnconfirmedFailure && ++*unconfirmed >= kMostUnconfirmedSends) return Outcome::kUnconfirmedTooOften;
    if (stoprequested()) return kind == kUnconfirmedFailure ? Outcome::kStoppedAnswering : Outcome::kStopped;
    if (request->retries <= 0) return kind == kPermanentFailure ? Outcome::kPermanent : Outcome::kTemporary;
    return Outcome::kTemporary;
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

}  // namespace

Outcome attemptmail(alert_request* request, mailstamp* stamp, int* unconfirmed, bool* down) {
    char from[kSenderBytes] = {};
    memcpy(from, kBuiltinSender, sizeof kBuiltinSender);
    mailtries t{};
    t.down = true;
    reason[0] = '\0';  // this mail's, once a try of it failed
    Outcome outcome = Outcome::kTemporary;
    for (;;) {
        if (stoprequested()) {
            outcome = Outcome::kStopped;
            break;
        }
        if (everyrelayrefused()) {
            outcome = Outcome::kLoginRefused;
            break;
        }
        int kind = kPermanentFailure;
        if (tryrelays(request, stamp, from, &t, &kind) == Step::kDelivered) {
            outcome = Outcome::kDelivered;
            break;
        }
        composereason(t.involved, request);
        outcome = judgeattempt(request, kind, unconfirmed);
        if (outcome != Outcome::kTemporary || request->retries <= 0) break;
        if (request->interval > 0) sleep(static_cast<unsigned>(request->interval));
        --request->retries;
    }
    skipdownrelays(&t);
    *down = t.down;
    return outcome;
}

const char* mailreason() { return reason; }
int lastrelay() { return lasttried; }
const char* loginrefusal() { return refusal; }

void refreshrelay(const char* server) {
    if (relaykind(server) == kRelayName) lookuprelay(server);
}

void newround() {
    for (relaystate& state : states) state.skipped = state.tokenless = false;
}

int relaycount() { return count; }
relaysettings* relayrecord(int r) { return &relays[r]; }

void preparerelay(int r) {
    relays[r].smtp.bearer = nullptr;
    if (!bearerrelay(r)) return;
    preparetoken(&relays[r].oauth, relays[r].smtp.login);
    relays[r].smtp.bearer = relays[r].oauth.token;
}

void chooserelay(int r, bool another) {
    constexpr readiness kFallback{kFallbackConnectSeconds * static_cast<int>(kMillisPerSecond),
                                  kFallbackGreetingSeconds * static_cast<int>(kMillisPerSecond)};
    if (count > 0) userelay(&relays[r].smtp, another ? kFallback : readiness{});
}

const char* relayname(int r, const alert_request* request) { return count > 0 ? relays[r].server : request->server; }

int relaysholdsecrets() {
    for (int r = 0; r < count; ++r)
        if (relays[r].smtp.password[0] != '\0' || bearerrelay(r)) return 1;
    return 0;
}

void forgetrelays() {
    forgetrelay();
    allowdumps();
    for (relaysettings& relay : relays) {
        explicit_bzero(&relay.smtp, sizeof relay.smtp);
        forgettoken(&relay.oauth);
    }
    count = 0;
    refusal[0] = '\0';
    tokenfailed = false;
    fellback = false;
    for (relaystate& state : states) state = relaystate{};
}

namespace {

// A configuration failure: its words into `shown` and `detailed` alike.
int configurationfailure(configurationmessage* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
int configurationfailure(configurationmessage* message, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(message->shown, kMessageBytes, format, args);
    va_end(args);
    snprintf(message->detailed, kMessageBytes, "%s", message->shown);
    return -1;
}

// The first line, which names the first relay, and every settings line
// after it: 0, or -1 with the message.
int readfirstline(const char* path, char* line, int* n, configurationmessage* message) {
    char servertoken[kServerTokenBytes];
    char why[kMessageBytes];
    int consumed = 0;
    *n = readpiece(line, kServerLineRead);
    if (*n == 0) return configurationfailure(message, "The is empty");
    if (sscanf(line, "SMTP: %79s%n", servertoken, &consumed) != 1)
        return configurationfailure(message, "No SMTP server on the first line of %s", path);
    if (relaykind(servertoken) == 0)
        return configurationfailure(message,
                                    "The SMTP server \"%s\" on the first line of %s is not an address or a host "
                                    "name: it must be a dotted IPv4 address such as 192.0.2.25, an IPv6 address "
                                    "such as 2001:db8::25, or a host name such as smtp.example.com",
                                    servertoken, path);
    if (holdsasetting(line + consumed))
        return configurationfailure(message,
                                    "The first line of %s holds a setting after the SMTP server: give each "
                                    "setting a line of its own, SMTP KEY: VALUE",
                                    path);
    if (!readsettings(path, servertoken, relays, &count, why, sizeof why))
        return configurationfailure(message, "%s", why);
    for (int r = 0; r < count; ++r)
        if (relays[r].smtp.tls != kTlsOff && !hastls())
            return configurationfailure(message,
                                        "%s asks for TLS, which this build of the program does not speak: use a "
                                        "build with OpenSSL, such as the Debian package",
                                        path);
    return 0;
}

}  // namespace

int nextrecipientline(char* line, bool* linestart, int* number, char* token) {
    constexpr char kMail[] = "MAIL";
    int n = 0;
    while ((n = readpiece(line, kRecipientTokenBytes)) != 0) {
        bool started = *linestart;
        *linestart = line[n - 1] == '\n';
        if (started) ++*number;
        if (started && issettingsline(line)) {
            skipsettingsline(line, kLineBytes);  // read whole before; never a recipient
            *linestart = true;
            continue;
        }
        if (sscanf(line, "MAIL ADDRESS: %59s", token) == 1) return kRecipientPiece;
        if (started && strncasecmp(line, kMail, sizeof kMail - 1) == 0) return kNearRecipientLine;
    }
    return kFileEnded;
}

bool nextrecipient(char* line, bool* linestart, char* token) {
    int number = 1;
    int kind = kFileEnded;
    while ((kind = nextrecipientline(line, linestart, &number, token)) == kNearRecipientLine) continue;
    return kind == kRecipientPiece;
}

int loadrelays(const char* path, char* line, int* n, configurationmessage* message) {
    holdsecrets();  // the file may hold a password
    message->mend[0] = '\0';
    if (openaddressfile(path) != 0) {
        const char* why = strerror(errno);
        snprintf(message->shown, kMessageBytes, "Can not open special file");
        snprintf(message->detailed, kMessageBytes, "Can not open special file %s: %s", path, why);
        snprintf(message->mend, kMessageBytes, "%s: %s (the example is %s)", path, why, kExampleFile);
        return -1;
    }
    int failed = readfirstline(path, line, n, message);
    if (failed != 0 && *n == 0) {
        int readerror = addressfilereaderror();
        snprintf(message->mend, kMessageBytes, "%s: %s (the example is %s)", path,
                 readerror != 0 ? strerror(readerror) : "the file is empty", kExampleFile);
    }
    if (!relaysholdsecrets()) allowdumps();
    if (failed != 0) {
        forgetrelays();
        closeaddressfile();
        return -1;
    }
    for (int r = 0; r < count; ++r) preparerelay(r);
    chooserelay(0, false);
    newround();
    return 0;
}
