// quillo: delivers one plain-text mail to one recipient through one SMTP
// dialogue (HELO, MAIL FROM, RCPT TO, DATA, QUIT) on one TCP connection; with
// TLS or a login set, an ESMTP one (EHLO, STARTTLS, AUTH, then the same).
//
// The module holds one mail in module-level fields; Send fills them, converts
// the text into an SMTP body and runs the dialogue. Not reentrant.
#ifndef EMAILALERT_QUILLO_H
#define EMAILALERT_QUILLO_H

#include <stdint.h>
#include <time.h>

#include "checkrecord.h"  // relaycheck

// Field capacities in characters; each field has one byte more, never
// written, so that it stays terminated.
constexpr int kFieldChars = 100;         // receiver, sender, subject
constexpr int kMailMachineChars = 200;   // the server's address text
constexpr int kBodyBytes = 10000;        // the converted body with its NUL
constexpr int kReplyLineBytes = 200;     // one reply line and its NUL
constexpr int kMaxReplyLines = 50;       // lines of one reply read at most
constexpr int kDateBytes = 40;           // "Fri, 18 Dec 2026 16:10:59 +0000" and its NUL, with room
                                         // for a year of more digits

constexpr int kMachineNameBytes = 100;   // the HELO name and its NUL
// The Message-ID's left side is the time, the process ID, the count of
// mails within the run and 64 random bits, so that two hosts of one name
// that start a run in the same second with the same process ID (containers
// do) never share one (at most 20 + 1 + 20 + 1 + 10 + 1 + 16 characters);
// its right side is the HELO name.
constexpr int kMessageIdLeftBytes = 80;
constexpr int kMessageIdBytes = kMessageIdLeftBytes + 1 + kMachineNameBytes;

// How the dialogue reaches the relay: the address file's SMTP TLS.
constexpr int kTlsOff = 0;       // plain SMTP, HELO, as without the setting
constexpr int kTlsStartTls = 1;  // EHLO, STARTTLS (RFC 3207), EHLO again
constexpr int kTlsImplicit = 2;  // TLS from the first byte (RFC 8314), then EHLO
constexpr int kPinBytes = 32;    // a certificate's SHA-256
constexpr int kSecretBytes = 256;  // the relay's password and its NUL
constexpr int kLoginBytes = 256;   // the login name and its NUL
constexpr int kCaFileBytes = 512;  // the path of the trusted certificates and its NUL

// What an EHLO reply offers, as ehlooffers reads it.
constexpr int kOffersStartTls = 1;
constexpr int kOffersAuthPlain = 2;
constexpr int kOffersAuthLogin = 4;
constexpr int kOffersAuthXoauth2 = 8;

// A bearer token of XOAUTH2 at most: Microsoft's have passed 4 KB, and a
// relay must get it whole, on one line, so its capacity is three times that.
constexpr int kBearerChars = 12 * 1024;

