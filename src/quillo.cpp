// quillo: one mail through one SMTP dialogue, and the operator's check of a
// relay through the same dialogue up to MAIL FROM.
#include "quillo.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include "base64.h"
#include "checkrecord.h"
#include "secretrun.h"
#include "tcpstuff.h"
#include "tlslayer.h"

namespace {

constexpr int kNameBytes = kMachineNameBytes;  // host name, domain and login name buffers
constexpr int kBodyCutAfter = 9997;    // stop once more than this many body bytes are written
constexpr int kFailureBytes = 300;     // the reason of the last failed Send
constexpr char kService[] = "smtp";
constexpr int kSubmissionsPort = 465;  // SMTP over TLS from the first byte (RFC 8314 section 7.3)
// The right side when the host's name is no dot-atom-text (RFC 5322 section 3.4.1).
constexpr char kFallbackIdRight[] = "localhost";
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr int kDaysPerWeek = 7;
constexpr char kDayNames[kDaysPerWeek][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int kYearBase = 1900;

// SMTP reply codes the dialogue accepts (RFC 5321 section 4.2).
constexpr int kReady = 220;
constexpr int kOk = 250;
constexpr int kWillForward = 251;
constexpr int kStartInput = 354;
constexpr int kNone = -1;  // no second accepted status
constexpr int kClosingChannel = 221;  // the reply to QUIT
constexpr int kClosing = 421;  // the relay closes the connection: it takes no mail now
constexpr int kAuthenticated = 235;
constexpr int kMoreAuth = 334;   // the relay asks for the next AUTH LOGIN line
constexpr int kStatusChars = 3;  // "250" before the separator
constexpr int kKeywordBytes = 16;  // an EHLO keyword compared: STARTTLS and AUTH, with room
// AUTH PLAIN's message: NUL, the login, NUL, the password (RFC 4616).
constexpr int kPlainBytes = 1 + kLoginBytes + kSecretBytes;
constexpr int kBase64Bytes = base64bytes(kPlainBytes);
// XOAUTH2's message (Google's and Microsoft's documents): "user=" LOGIN ^A
// "auth=Bearer " TOKEN ^A ^A, and its base64 line with CR LF.
constexpr char kXoauthUser[] = "user=";
constexpr char kXoauthBearer[] = "\001auth=Bearer ";
constexpr char kXoauthEnd[] = "\001\001";
constexpr int kXoauthBytes = sizeof kXoauthUser - 1 + kLoginBytes + sizeof kXoauthBearer - 1 + kBearerChars +
                             sizeof kXoauthEnd;
constexpr int kXoauthLineBytes = (kXoauthBytes + 2) / 3 * 4 + 3;
static_assert(kXoauthLineBytes < kFormatBytes, "the XOAUTH2 line goes out as one line");
// The text of one whole reply, its lines' texts joined without their
// status prefixes, so that a secret split over two lines is found too.
constexpr int kReplyTextBytes = kMaxReplyLines * kReplyLineBytes;
constexpr int kPrefixChars = 4;  // "250-" or "250 "
constexpr int kLoginRefused = 535;  // RFC 4954 section 6: authentication credentials invalid
constexpr int kLoginTooWeak = 534;  // RFC 4954 section 6: the mechanism is too weak for the relay
constexpr int kStatusClass = 100;     // the first digit of a status tells its class
constexpr int kTransientClass = 4;    // 4yz: transient negative completion
constexpr int kPermanentClass = 5;    // 5yz: permanent negative completion

// RFC 5321 section 4.5.3.2.6 gives the reply to the dot line 10 minutes,
// twice the 5 of every other reply: the relay may be delivering the mail
// while it answers, and giving up early "would typically result in delivery
// of multiple copies".
constexpr int kDotReplyTimeouts = 2;
static_assert(kDotReplyTimeouts * kReplyTimeoutSeconds == 600, "ten minutes for the reply to the dot line");

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kDot = '.';
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDel = 0x7f;

// A body byte adds at most two bytes, so the cut keeps the body and its NUL
// within the buffer, and the body line with its CR LF within sendstring's.
static_assert(kBodyCutAfter + 2 + 1 <= kBodyBytes, "the body must fit its buffer");
static_assert(kBodyBytes + 2 < kFormatBytes, "the body line must fit the format buffer");
// The header's ten lines: five fields of at most 100 characters, the Date,
// the Message-ID and the fixed lines, with room.
constexpr int kLongestHeaderBytes = 1024;
static_assert(kLongestHeaderBytes + kBodyBytes + 2 <= kSendBufferBytes,
              "the header and the body leave together with the dot line");

char receiver[kFieldChars + 1];
char sender[kFieldChars + 1];
char subject[kFieldChars + 1];
char mailmachine[kMailMachineChars + 1];
char* message;  // the body buffer; exists only while Send runs
int linebreak = kLF;
int s = -1;
sockaddr_storage sockname;

char failure[kFailureBytes];
int failurekind = kNoFailure;
bool relaydown;  // the last Send got no connection, or a 421 greeting
// The relay that every Send and Check reaches: the caller's record, which
// holds its settings and secrets; a plain relay without a login when none
// was chosen.
const smtprelay kPlainRelay{};
const smtprelay* relay = &kPlainRelay;
readiness patience;  // the chosen relay's
// The XOAUTH2 line of this Send once it went out, for the checks of the
// replies that follow it; wiped at the end of the Send.
char xoauthline[kXoauthLineBytes];
int offers;                 // what the last EHLO reply offered
char machinename[kNameBytes];  // the run's HELO name; empty: looked up by each Send
mailstamp stamp;               // the current mail's Date and Message-ID
bool stampgiven;               // setmailstamp set `stamp` for the next Send
char acceptedreply[kReplyLineBytes];  // the last line of the reply to the dot line
char lastreply[kReplyLineBytes];  // the last reply line read
bool replyended;                  // the last reply ended without a whole line
bool replytoolong;                // the last reply ran past kMaxReplyLines lines
char replytext[kReplyTextBytes];  // the last reply's lines joined, as kReplyTextBytes says
bool loginrefused;                // the last Send's login was refused (535 or 534)
bool mailbegun;                   // the last Send's MAIL FROM went out
const char* mechanism = "";       // the AUTH mechanism of the last login
// The lines of the last EHLO reply after its first, joined by commas, as
// many as fit: what the relay offers, for a check.
char offerwords[kCheckFieldBytes / 2];
int32_t laststatus;               // the status of the last reply read
int mailsthisrun;                 // Message-IDs made so far
pid_t processid;                  // this process's ID, for the Message-IDs; 0: not asked yet

void boundedcopy(char* field, int limit, const char* text) {
    int i = 0;
    for (; i < limit && text[i] != '\0'; ++i) field[i] = text[i];
    for (; i < limit; ++i) field[i] = '\0';
}

void setfailure(const char* what, int kind = kPermanentFailure) {
    snprintf(failure, sizeof failure, "%s", what);
    failurekind = kind;
}

// Copies a server's line with every byte that a terminal could take for a
// control sequence shown as '?'.
void showsafely(const char* line, char* shown, int size) {
    int i = 0;
    for (; line[i] != '\0' && i < size - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        shown[i] = (c < kFirstPrintable || c >= kDel) ? '?' : line[i];
    }
    shown[i] = '\0';
}

// The kind of a reply the step does not accept: a 5yz is permanent, a 4yz
// or a reply the connection's end cut short is temporary, any other reply
// (a status the step does not take, a line that is no reply) permanent.
int replyfailurekind(int32_t status) {
    if (status / kStatusClass == kPermanentClass) return kPermanentFailure;
    if (status / kStatusClass == kTransientClass || replyended) return kTemporaryFailure;
    return kPermanentFailure;
}

bool iscontinuation(const char* line);

// Adds the text of the reply line just read to replytext.
void joinreplytext(size_t* used) {
    size_t length = strlen(lastreply);
    const char* text = length >= kPrefixChars ? lastreply + kPrefixChars : lastreply;
    size_t n = strlen(text);
    if (n > sizeof replytext - 1 - *used) n = sizeof replytext - 1 - *used;
    memcpy(replytext + *used, text, n);
    *used += n;
    replytext[*used] = '\0';
}

// Reads one whole reply, all of its lines within `deadline`; when `found`
// is not null, adds the extensions that its lines offer (an EHLO reply's).
// A reply whose last line never came (the connection ended, the time ran
// out) sets replyended; one of more than kMaxReplyLines lines, replytoolong.
// Adds the offer of the EHLO reply line just read to offerwords.
void addofferword() {
    size_t length = strlen(lastreply);
    if (length <= static_cast<size_t>(kPrefixChars)) return;
    size_t used = strlen(offerwords);
    char shown[kReplyLineBytes];
    showsafely(lastreply + kPrefixChars, shown, sizeof shown);
    snprintf(offerwords + used, sizeof offerwords - used, "%s%s", used > 0 ? "," : "", shown);
}

int32_t waitforstatuswithin(int fd, replydeadline_t deadline, int* found = nullptr) {
    size_t used = 0;
    if (found != nullptr) offerwords[0] = '\0';
    int r = getlineuntil(fd, lastreply, sizeof lastreply, deadline);
    // strtol rather than atol: the same number, without overflow.
    long status = strtol(lastreply, nullptr, 10);
    if (status > INT32_MAX) status = INT32_MAX;
    if (status < INT32_MIN) status = INT32_MIN;
    if (found != nullptr) *found |= ehlooffers(lastreply);
    joinreplytext(&used);
    int lines = 1;
    for (; r == 0 && iscontinuation(lastreply) && lines < kMaxReplyLines; ++lines) {
        r = getlineuntil(fd, lastreply, sizeof lastreply, deadline);
        if (found != nullptr) *found |= ehlooffers(lastreply);
        if (found != nullptr && r == 0) addofferword();
        joinreplytext(&used);
    }
    replytoolong = r == 0 && iscontinuation(lastreply);
    replyended = r != 0;
    laststatus = static_cast<int32_t>(status);
    return laststatus;
}

int plainmessage(unsigned char* plain);
int xoauthmessage(unsigned char* message);

// The secret a reply repeats, if any.
enum class Repeats { kNothing, kPassword, kToken };

// Whether `text` holds a piece of the bearer token in any form it may have
// crossed the wire in, or of the XOAUTH2 line that carried it.
bool repeatstoken(const char* text) {
    if (relay->bearer == nullptr || relay->bearer[0] == '\0') return false;
    return holdssecret(text, relay->bearer) || holdsrun(text, xoauthline);
}

// Whether `text` holds a piece of the password in any form, or as AUTH
// PLAIN sent it in base64 (AUTH LOGIN's base64 of it is one of the forms).
bool repeatspassword(const char* text) {
    const char* secret = relay->password;
    if (secret[0] == '\0') return false;
    if (holdssecret(text, secret)) return true;
    unsigned char plain[kPlainBytes];
    char coded[kBase64Bytes];
    base64(plain, plainmessage(plain), coded);
    bool held = holdsrun(text, coded);
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(coded, sizeof coded);
    return held;
}

// Which secret the last reply repeats, in any line of it.
Repeats repeated() {
    if (repeatstoken(replytext) || repeatstoken(lastreply)) return Repeats::kToken;
    if (repeatspassword(replytext) || repeatspassword(lastreply)) return Repeats::kPassword;
    return Repeats::kNothing;
}

// The last reply line, shown safely; one that repeats a secret shows its
// status alone, and which secret the rest repeats.
void showreply(char* shown, int size) {
    Repeats which = repeated();
    const char* secret = which == Repeats::kToken ? "token" : "password";
    if (which == Repeats::kNothing)
        showsafely(lastreply, shown, size);
    else if (laststatus > 0)
        snprintf(shown, static_cast<size_t>(size), "%d (the rest repeats the %s, not shown)", laststatus, secret);
    else
        snprintf(shown, static_cast<size_t>(size), "a reply that repeats the %s, not shown", secret);
}

void setreplyfailure(int32_t status) {
    int kind = replyfailurekind(status);
    if (replyended && lastreply[0] == '\0') {
        setfailure("no reply from the server (connection closed or timed out)", kind);
        return;
    }
    char shown[kReplyLineBytes];
    showreply(shown, sizeof shown);
    // What is shown of a reply that repeats a secret is the program's words, not the relay's: no quotes.
    const char* quote = repeated() == Repeats::kNothing ? "\"" : "";
    if (replytoolong)
        snprintf(failure, sizeof failure, "the server's reply runs past %d lines, the last read %s%s%s",
                 kMaxReplyLines, quote, shown, quote);
    else
        snprintf(failure, sizeof failure, "server replied %s%s%s", quote, shown, quote);
    failurekind = replytoolong ? kTemporaryFailure : kind;
}

// Reads the next reply, within `timeouts` reply time-outs, and tells whether
// its status is one of the accepted.
// A reply counts only whole: one that the connection's end or the deadline
// cut short, or that runs past kMaxReplyLines, is not accepted.
bool expect(int accepted, int alsoaccepted = kNone, int timeouts = 1) {
    int32_t status = waitforstatuswithin(s, replydeadline(timeouts));
    bool whole = !replyended && !replytoolong;
    if (whole && (status == accepted || (alsoaccepted != kNone && status == alsoaccepted))) return true;
    setreplyfailure(status);
    return false;
}

// The reply to the dot line. A 4yz or 5yz is an answer; a reply that the
// end of the connection or the deadline cut short is none: the relay may
// have queued the mail.
bool expectdotreply() {
    if (expect(kOk, kNone, kDotReplyTimeouts)) return true;
    if (failurekind == kTemporaryFailure && replyended && laststatus / kStatusClass != kTransientClass) {
        if (lastreply[0] == '\0') {
            setfailure("no reply to the end of the mail (connection closed or timed out)", kUnconfirmedFailure);
        } else {
            failurekind = kUnconfirmedFailure;
        }
    }
    return false;
}

bool iscontinuation(const char* line) {
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return line[3] == '-';
}

// A shortage of this machine's that passes: out of descriptors, buffers or
// memory, or the process limit of the moment.
bool isshortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

// A socket that cannot be made and may be made later: a shortage, or an
// address family that the machine or its sandbox refuses now (IPv6 switched
// off, a unit's RestrictAddressFamilies) while the relay's other addresses,
// or a later look-up, may be of another.
bool istemporarysocketerror(int error) { return isshortage(error) || error == EAFNOSUPPORT; }

// Why no connection could be made, as an operator mends it: the relay, the
// address that refused it when the relay is a name, the port, and the
// system's error ("no connection could be made to relay.example.org
// (192.0.2.25) port 587: Connection refused").
void noconnection(int error) {
    const char* address = connectionaddress();
    bool named = address[0] != '\0' && strcmp(address, mailmachine) != 0;
    snprintf(failure, sizeof failure, "no connection could be made to %s%s%s%s port %d%s%s", mailmachine,
             named ? " (" : "", named ? address : "", named ? ")" : "", connectionport(), error != 0 ? ": " : "",
             error != 0 ? strerror(error) : "");
}

// The relay's port: its own, else 465 for TLS from the first byte
// (RFC 8314 section 7.3), else (0) the smtp service's.
int relayport() { return relay->port != 0 ? relay->port : relay->tls == kTlsImplicit ? kSubmissionsPort : 0; }

// Fills an empty sender with login@domain. False when there is no login name.
bool composesender() {
    char domain[kNameBytes];
    char login[kNameBytes];
    int length = 0;
    if (machinename[0] != '\0') {
        const char* dot = strchr(machinename, kDot);  // as getdomainname1 has it, from the run's name
        snprintf(domain, sizeof domain, "%s", dot != nullptr ? dot + 1 : machinename);
    } else {
        getdomainname1(domain, sizeof domain);
    }
    if (!getloginusername(login, &length)) {
        setfailure("no sender: the real user has no login name");
        return false;
    }
    login[length] = '\0';
    char composed[kNameBytes + kNameBytes];  // both names whole, the at sign and the NUL
    snprintf(composed, sizeof composed, "%s@%s", login, domain);
    setsender(composed);  // cut to the field
    return true;
}

bool isatext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// dot-atom-text of RFC 5322 section 3.2.3: atoms joined by single dots.
bool isdotatom(const char* text) {
    bool atomstarted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == kDot) {
            if (!atomstarted) return false;
            atomstarted = false;
        } else if (isatext(*p)) {
            atomstarted = true;
        } else {
            return false;
        }
    }
    return atomstarted;
}

