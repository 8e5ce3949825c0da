// check: the operator's --check of the address file: the file read as a
// run reads it, then each relay in turn through the steps of the run's own
// dialogue up to RCPT TO (see Check), with the token's step where the relay
// logs in with OAuth2, and what it found printed in the monitoring plugins'
// form. No mail is sent, and no round follows.
#ifndef EMAILALERT_CHECK_H
#define EMAILALERT_CHECK_H

// --check's exit statuses, as the monitoring plugins have them.
constexpr int kCheckOkStatus = 0;
constexpr int kCheckWarning = 1;
constexpr int kCheckCritical = 2;
constexpr int kCheckUnknown = 3;

// What bounds a check: its time in all, shared over the relays so that a
// relay that stalls cannot use up the next one's (the engines give a
// check 60 s; 50 leaves them room), and the days left of a certificate
// that warn or make it critical.
constexpr int kCheckSeconds = 50;
struct checklimits {
    int seconds;       // 1 or more
    int warningdays;   // a certificate with fewer days left warns
    int criticaldays;  // and with fewer than these, the check is critical
};

// Checks the relays of the address file at `path` and prints a first line
// "EMAILALERT OK - 2 relays, 3 recipients accepted" (or WARNING, CRITICAL
// and the first relay's failed step, or UNKNOWN and the configuration
// failure), then one line for each step: "relay=NAME step=STEP
// result=ok|warn|fail" and the step's fields. The first line ends in the
// plugins' performance data: each relay's time, and its certificate's
// days left with their thresholds. Each relay has the time left over the
// relays left: one that runs out of it fails with "no answer within N s".
// Returns kCheckOkStatus when every relay passed every step; kCheckWarning
// when a relay failed while another passed, a certificate has fewer than
// limits->warningdays left, or the file holds a line a run passes over;
// kCheckCritical when no relay passed, a certificate has fewer than
// limits->criticaldays, or the file names no recipient; kCheckUnknown
// when the file cannot be used or a stop came.
int runcheck(const char* path, const checklimits* limits);

#endif
