// checkprint: how --check writes for a monitoring engine: text from a
// relay, an endpoint or a certificate made safe for the engine's fields,
// and one relay's performance data in the Monitoring Plugins' syntax.
#ifndef EMAILALERT_CHECKPRINT_H
#define EMAILALERT_CHECKPRINT_H

#include <stddef.h>

// Prints `text` to standard output with each "|" (which begins the
// performance data for an engine) as "/" and each control byte (which
// would end or break the line) as "?".
void printsafe(const char* text);

// Appends to `dest` (of `size`, holding `used` bytes) relay `name`'s
// performance data: "NAME_time=1.234s;;;0" for `ms`, and, when `days` is
// not -2, " NAME_days=DAYS;WARNING;CRITICAL;;". A blank goes before it
// unless `dest` is empty. Returns the new length; an item that does not
// fit whole is left out, so the engine never reads half of one.
size_t appendperfdata(char* dest, size_t size, size_t used, const char* name, long long ms, int days,
                      int warningdays, int criticaldays);

#endif