// A Message-ID that no other mail shares: the time, the process ID, the
// count within the run and 64 random bits, at the HELO name: a host name of dot-atom-text or
// an address literal (RFC 5322 section 3.6.4: id-right is dot-atom-text or
// no-fold-literal).
void makemessageid(const char* helo, char* id, int size) {
    char left[kMessageIdLeftBytes];
    if (processid == 0) processid = getpid();  // once: only this process sends mail
    unsigned long long bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<unsigned long long>(clockms()) * 0x9E3779B97F4A7C15ULL;  // early in a boot only
    snprintf(left, sizeof left, "%lld.%ld.%d.%016llx", static_cast<long long>(time(nullptr)),
                  static_cast<long>(processid), ++mailsthisrun, bits);
    bool usable = (ishostname(helo) && isdotatom(helo)) || helo[0] == '[';
    snprintf(id, static_cast<size_t>(size), "%s@%s", left, usable ? helo : kFallbackIdRight);
}

// The name HELO gives: the run's name or this host's canonical name; a name
// without a dot names no domain, and the connection's local address literal
// stands in for it (RFC 5321 section 4.1.1.1).
void heloname(char* helo, int size) {
    if (machinename[0] != '\0')
        snprintf(helo, static_cast<size_t>(size), "%s", machinename);
    else
        getmachinename(helo, size);
    char literal[kNameBytes];
    if ((strchr(helo, kDot) == nullptr || !ishostname(helo)) && getaddressliteral(s, literal, sizeof literal))
        snprintf(helo, static_cast<size_t>(size), "%s", literal);
}

