// checkprint: --check's text for the engines: relay text made safe, and
// the performance data.
#include "checkprint.h"

#include <stdio.h>

#include "tcpstuff.h"

namespace {

// Appends one formatted item, or nothing when it does not fit whole.
size_t appenditem(char* dest, size_t size, size_t used, int n) {
    if (n > 0 && static_cast<size_t>(n) < size - used) return used + static_cast<size_t>(n);
    dest[used] = '\0';
    return used;
}

}  // namespace

void printsafe(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c)
        putchar(*c == '|' ? '/' : *c < ' ' || *c == 0x7f ? '?' : *c);
}

size_t appendperfdata(char* dest, size_t size, size_t used, const char* name, long long ms, int days,
                      int warningdays, int criticaldays) {
    if (used + 1 >= size) return used;
    int n = snprintf(dest + used, size - used, "%s%s_time=%lld.%03llds;;;0", used > 0 ? " " : "", name,
                     ms / kMillisPerSecond, ms % kMillisPerSecond);
    size_t timed = appenditem(dest, size, used, n);
    if (timed == used || days == -2) return timed;
    n = snprintf(dest + timed, size - timed, " %s_days=%d;%d;%d;;", name, days, warningdays, criticaldays);
    return appenditem(dest, size, timed, n);
}