// English month abbreviations, as mail dates (RFC 5322 section 3.3) and
// syslog time stamps (RFC 3164 section 4.1.2) write them in every locale.
constexpr int kMonthsPerYear = 12;
constexpr char kMonthNames[kMonthsPerYear][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The identity of one mail, which it keeps over all its attempts, so that
// a receiver can tell a mail that arrives twice (the connection lost after
// the dot line, before its reply): the Date and the Message-ID. Empty until
// the mail's header first goes out.
struct mailstamp {
    char date[kDateBytes];
    char id[kMessageIdBytes];  // without its angle brackets
};

// Delivers one mail: the server's dotted IPv4 address, the sender (empty:
// the login name of the real user at this host's domain), the recipient,
// the subject and the message text, whose LF line ends become CR LF.
// The HELO name is the one setmachinename set, else this host's canonical
// name; a name without a dot, or one that is no host name (ishostname),
// gives the address literal of the connection's local end instead
// ("helo [192.0.2.10]"). The header gets a Date and a Message-ID after the
// seven fixed lines: those of the stamp that setmailstamp set for this Send;
// each that the stamp lacks is made when the header goes out (the time; the
// time, the process ID, the count of mails within the run and 64 random
// bits, at the HELO name).
// Leaves its arguments unchanged. Returns 1 when the server accepted the mail
// (250 to the dot line), else 0; sendfailure() then says why and
// sendfailurekind() whether a later attempt may succeed.
int Send(const char* server, const char* sender, const char* receiver, const char* subject,
         const char* text);

// The next Send carries this mail's stamp: a stamp that getmailstamp gave
// after an earlier attempt of the same mail, or an empty one for a new mail.
// Without it a Send is a new mail. Holds for one Send.
void setmailstamp(const mailstamp* stamp);

// The stamp of the last Send: its Date and Message-ID once its header went
// out, else the stamp it was given (empty for a new mail). A caller that
// dates the mail itself sets the stamp's date alone before its first Send.
void getmailstamp(mailstamp* stamp);

// Sets the name that every later Send gives in HELO and at the right of the
// Message-ID, cut to 99 characters, so that a run looks its host's name up
// once. An empty name: each Send looks the name up itself.
void setmachinename(const char* name);

// The kinds of a failed Send, as RFC 5321 section 4.2.1 divides them.
constexpr int kNoFailure = 0;
// A later attempt may succeed: no connection could be made (refused,
// unreachable, past the connect deadline); a reply with a 4yz status at any
// step; the connection ended, was reset or timed out before the reply to the
// dot line.
constexpr int kTemporaryFailure = 1;
// A later attempt fails the same way: a 5yz reply, any other reply the step
// does not accept, a mail refused before any connection, any other local
// failure.
constexpr int kPermanentFailure = 2;
// The mail went out whole, but no reply to its dot line came: the
// connection ended, or the wait of twice the reply time-out (10 minutes,
// RFC 5321 section 4.5.3.2.6) ran out. The relay may have queued it, and a
// further attempt may deliver a second copy.
constexpr int kUnconfirmedFailure = 3;

// The kind of the last Send's failure: kTemporaryFailure,
// kPermanentFailure or kUnconfirmedFailure after a Send that returned 0
// (a socket that cannot be made for want of descriptors, buffers or memory
// is temporary, its reason "no socket: " and the system's error),
// kNoFailure after one that returned 1 and before any Send.
int sendfailurekind();

// 1 when the last Send found the relay taking no mail at all: no
// connection could be made, or its greeting was 421 or never came, or,
// with a readiness's deadlines, a reply or the handshake before the mail
// ran out of them. Else 0.
int sendrelaydown();

// 1 when the last Send's login was refused with 535 or 534 (RFC 4954
// section 6): the same login fails for every recipient, and a provider
// counts each failed login towards a lockout. The dialogue ended with
// QUIT. Else 0.
int sendloginrefused();

// The last line of the server's reply to the dot line of the last Send that
// returned 1 (it carries the relay's queue ID), shown safely: control bytes
// and bytes from 0x7F up as '?'. Empty before any delivery.
const char* sendaccepted();

// 1 when the last Send that returned 0 ended before its MAIL FROM went out:
// the failure is the relay's (its name, its connection, its greeting, TLS,
// the login), not the mail's. Else 0.
int sendbeforemail();

// How the reason of a relay that never greeted a STARTTLS dialogue on
// port 465 begins; what follows it is the mend, which a check that ran
// out of time keeps.
constexpr char kNoGreetingOn465[] = "no greeting: ";

// Why the last Send that returned 0 failed: a short printable text, the
// server's last reply line among them. Empty before any failure. A reply
// that holds 8 characters in a row of the password (all of it, when it is
// shorter), as it is or in the base64 of AUTH PLAIN or AUTH LOGIN, or of
// the bearer token, as it is or in the base64 of AUTH XOAUTH2, is never
// shown, in any line of it; nor is such a reply to the dot line in
// sendaccepted(). A reply cut short by the connection's end or the
// deadline, or of more than kMaxReplyLines lines, is no answer: a
// temporary failure.
const char* sendfailure();

// One relay as mail submission reaches it: the address file's settings for
// it and its secrets, in the caller's record, which outlives every Send
// and Check through it. With TLS the dialogue is ESMTP: a relay that does
// not offer STARTTLS, or whose handshake or certificate fails, is a
// temporary failure, and nothing goes in clear after EHLO. With a login,
// after TLS: AUTH PLAIN (RFC 4616) when the relay offers it, else AUTH
// LOGIN; a relay that offers neither is a permanent failure. With a bearer
// token in place of the password: AUTH XOAUTH2, in two steps (the command,
// the relay's 334, then the base64 of "user=LOGIN^Aauth=Bearer TOKEN^A^A");
// a relay that does not offer XOAUTH2 is a permanent failure, a 334 that
// carries an error gets an empty line, and the final reply decides; 535
// and 534 are refusals as for a password. No text of the module's ever
// shows the password or the token.
struct smtprelay {
    int port;                         // 1 to 65535; 0: the smtp service's (465 for kTlsImplicit)
    int tls;                          // kTlsOff, kTlsStartTls or kTlsImplicit
    char cafile[kCaFileBytes];        // the PEM bundle trusted
    unsigned char pin[kPinBytes];     // the one certificate trusted (its SHA-256), when pinned
    int pinned;
    char login[kLoginBytes];          // empty: no login
    char password[kSecretBytes];
    const char* bearer;               // the token (at most kBearerChars), kept current by its owner; null: the password
};

// How long a Send waits for its relay to be ready for the mail, when
// another relay remains to take it: its one connection attempt, for the
// relay's addresses together, and each of the greeting, the STARTTLS
// reply, the TLS handshake, the EHLO and HELO replies and the login's.
// Zeros: the transport's own (two connection attempts within the connect
// time-out each, with their pauses; the reply time-out).
struct readiness {
    int connectms;
    int replyms;
};

// Chooses the relay of every later Send and Check, and how long they wait
// for it to be ready: one call. Null: plain SMTP without a login, as before
// any choice.
void userelay(const smtprelay* relay, readiness patience = readiness{});

// An operator's check of one relay: the dialogue of a Send with the same
// settings and seams (the very same steps up to the point where the relay
// is ready for MAIL FROM), then each recipient instead of the mail, so that
// no mail goes out. Each step is one entry of the record (checkrecord.h),
// never a secret:
//   lookup    addresses=A,B          the addresses that the name gave
//   connect   address=A:PORT ms=N    the address that took the connection
//   greeting  reply="220 ..."
//   ehlo      offers="SIZE 10240000,STARTTLS,AUTH PLAIN LOGIN"  (each EHLO)
//   tls       protocol= cipher= subject= issuer= names= expires=YYYY-MM-DD
//             days= verify=ok|pin; warn when the certificate expires
//             within the check's warning days
//   auth      mechanism= reply=
//   rcpt      to= mail="250 ..." rcpt="250 ..."  (one for each recipient,
//             all in one transaction with one RSET after the last; a new
//             one for the rest after a 452 to a recipient)
//   quit      reply="221 ..."
// A failed step has a field reason= with what Send's failure would say,
// and the check ends with it, except that a refused recipient is followed
// by the next.
constexpr long long kSecondsPerDay = 86400;

// Checks the relay `server` with the sender `sender` and the `count`
// recipients (at most kMostCheckRecipients are checked), at the time `now`
// (for the days a certificate has left; fewer than `warningdays` warn).
// Without `loginready` (the token
// could not be had) it ends after TLS, before AUTH. Returns 1 when no step
// failed, else 0; `out` holds the steps.
int Check(const char* server, const char* sender, const char* const* recipients, int count, int loginready,
          time_t now, int warningdays, relaycheck* out);

// Forgets what TLS kept between connections and the relay chosen (the end
// of a run): plain SMTP again.
void forgetrelay();

// The extensions that one line of an EHLO reply names (RFC 5321 section
// 4.1.1.1, "250-KEYWORD params" or "250 KEYWORD params"; AUTH also in the
// old form "AUTH=..."), as kOffers bits; 0 for any other line.
int ehlooffers(const char* line);

// Bounded copies with NUL fill into the fields: at most 100 characters, the
// server text at most 200; a longer text keeps its first characters.
void setreceiver(const char* text);
void setsender(const char* text);
void setsubject(const char* text);
void setmailmachine(const char* text);

// Sets the character that ends a line of the message text (sign-extended,
// so any byte value can serve). Send sets it to LF.
void setlinebreak(char c);

// Converts the message text into the body buffer: line ends become CR LF,
// other CRs and LFs vanish, a dot that starts a line is doubled; the body is
// cut once 9998 bytes are written. Only meaningful inside Send, which owns
// the buffer; without it this does nothing.
void setmessage(const char* text);

// 1 when the text holds a byte that a header field must not hold (a control
// character, or any byte from 0x80 up), else 0. An empty text passes.
int checkstring(const char* text);

// Writes `when` as the local time in the date form of RFC 5322 section 3.3,
// "Fri, 18 Dec 2026 16:10:59 +0000": English day and month names whatever
// the locale, and the zone's numeric offset. Cut to size - 1 characters.
void maildate(time_t when, char* dest, int size);

// Runs the dialogue from the fields. Returns 1 when the server accepted the
// mail, else 0.
int sendmail();

// Reads one whole reply (its continuation lines too, at most kMaxReplyLines,
// all within one reply deadline) and returns the status at its start as atol
// reads it: 0 when the reply does not begin with a number or never came.
int32_t waitforstatus(int s);

// The login name of the real user ID's password entry, cut to 99 characters,
// into `name` (100 bytes); `length` gets its length. Returns 1, or 0 when
// there is no entry or its name is empty (then nothing is written).
int getloginusername(char* name, int* length);

#endif