// The header, the empty line and the body, up to the dot line. No reply
// comes before the dot line, so they may leave together with it. A mail's
// first transfer fixes its Date and Message-ID, unless the stamp has them;
// every later one repeats them.
void sendmessage(const char* helo) {
    if (stamp.date[0] == '\0') maildate(time(nullptr), stamp.date, sizeof stamp.date);
    if (stamp.id[0] == '\0') makemessageid(helo, stamp.id, sizeof stamp.id);
    const char* date = stamp.date;
    const char* id = stamp.id;
    sendstring(s, kMoreFollows, "X-Sender: %s\r\n", sender);
    sendstring(s, kMoreFollows, "Mime-Version: 1.0\r\n");
    sendstring(s, kMoreFollows, "Content-Type: text/plain; charset=\"us-ascii\"\r\n");
    sendstring(s, kMoreFollows, "To: %s\r\n", receiver);
    sendstring(s, kMoreFollows, "From: %s\r\n", sender);
    sendstring(s, kMoreFollows, "Subject: %s\r\n", subject);
    sendstring(s, kMoreFollows, "X-Mailer: <quillo>\r\n");
    sendstring(s, kMoreFollows, "Date: %s\r\n", date);
    sendstring(s, kMoreFollows, "Message-ID: <%s>\r\n", id);
    sendstring(s, kMoreFollows, "\r\n");
    sendstring(s, kMoreFollows, "%s\r\n", message);
}

