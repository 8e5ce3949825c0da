// secretrun: whether a text repeats a piece of a secret, the one test that
// keeps every reply, reason and field the program shows free of its
// passwords, client secrets, assertions and tokens.
#ifndef EMAILALERT_SECRETRUN_H
#define EMAILALERT_SECRETRUN_H

// A text is taken to repeat a secret when it holds this many characters
// of it in a row (or the whole secret, when it is shorter): short enough
// that a peer which echoes a cut or a piece of it shows nothing an attacker
// can use, long enough that an ordinary reply is shown.
constexpr int kSecretRun = 8;

// 1 when `text` and `secret` share kSecretRun characters in a row (or
// `text` holds all of a shorter `secret`), else 0; 0 for an empty secret.
// Costs a pass over each text, not a search for each of its runs: a
// token's kilobytes against a reply line stay cheap. Leaves no piece of
// the secret behind on the stack.
int holdsrun(const char* text, const char* secret);

// 1 when `text` holds such a run of `secret` in any form the secret may
// have crossed the wire in, and a peer may echo: as it is, percent-encoded
// as a form carries it (with upper or lower hex digits), JSON-escaped (a
// slash as \/), in base64 or in base64url. Else 0, and 0 for an empty
// secret. Every form is made in a buffer of its own and wiped.
int holdssecret(const char* text, const char* secret);

#endif
