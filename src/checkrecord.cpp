// checkrecord: the steps of a relay's check and their key=value fields.
#include "checkrecord.h"

#include <stdio.h>
#include <string.h>

namespace {

// A value as a field takes it (see checkfield), appended at `*used`.
void appendvalue(char* dest, size_t size, size_t* used, const char* value) {
    bool bare = value[0] != '\0';
    for (const char* p = value; *p != '\0'; ++p)
        if (*p == ' ' || *p == '"' || *p == '\\' || *p == '=') bare = false;
    size_t closing = bare ? 0 : 1;
    if (*used + 1 + 2 * closing > size) return;
    if (!bare) dest[(*used)++] = '"';
    for (const char* p = value; *p != '\0'; ++p) {
        bool escaped = *p == '"' || *p == '\\';
        size_t cost = escaped ? 2 : 1;
        if (*used + cost + closing + 1 > size) break;
        if (escaped) dest[(*used)++] = '\\';
        dest[(*used)++] = *p;
    }
    if (!bare) dest[(*used)++] = '"';
    dest[*used] = '\0';
}

}  // namespace

void startcheck(relaycheck* check) {
    check->count = 0;
    check->failedstep = -1;
}

void addcheckstep(relaycheck* check, int step, int result, const char* const* keys, const char* const* values,
                  int count, const char* why) {
    if (check->count >= kMostCheckSteps) return;
    checkstep& entry = check->steps[check->count++];
    entry = checkstep{};
    entry.step = step;
    entry.result = result;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        int n = snprintf(entry.fields + used, sizeof entry.fields - used, "%s%s=", used > 0 ? " " : "", keys[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof entry.fields - used) break;
        used += static_cast<size_t>(n);
        appendvalue(entry.fields, sizeof entry.fields, &used, values[i]);
    }
    if (result == kCheckFail) snprintf(entry.why, sizeof entry.why, "%s", why);
    if (result == kCheckFail && check->failedstep < 0) check->failedstep = check->count - 1;
}

void setcheckwhy(relaycheck* check, const char* why) {
    if (check->count > 0) snprintf(check->steps[check->count - 1].why, kCheckWhyBytes, "%s", why);
}

int checkfield(char* dest, int size, const char* key, const char* value) {
    int n = snprintf(dest, static_cast<size_t>(size), "%s=", key);
    if (n < 0 || n >= size) return 0;
    size_t used = static_cast<size_t>(n);
    appendvalue(dest, static_cast<size_t>(size), &used, value);
    return static_cast<int>(used);
}