// One AUTH line: the verb's words (may be empty) and the base64 of `n`
// bytes, sent from a buffer that is wiped at once.
void sendcredential(const char* words, const unsigned char* bytes, int n) {
    char line[sizeof "auth PLAIN " + kBase64Bytes + 2];
    size_t w = strlen(words);
    memcpy(line, words, w);
    base64(bytes, n, line + w);
    size_t length = strlen(line);
    memcpy(line + length, "\r\n", 3);
    sendstring1(s, line, 0);
    explicit_bzero(line, sizeof line);
}

// AUTH PLAIN's message (RFC 4616): NUL, the login, NUL, the password.
// Returns its length.
int plainmessage(unsigned char* plain) {
    size_t n = strlen(relay->login);
    size_t m = strlen(relay->password);
    plain[0] = '\0';
    memcpy(plain + 1, relay->login, n);
    plain[1 + n] = '\0';
    memcpy(plain + 2 + n, relay->password, m);
    return static_cast<int>(2 + n + m);
}

// XOAUTH2's message: its length.
int xoauthmessage(unsigned char* message) {
    size_t n = strlen(relay->login);
    size_t m = strnlen(relay->bearer, kBearerChars);
    size_t used = 0;
    memcpy(message, kXoauthUser, sizeof kXoauthUser - 1);
    used += sizeof kXoauthUser - 1;
    memcpy(message + used, relay->login, n);
    used += n;
    memcpy(message + used, kXoauthBearer, sizeof kXoauthBearer - 1);
    used += sizeof kXoauthBearer - 1;
    memcpy(message + used, relay->bearer, m);
    used += m;
    memcpy(message + used, kXoauthEnd, sizeof kXoauthEnd - 1);
    used += sizeof kXoauthEnd - 1;
    return static_cast<int>(used);
}

// AUTH XOAUTH2 in two steps: the command alone, then the message after the
// relay's 334 (Microsoft takes no initial response). A 334 after the
// message carries the relay's error (base64 JSON): an empty line ends the
// exchange, and the final reply decides.
bool authenticatebearer() {
    if (!(offers & kOffersAuthXoauth2)) {
        setfailure("the relay offers no AUTH XOAUTH2");
        return false;
    }
    mechanism = "XOAUTH2";
    sendstring(s, 0, "auth XOAUTH2\r\n");
    if (!expect(kMoreAuth)) return false;
    unsigned char message[kXoauthBytes];
    int n = xoauthmessage(message);
    base64(message, n, xoauthline);
    explicit_bzero(message, static_cast<size_t>(n));
    size_t length = strlen(xoauthline);
    memcpy(xoauthline + length, "\r\n", 3);
    sendstring1(s, xoauthline, 0);
    xoauthline[length] = '\0';  // the line as the relay may echo it, for repeatstoken
    int32_t status = waitforstatuswithin(s, replydeadline());
    if (status == kMoreAuth && !replyended && !replytoolong) {
        sendstring(s, 0, "\r\n");
        status = waitforstatuswithin(s, replydeadline());
    }
    if (status == kAuthenticated && !replyended && !replytoolong) return true;
    setreplyfailure(status);
    return false;
}

// AUTH PLAIN when offered, else AUTH LOGIN; never a mechanism the relay
// did not offer.
bool authenticate() {
    if (relay->bearer != nullptr) return authenticatebearer();
    int n = static_cast<int>(strlen(relay->login));
    int m = static_cast<int>(strlen(relay->password));
    bool ok = false;
    if (offers & kOffersAuthPlain) {
        mechanism = "PLAIN";
        unsigned char plain[kPlainBytes];
        int length = plainmessage(plain);
        sendcredential("auth PLAIN ", plain, length);  // RFC 4422 section 3.1: mechanism names are upper case
        explicit_bzero(plain, sizeof plain);
        ok = expect(kAuthenticated);
    } else if (offers & kOffersAuthLogin) {
        mechanism = "LOGIN";
        sendstring(s, 0, "auth LOGIN\r\n");
        if (!expect(kMoreAuth)) return false;
        sendcredential("", reinterpret_cast<const unsigned char*>(relay->login), n);
        if (!expect(kMoreAuth)) return false;
        sendcredential("", reinterpret_cast<const unsigned char*>(relay->password), m);
        ok = expect(kAuthenticated);
    } else {
        // A relay's port 25 takes mail for its own domains and seldom a login.
        setfailure(relayport() == 0 || relayport() == kSmtpPort
                       ? "the relay offers no AUTH PLAIN or LOGIN on port 25: submission with a login is usually "
                         "port 587 (SMTP PORT: 587)"
                       : "the relay offers no AUTH PLAIN or LOGIN");
    }
    return ok;
}

