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

// Checks the relays of the address file at `path` and prints a first line
// "EMAILALERT OK - 2 relays, 3 recipients accepted" (or WARNING, CRITICAL
// and the first relay's failed step, or UNKNOWN and the configuration
// failure), then one line for each step: "relay=NAME step=STEP
// result=ok|warn|fail" and the step's fields. Returns kCheckOkStatus when
// every relay passed every step; kCheckWarning when a relay failed while
// another passed, or a certificate expires within kExpiryWarningDays;
// kCheckCritical when no relay passed; kCheckUnknown when the file cannot
// be used.
int runcheck(const char* path);

#endif
