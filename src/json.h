// json: JSON (RFC 8259) as far as the token's path needs it: one member of
// an object read strictly (an endpoint's response, a service account's
// key), and a flat object written (a JWT's header and claims).
#ifndef EMAILALERT_JSON_H
#define EMAILALERT_JSON_H

#include <stddef.h>

// What the member `key` of the JSON object `json` (`n` bytes) holds: its
// text, unescaped (a string), or as it is written (a number), into `dest`
// (capacity `size`). Only the object's own members count, not those of an
// object within it; the first of two that share a name. A member name
// longer than kJsonNameChars never matches.
constexpr int kJsonNameChars = 255;
constexpr int kJsonDepth = 32;    // objects and arrays within each other, at most
constexpr int kJsonBroken = -1;   // no JSON object, or broken before the member was found
constexpr int kJsonTooLong = -2;  // the value does not fit `size`
constexpr int kJsonHoldsNul = -3;  // the text holds a NUL (\u0000), which no C text can carry
constexpr int kJsonAbsent = 0;
constexpr int kJsonText = 1;
constexpr int kJsonNumber = 2;
constexpr int kJsonOther = 3;  // true, false, null, an object or an array
int jsonmember(const char* json, size_t n, const char* key, char* dest, int size);

// One member of an object to write: a text, or (text null) a number.
struct jsonfield {
    const char* name;
    const char* text;
    long long number;
};

// The members as one JSON object, in their order, into `dest` (capacity
// `size`, terminated): its length, or -1 when it does not fit.
int jsonobject(char* dest, int size, const jsonfield* members, size_t count);

#endif