// The check being filled; null for a Send, whose steps record nothing.
relaycheck* checking;
time_t checktime;        // the check's time, for the days a certificate has left
int checkwarningdays = kExpiryWarningDays;  // a certificate with fewer days left warns
bool loginready = true;  // a check's token could be had: the login may follow
bool greeted;            // the relay greeted with 220: it is owed a QUIT
bool quitsent;           // and it got one

// A step of the check, with its fields; nothing for a Send.
void record(int step, int result, const char* const* keys, const char* const* values, int count) {
    if (checking != nullptr) addcheckstep(checking, step, result, keys, values, count, failure);
}

void record1(int step, int result, const char* key, const char* value) {
    const char* keys[] = {key};
    const char* values[] = {value};
    record(step, result, keys, values, 1);
}

void recordfailure(int step) { record1(step, kCheckFail, "reason", failure); }

// The reply just read, as a field shows it.
void recordreply(int step) {
    if (checking == nullptr) return;
    char shown[kReplyLineBytes];
    showreply(shown, sizeof shown);
    record1(step, kCheckOk, "reply", shown);
}

// What the TLS handshake showed, as the check's tls step: a warning when
// the certificate expires within the check's warning days.
void recordpeer() {
    if (checking == nullptr) return;
    tlspeer peer{};
    tlspeerinfo(&peer);
    char expires[kDateBytes] = "unknown";
    char days[kDateBytes] = "unknown";
    int result = kCheckOk;
    if (peer.notafter != 0) {
        time_t when = static_cast<time_t>(peer.notafter);
        tm utc{};
        if (gmtime_r(&when, &utc) != nullptr) strftime(expires, sizeof expires, "%Y-%m-%d", &utc);
        long long left = (peer.notafter - static_cast<long long>(checktime)) / kSecondsPerDay;
        if (peer.notafter < static_cast<long long>(checktime)) left = -1;
        snprintf(days, sizeof days, "%lld", left);
        if (left < checkwarningdays) result = kCheckWarn;
    }
    const char* keys[] = {"protocol", "cipher", "subject", "issuer", "names", "expires", "days", "verify"};
    const char* values[] = {peer.protocol, peer.cipher, peer.subject, peer.issuer, peer.names, expires, days,
                            peer.pinned ? "pin" : "ok"};
    record(kTlsStep, result, keys, values, 8);
    if (result == kCheckWarn) {
        char why[kCheckWhyBytes];
        snprintf(why, sizeof why, "the certificate expires in %s days, on %s", days, expires);
        setcheckwhy(checking, why);
    }
}

// TLS on the connection; a handshake or a certificate that fails may pass
// (a renewed certificate, a relay's restart), so it is temporary.
bool secure() {
    if (starttls(s, mailmachine, relay->cafile, relay->pinned ? relay->pin : nullptr) != 0) {
        setfailure(starttlsreason(), kTemporaryFailure);
        // A handshake that meets plain SMTP: TLS from the first byte against a port that greets in clear.
        if (relay->tls == kTlsImplicit && strstr(starttlsreason(), "wrong version number") != nullptr) {
            snprintf(failure, sizeof failure,
                     "the relay at port %d answered in plain SMTP, not TLS: use SMTP TLS: starttls, or tls on port "
                     "465 (%s)", relayport() != 0 ? relayport() : kSmtpPort, starttlsreason());
        }
        recordfailure(kTlsStep);
        return false;
    }
    recordpeer();
    return true;
}

// The 220 greeting. A 421, or none at all, is the relay taking no mail.
bool greeting() {
    if (!expect(kReady)) {
        relaydown = laststatus == kClosing || (replyended && lastreply[0] == '\0');
        // Port 465 speaks TLS first and waits for the client: it never greets in clear.
        if (relay->tls == kTlsStartTls && relayport() == kSubmissionsPort && replyended && lastreply[0] == '\0') {
            char why[96];
            snprintf(why, sizeof why, "%sport 465 sends none before TLS: use SMTP TLS: tls", kNoGreetingOn465);
            setfailure(why, kTemporaryFailure);
        }
        recordfailure(kGreetingStep);
        return false;
    }
    recordreply(kGreetingStep);
    greeted = true;
    return true;
}

// EHLO and its reply of several lines, whose extensions it keeps.
bool ehlo(const char* helo) {
    offers = 0;
    sendstring(s, 0, "ehlo %s\r\n", helo);
    // Only a whole reply tells what the relay offers: a cut one may have lost its AUTH line.
    if (waitforstatuswithin(s, replydeadline(), &offers) == kOk && !replyended && !replytoolong) {
        record1(kEhloStep, kCheckOk, "offers", offerwords);
        return true;
    }
    setreplyfailure(laststatus);
    recordfailure(kEhloStep);
    return false;
}

// Plain SMTP without a login says HELO. A check asks EHLO first, to show
// what the relay offers, and says HELO only when the relay knows no EHLO,
// as a run does.
bool hello(const char* helo) {
    if (checking != nullptr) {
        relaycheck* shown = checking;
        checking = nullptr;  // a refused EHLO is no step of its own
        bool extended = ehlo(helo);
        checking = shown;
        if (extended) {
            record1(kEhloStep, kCheckOk, "offers", offerwords);
            return true;
        }
    }
    sendstring(s, 0, "helo %s\r\n", helo);
    if (!expect(kOk)) {
        recordfailure(kEhloStep);
        return false;
    }
    record1(kEhloStep, kCheckOk, "offers", "");
    return true;
}

