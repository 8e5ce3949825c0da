// checkrecord: what an operator's check found of one relay, as a record of
// steps: each step's name (from one table), its result, its fields as
// key=value text and, where it failed or warned, why. Mail submission fills
// it as its dialogue goes; the check's report prints it.
#ifndef EMAILALERT_CHECKRECORD_H
#define EMAILALERT_CHECKRECORD_H

// The steps of a relay's dialogue, in their order on the wire, and the
// token's before the login it is for.
enum checkstepname {
    kLookupStep, kConnectStep, kGreetingStep, kEhloStep, kTlsStep, kTokenStep, kAuthStep, kRcptStep, kRsetStep,
    kQuitStep, kStepNames
};
constexpr const char* kStepName[kStepNames] = {"lookup", "connect", "greeting", "ehlo", "tls",
                                               "token",  "auth",    "rcpt",     "rset", "quit"};

constexpr int kCheckOk = 0;
constexpr int kCheckWarn = 1;
constexpr int kCheckFail = 2;
constexpr int kCheckFieldBytes = 768;   // a step's fields: a TLS step's names and issuer, quoted
// Recipients checked in one connection at most, as the run keeps deferred;
// a file of more is checked in as many connections as it takes.
constexpr int kMostCheckRecipients = 100;
// A connection's steps, and the failures of a relay's later connections.
constexpr int kMostLaterFailures = 10;
constexpr int kMostCheckSteps = 10 + kMostCheckRecipients + kMostLaterFailures;
constexpr int kCheckWhyBytes = 320;  // a failure's reason, as sendfailure() has it, with room
// A certificate that expires sooner gives a warning, or makes the check
// critical: the Monitoring Plugins' check_ssl_cert's defaults.
constexpr int kExpiryWarningDays = 21;
constexpr int kExpiryCriticalDays = 7;

struct checkstep {
    int step;    // a checkstepname
    int result;  // kCheckOk, kCheckWarn or kCheckFail
    char fields[kCheckFieldBytes];
    char why[kCheckWhyBytes];  // for a failure or a warning, what it comes to, in words
};
struct relaycheck {
    int count;       // steps filled
    int failedstep;  // the first step that failed; -1: none
    checkstep steps[kMostCheckSteps];
};

// Empties the record.
void startcheck(relaycheck* check);

// Adds a step with its fields, `keys` and `values` of `count` each, and,
// for a failure, `why`. A record never holds more than kMostCheckSteps.
void addcheckstep(relaycheck* check, int step, int result, const char* const* keys, const char* const* values,
                  int count, const char* why);

// What the last step comes to, in words.
void setcheckwhy(relaycheck* check, const char* why);

// One field, "key=value", into `dest` (capacity `size`): the value bare
// when it is one word without a quote, a backslash or an equals sign, else
// in double quotes with a quote or backslash in it escaped; a value that
// does not fit is cut, never inside an escape or without its closing
// quote. Returns the field's length.
int checkfield(char* dest, int size, const char* key, const char* value);

#endif
