// base64: the two base64 alphabets the program writes, RFC 4648's own
// (AUTH PLAIN, AUTH LOGIN, AUTH XOAUTH2) and its URL-safe one without
// padding (a JWT's parts); and the percent-encoding of a form's values.
#ifndef EMAILALERT_BASE64_H
#define EMAILALERT_BASE64_H

// The characters the base64 of `n` bytes takes, with padding, and its NUL.
constexpr int base64bytes(int n) { return (n + 2) / 3 * 4 + 1; }

// Base64 of `n` bytes (RFC 4648 section 4), padded, into `out`, terminated;
// `out` holds base64bytes(n). Returns its length.
int base64(const unsigned char* in, int n, char* out);

// Base64url of `n` bytes without padding (RFC 4648 section 5), as JWS has
// it, into `out` (capacity `size`): its length, or -1 when it does not fit.
int base64url(const unsigned char* in, int n, char* out, int size);

// The bytes of the base64url text `in` (`n` characters, no padding, as
// base64url writes it) into `out` (capacity `size`): their count, or -1
// for a character of no alphabet, a length no text of it has, or too
// little room.
int unbase64url(const char* in, int n, unsigned char* out, int size);

// `text` as application/x-www-form-urlencoded carries a value: RFC 3986's
// unreserved characters as they are, every other byte %XX, its hex digits
// upper case, or lower case with `lowercase`, into `out` (capacity `size`;
// null with 0), cut to size - 1 characters and terminated. Returns the
// length of the whole form, as snprintf does: `size` or more says it was
// cut.
int percentencode(const char* text, bool lowercase, char* out, int size);

#endif