// STARTTLS (RFC 3207), the handshake and EHLO anew (section 4.2).
bool starttlsstep(const char* helo) {
    // Never on in clear: a man in the middle who strips the offer gains nothing.
    if (!(offers & kOffersStartTls)) {
        setfailure("the relay offers no STARTTLS", kTemporaryFailure);
        recordfailure(kTlsStep);
        return false;
    }
    sendstring(s, 0, "starttls\r\n");
    if (!expect(kReady)) {
        recordfailure(kTlsStep);
        return false;
    }
    return secure() && ehlo(helo);
}

// The login. The same login fails for every recipient once the relay
// refused it: the caller tries it no more, and the relay sees the dialogue
// end in order.
bool login() {
    bool ok = authenticate();
    char shown[kReplyLineBytes] = "";
    if (ok && checking != nullptr) showreply(shown, sizeof shown);
    const char* keys[] = {"mechanism", ok ? "reply" : "reason"};
    const char* values[] = {mechanism, ok ? shown : failure};
    record(kAuthStep, ok ? kCheckOk : kCheckFail, keys, values, 2);
    if (!ok && (laststatus == kLoginRefused || laststatus == kLoginTooWeak)) {
        loginrefused = true;
        sendstring(s, 0, "quit\r\n");
        waitforstatus(s);
        quitsent = true;
    }
    return ok;
}

// The dialogue on the open connection `s` up to the point where the relay
// is ready for MAIL FROM: TLS from the first byte, the greeting, HELO or
// EHLO, STARTTLS and EHLO anew, the login. Send and Check share it. False,
// with the failure set (and a check's step), when the relay is not ready;
// also, for a check whose token could not be had, before the login.
bool readysteps(char* helo, int size) {
    if (relay->tls == kTlsImplicit && !secure()) return false;
    if (!greeting()) return false;
    heloname(helo, size);
    if (relay->tls == kTlsOff && relay->login[0] == '\0') return hello(helo);
    if (!ehlo(helo)) return false;
    if (relay->tls == kTlsStartTls && !starttlsstep(helo)) return false;
    if (!loginready) return false;  // the token's step says why
    return relay->login[0] == '\0' || login();
}

// readysteps within the chosen relay's readiness: a relay that runs out of
// it is taking no mail for now, and another takes the mail.
bool ready(char* helo, int size) {
    long long before = capreplies(patience.replyms);
    bool ok = readysteps(helo, size);
    if (!ok && patience.replyms > 0 && waitexpired()) relaydown = true;
    capreplies(before);
    return ok;
}

// The mail on the open connection `s`, once the relay is ready: MAIL FROM,
// RCPT TO, DATA, the message and the dot line, then QUIT. Returns 1 once
// the dot line is answered with 250.
int dialogue() {
    char helo[kNameBytes];
    if (!ready(helo, sizeof helo)) return 0;
    if (sender[0] == '\0' && !composesender()) return 0;
    mailbegun = true;
    sendstring(s, 0, "mail from:<%s>\r\n", sender);
    if (!expect(kOk, kWillForward)) return 0;
    sendstring(s, 0, "rcpt to:<%s>\r\n", receiver);
    if (!expect(kOk, kWillForward)) return 0;
    sendstring(s, 0, "data\r\n");
    if (!expect(kStartInput)) return 0;
    sendmessage(helo);
    // A dot line that the connection did not take never reached the relay.
    bool dotsent = sendstring(s, 0, ".\r\n") == static_cast<int>(sizeof ".\r\n" - 1);
    if (!(dotsent ? expectdotreply() : expect(kOk))) return 0;
    showreply(acceptedreply, sizeof acceptedreply);
    sendstring(s, 0, "quit\r\n");
    waitforstatus(s);  // whatever the server says now, the mail is delivered
    return 1;
}

}  // namespace

void userelay(const smtprelay* chosen, readiness given) {
    relay = chosen != nullptr ? chosen : &kPlainRelay;
    patience = given;
}

void forgetrelay() {
    forgettls();
    relay = &kPlainRelay;
    patience = readiness{};
    explicit_bzero(xoauthline, strlen(xoauthline) + 2);  // its CR LF too; zeros after them
}

int ehlooffers(const char* line) {
    if (strncmp(line, "250", kStatusChars) != 0 || (line[kStatusChars] != '-' && line[kStatusChars] != ' ')) return 0;
    const char* p = line + kStatusChars + 1;
    char keyword[kKeywordBytes];
    int n = 0;
    for (; p[n] != '\0' && p[n] != ' ' && p[n] != '=' && n < static_cast<int>(sizeof keyword) - 1; ++n)
        keyword[n] = static_cast<char>(p[n] >= 'a' && p[n] <= 'z' ? p[n] - 'a' + 'A' : p[n]);
    keyword[n] = '\0';
    if (strcmp(keyword, "STARTTLS") == 0 && (p[n] == '\0' || p[n] == ' ')) return kOffersStartTls;
    if (strcmp(keyword, "AUTH") != 0 || (p[n] != ' ' && p[n] != '=')) return 0;
    int found = 0;
    for (const char* m = p + n + 1; *m != '\0';) {
        while (*m == ' ') ++m;
        const char* end = m;
        while (*end != '\0' && *end != ' ') ++end;
        size_t length = static_cast<size_t>(end - m);
        if (length == 5 && strncasecmp(m, "PLAIN", 5) == 0) found |= kOffersAuthPlain;
        if (length == 5 && strncasecmp(m, "LOGIN", 5) == 0) found |= kOffersAuthLogin;
        if (length == 7 && strncasecmp(m, "XOAUTH2", 7) == 0) found |= kOffersAuthXoauth2;
        m = end;
    }
    return found;
}

