// relays: the relays of the address file and which of them takes a mail.
// Each relay is one record (settings.h), read with every setting before
// the first connection; each try of a mail goes through the relays in the
// file's order, and moves on to the next after a failure that is the
// relay's rather than the mail's. What the run learnt of each relay (it
// refused the login, it was found down in this pass or round, why it
// failed last) is kept beside the records, indexed by relay.
#ifndef EMAILALERT_RELAYS_H
#define EMAILALERT_RELAYS_H

#include <stdint.h>

#include "quillo.h"      // mailstamp
#include "settings.h"    // relaysettings, kMostRelays

// Capacities of the request's texts, terminator included.
constexpr int kToBytes = 180;
constexpr int kServerBytes = 80;
constexpr int kSubjectBytes = 80;
constexpr int kTextBytes = 160;

// One mail for one recipient. main fills one record and reuses it for every
// recipient line.
struct alert_request {
    char to[kToBytes];          // recipient mailbox address
    char server[kServerBytes];  // SMTP server's dotted IPv4 address; set once per run
    int32_t retries;            // further attempts after a failed one; attemptmail counts them down
    int32_t interval;           // seconds to wait before each further attempt
    char subject[kSubjectBytes];
    char text[kTextBytes];
};

constexpr int kReasonBytes = 320;  // a reason from sendfailure and the words of this module
constexpr int kMessageBytes = 512;  // a configuration message with the words around it

// A mail whose dot line went out and got no reply may have been queued by
// the relay: each further transfer may deliver one more copy. Three
// transfers, the first pass's two and one round's, follow RFC 5321 section
// 6.1, which prefers a duplicate to a lost alert, and bound the copies.
constexpr int kMostUnconfirmedSends = 3;

// What the program says of an address file it cannot use: `shown`, what
// standard output says; `detailed`, syslog's and --check's words; and, for
// a missing, empty or unreadable file, `mend`, the path, the reason and
// where the example is (else empty).
struct configurationmessage {
    char shown[kMessageBytes];
    char detailed[kMessageBytes];
    char mend[kMessageBytes];
};

// Opens the address file at `path` and reads its relays and their
// settings: 0, with the file just after its first line, `line` holding
// that line's piece and `n` its length, and relay 0 chosen; or -1, with
// the file closed, every secret wiped and `message` filled: "Can not open
// special file", "The is empty", a first line that names no server or no
// address or host name, settings that cannot be used, TLS asked of a
// build without it.
int loadrelays(const char* path, char* line, int* n, configurationmessage* message);

// The buffer of the address file's reads (a piece of a line), and a
// recipient's token at most, with its NUL: "MAIL ADDRESS: %59s".
constexpr int kLineBytes = 80;
constexpr int kRecipientTokenBytes = 60;
static_assert(kRecipientTokenBytes <= kToBytes, "a recipient token must fit the request");

// The next recipient of the address file after loadrelays into `token`
// (kRecipientTokenBytes): false at its end. `line` (kLineBytes) holds the
// piece read last, and `linestart` tells whether the next piece begins a
// line. A settings line never yields a recipient.
bool nextrecipient(char* line, bool* linestart, char* token);

// As nextrecipient, for the operator's check, which also names what a run
// passes over in silence: kRecipientPiece with the token, or
// kNearRecipientLine for a line that begins with "MAIL" in any letters but
// yields no recipient; kFileEnded at the end. `number` counts the lines
// (1: the first; start it there) and gives the returned piece's.
constexpr int kFileEnded = 0;
constexpr int kRecipientPiece = 1;
constexpr int kNearRecipientLine = 2;
int nextrecipientline(char* line, bool* linestart, int* number, char* token);

// 1 when a relay read holds a secret: a password or a token's source.
int relaysholdsecrets();

// The relays read (0 before and after a run: alert_mail alone then goes
// through its request's server with no settings), and relay r's record.
int relaycount();
relaysettings* relayrecord(int r);

// Makes relay r's record, as the settings reader filled it, ready for the
// run: where it logs in with a token, its token source prepared and the
// token's buffer the one its logins send. loadrelays does it for each.
void preparerelay(int r);

// While another relay remains to take a mail, a relay that is slow to be
// ready hands it on within seconds rather than minutes: an alert is worth
// more through the next relay in 20 seconds than through this one in 5
// minutes (RFC 5321's 5 minutes are for a client with nowhere else to go).
// A connection's attempt, for the relay's addresses together: a relay in
// reach answers a SYN within a round trip, and 10 s outlast Linux's first
// three retransmissions of a SYN that was lost (at 1, 3 and 7 s).
constexpr int kFallbackConnectSeconds = 10;
// Each of the greeting, the STARTTLS reply, the TLS handshake, EHLO and
// AUTH: submission relays greet at once, Postfix's postscreen pauses 6 s
// before its greeting, and a handshake takes round trips of milliseconds.
constexpr int kFallbackGreetingSeconds = 20;

// Hands mail submission relay r's record, with the fallback deadlines above
// when `another` relay remains to take the mail, else the transport's own:
// one call.
void chooserelay(int r, bool another);

// The name of relay r, or the request's server when no file was read.
const char* relayname(int r, const alert_request* request);

// What attemptmail comes to.
enum class Outcome { kDelivered, kTemporary, kPermanent, kStopped, kStoppedAnswering, kUnconfirmedTooOften, kLoginRefused };

// 1 + request->retries attempts of one mail (counted down), each with the
// mail's stamp, so that every transfer carries the same Date and
// Message-ID. Each attempt tries the relays in order, past those that
// refused the login or were found down for the pass or round, until one
// takes the mail or ends the attempt: it moves on at once after a failure
// before MAIL FROM (the token and a 535 among them) or a 4yz later on; a
// 5yz to MAIL, RCPT, DATA or the dot line, or a dot line without a reply,
// ends the attempt. The kind of the last failure decides: temporary when
// any relay failed temporarily. `unconfirmed` counts the mail's transfers
// that got no reply to their dot line, over the whole run and every relay
// (kMostUnconfirmedSends at most). `down` tells whether every try found its
// relay taking no mail at all. A relay that every try of this mail found
// down is passed over by the later mails of the pass or round, while
// another relay is left; one whose token could not be had for a while (no
// answer within kTokenFetchSeconds, a 5yz, ...) is passed over by every
// later try of the pass or round, this mail's too: one fetch each. A relay
// that refused the login, or whose endpoint refused the client, is never
// asked again in the run. A stop ends it before a further try.
Outcome attemptmail(alert_request* request, mailstamp* stamp, int* unconfirmed, bool* down);

// Why the last mail's last attempt failed: with one relay its failure as
// it is; with several each one's last, named, in order ("relay: reason;
// relay: reason"), cut at kReasonBytes.
const char* mailreason();

// The relay the last mail was tried through last.
int lastrelay();

// Every relay's refusal of the run's login, once the last of them came:
// the same login fails for every recipient, and each failed login counts
// towards a provider's lockout. Empty while a relay may still take it.
const char* loginrefusal();

// A relay named by its host name is looked up anew for each pass and each
// round, so that one moved in DNS is found by a later round; what the
// look-up gave is each Send's until the next.
void refreshrelay(const char* server);

// A new pass or round: every relay that has not refused the login is tried
// again, the first one first.
void newround();

// The run's state of the relays forgotten, and every record wiped: its
// secrets and its token; mail submission holds no relay any more.
void forgetrelays();

#endif