const char* sendfailure() { return failure; }
int sendfailurekind() { return failurekind; }
int sendrelaydown() { return relaydown ? 1 : 0; }
int sendloginrefused() { return loginrefused ? 1 : 0; }
int sendbeforemail() { return mailbegun ? 0 : 1; }

void setmailstamp(const mailstamp* given) {
    stamp = *given;
    stamp.date[sizeof stamp.date - 1] = '\0';
    stamp.id[sizeof stamp.id - 1] = '\0';
    stampgiven = true;
}

void getmailstamp(mailstamp* out) { *out = stamp; }

void setmachinename(const char* name) { boundedcopy(machinename, kNameBytes - 1, name); }
const char* sendaccepted() { return acceptedreply; }

void maildate(time_t when, char* dest, int size) {
    tm local{};
    if (localtime_r(&when, &local) == nullptr) local = tm{};
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    int day = local.tm_wday >= 0 && local.tm_wday < kDaysPerWeek ? local.tm_wday : 0;
    int month = local.tm_mon >= 0 && local.tm_mon < kMonthsPerYear ? local.tm_mon : 0;
    snprintf(dest, static_cast<size_t>(size), "%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld", kDayNames[day],
                  local.tm_mday, kMonthNames[month], local.tm_year + kYearBase, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset / kSecondsPerHour, offset % kSecondsPerHour / kSecondsPerMinute);
}

void setreceiver(const char* text) { boundedcopy(receiver, kFieldChars, text); }
void setsender(const char* text) { boundedcopy(sender, kFieldChars, text); }
void setsubject(const char* text) { boundedcopy(subject, kFieldChars, text); }
void setmailmachine(const char* text) { boundedcopy(mailmachine, kMailMachineChars, text); }

void setlinebreak(char c) { linebreak = static_cast<signed char>(c); }

void setmessage(const char* text) {
    if (message == nullptr) return;
    int count = 0;
    int column = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<signed char>(*p) == linebreak) {
            message[count++] = kCR;
            message[count++] = kLF;
            column = 0;
        } else if (*p != kCR && *p != kLF) {
            message[count++] = *p;
            if (*p == kDot && column == 0) message[count++] = kDot;  // RFC 5321 section 4.5.2
            ++column;
        }
        if (count > kBodyCutAfter) break;
    }
    message[count] = '\0';
}

int checkstring(const char* text) {
    // Signed on purpose: every byte from 0x80 up counts as below 0x20 too.
    for (const char* p = text; *p != '\0'; ++p)
        if (static_cast<signed char>(*p) < static_cast<signed char>(kFirstPrintable)) return 1;
    return 0;
}

int32_t waitforstatus(int fd) { return waitforstatuswithin(fd, replydeadline()); }

int getloginusername(char* name, int* length) {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_name == nullptr || entry->pw_name[0] == '\0') return 0;
    int n = 0;
    for (; n < kNameBytes - 1 && entry->pw_name[n] != '\0'; ++n) name[n] = entry->pw_name[n];
    name[n] = '\0';
    *length = n;
    return 1;
}

int sendmail() {
    if (receiver[0] == '\0') {
        setfailure("no recipient");
        return 0;
    }
    if (checkstring(receiver) || checkstring(sender) || checkstring(subject) || checkstring(mailmachine)) {
        setfailure("a mail field holds a control or non-ASCII byte");
        return 0;
    }
    if (message == nullptr) {
        setfailure("no message body");
        return 0;
    }
    if (startwinsockets() != 0) {
        setfailure("the network cannot be used");
        return 0;
    }
    int result = 0;
    s = init_connection(mailmachine, kService, relayport(), &sockname, patience.connectms);
    if (s < 0) {
        int error = connectionerror();
        bool shortage = isshortage(error);
        relaydown = true;
        if (s == kNoSuchRelay)
            snprintf(failure, sizeof failure, "the relay's name %s does not exist", mailmachine);
        else if (s == kRelayLookupFailed)
            snprintf(failure, sizeof failure, "the relay's name %s could not be looked up", mailmachine);
        else if (s == kNoSocket)
            snprintf(failure, sizeof failure, "no socket: %s", strerror(error));
        else
            noconnection(error);
        // A server that cannot be reached may be back soon, and this
        // machine's shortage of descriptors or memory may pass; any other
        // socket that cannot be made is this machine's trouble, which a
        // later attempt of the same run does not mend.
        failurekind = s == kNotConnected || s == kRelayLookupFailed || shortage ||
                              (s == kNoSocket && istemporarysocketerror(error))
                          ? kTemporaryFailure
                                                                                  : kPermanentFailure;
    } else {
        result = dialogue();
    }
    if (s >= 0) {
        stoptls(s);
        close(s);
    }
    stopwinsockets();
    return result;
}

int Send(const char* server, const char* from, const char* to, const char* topic, const char* text) {
    failure[0] = '\0';
    failurekind = kNoFailure;
    relaydown = false;
    loginrefused = false;
    mailbegun = false;
    acceptedreply[0] = '\0';
    if (!stampgiven) stamp = mailstamp{};
    stampgiven = false;
    message = static_cast<char*>(malloc(kBodyBytes));
    if (message == nullptr) {
        setfailure("out of memory for the message body");
        return 0;
    }
    receiver[0] = '\0';
    sender[0] = '\0';
    subject[0] = '\0';
    message[0] = '\0';
    mailmachine[0] = '\0';
    linebreak = kLF;
    setreceiver(to);
    setsender(from);
    setsubject(topic);
    setmailmachine(server);
    setmessage(text);
    int result = sendmail();
    free(message);
    message = nullptr;
    explicit_bzero(xoauthline, strlen(xoauthline) + 2);  // its CR LF too
    return result != 0 ? 1 : 0;
}

namespace {

// RFC 5321 section 4.5.3.1.10: a relay that takes no more recipients in
// one transaction says so with 452; the rest go in a new one.
constexpr int kTooManyRecipients = 452;

// MAIL FROM for the check's transaction; its reply, shown, into `mailreply`.
bool checkmailfrom(char* mailreply, int size) {
    sendstring(s, 0, "mail from:<%s>\r\n", sender);
    bool ok = expect(kOk, kWillForward);
    showreply(mailreply, size);
    return ok;
}

// One recipient's RCPT TO in the transaction under way: 2 when the relay
// took it, 1 when it refused it (the check goes on with the next), 0 when
// the connection ended with it, -1 when the relay wants it in a new
// transaction (452, with recipients already taken in this one).
int checkrcpt(const char* recipient, const char* mailreply, int taken) {
    setreceiver(recipient);
    sendstring(s, 0, "rcpt to:<%s>\r\n", receiver);
    bool ok = expect(kOk, kWillForward);
    if (!ok && laststatus == kTooManyRecipients && taken > 0 && !replyended) return -1;
    char rcptreply[kReplyLineBytes] = "";
    if (ok) showreply(rcptreply, sizeof rcptreply);
    const char* keys[] = {"to", "mail", ok ? "rcpt" : "reason"};
    const char* values[] = {receiver, mailreply, ok ? rcptreply : failure};
    record(kRcptStep, ok ? kCheckOk : kCheckFail, keys, values, 3);
    return replyended ? 0 : ok ? 2 : 1;
}

// RSET, which ends a transaction; false when the relay refuses it.
bool checkreset() {
    sendstring(s, 0, "rset\r\n");
    if (expect(kOk)) return true;
    recordfailure(kRsetStep);
    return false;
}

// Every recipient in one transaction (MAIL FROM, then RCPT TO for each, then
// one RSET), so that a relay's limit of commands that send no mail (Exim's
// smtp_accept_max_nonmail) is never reached; a new transaction for the rest
// when the relay limits recipients per transaction. False when the check
// ends before the last.
bool checktransactions(const char* const* recipients, int count) {
    char mailreply[kReplyLineBytes] = "";
    bool open = false;
    int taken = 0;
    for (int i = 0; i < count && i < kMostCheckRecipients; ++i) {
        if (!open && !checkmailfrom(mailreply, sizeof mailreply)) {
            setreceiver(recipients[i]);
            const char* keys[] = {"to", "mail", "reason"};
            const char* values[] = {receiver, mailreply, failure};
            record(kRcptStep, kCheckFail, keys, values, 3);
            return !replyended && checkreset();
        }
        open = true;
        int r = checkrcpt(recipients[i], mailreply, taken);
        if (r == 0) return false;
        if (r < 0) {  // again, in a transaction of its own
            if (!checkreset()) return false;
            open = false;
            taken = 0;
            --i;
            continue;
        }
        if (r == 2) ++taken;
    }
    return !open || checkreset();
}

// The check's walk once the relay is ready: the recipients, then QUIT.
void checkrecipients(const char* const* recipients, int count) {
    if (sender[0] == '\0' && !composesender()) {
        recordfailure(kRcptStep);
        return;
    }
    if (!checktransactions(recipients, count)) return;
    sendstring(s, 0, "quit\r\n");
    quitsent = true;
    if (waitforstatus(s) == kClosingChannel && !replyended) {
        recordreply(kQuitStep);
        return;
    }
    char shown[kReplyLineBytes] = "none";
    if (!replyended) showreply(shown, sizeof shown);
    record1(kQuitStep, kCheckWarn, "reply", shown);
    setcheckwhy(checking, "no 221 to QUIT");
}

// The relay's lookup and connection as the check's first steps: true with
// `s` connected.
bool checkconnect() {
    char addresses[kCheckFieldBytes / 2];
    int found = relayaddresstext(mailmachine, addresses, sizeof addresses);
    if (found <= 0) {
        snprintf(failure, sizeof failure, found == kNoSuchRelay ? "the relay's name %s does not exist"
                                                                : "the relay's name %s could not be looked up",
                 mailmachine);
        recordfailure(kLookupStep);
        return false;
    }
    record1(kLookupStep, kCheckOk, "addresses", addresses);
    long long before = clockms();
    s = init_connection(mailmachine, kService, relayport(), &sockname, patience.connectms);
    long long ms = clockms() - before;
    if (s < 0) {
        noconnection(connectionerror());
        recordfailure(kConnectStep);
        return false;
    }
    char peer[kCheckFieldBytes / 4];
    char millis[kDateBytes];
    peeraddresstext(s, peer, sizeof peer);
    snprintf(millis, sizeof millis, "%lld", ms);
    const char* keys[] = {"address", "ms"};
    const char* values[] = {peer, millis};
    record(kConnectStep, kCheckOk, keys, values, 2);
    return true;
}

}  // namespace

int Check(const char* server, const char* from, const char* const* recipients, int count, int tokenready,
          time_t now, int warningdays, relaycheck* out) {
    startcheck(out);
    checking = out;
    checktime = now;
    checkwarningdays = warningdays;
    loginready = tokenready != 0;
    failure[0] = '\0';
    failurekind = kNoFailure;
    relaydown = loginrefused = mailbegun = false;
    mechanism = "";
    receiver[0] = sender[0] = mailmachine[0] = '\0';
    setsender(from);
    setmailmachine(server);
    if (checkconnect()) {
        greeted = quitsent = false;
        char helo[kNameBytes];
        if (ready(helo, sizeof helo)) checkrecipients(recipients, count);
        // A check that ended early still ends the dialogue in order.
        if (greeted && !quitsent && !replyended) {
            sendstring(s, 0, "quit\r\n");
            waitforstatus(s);
        }
        stoptls(s);
        close(s);
        s = -1;
    }
    explicit_bzero(xoauthline, strlen(xoauthline) + 2);
    checking = nullptr;
    loginready = true;
    return out->failedstep < 0 ? 1 : 0;
}
