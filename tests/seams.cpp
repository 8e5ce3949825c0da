/*
 * Replaces libc calls at link time so that tests can steer the code under test. With the linker's
 * --wrap option, a call to sleep() or socket() lands in the __wrap_ function here, which consults
 * the switches in namespace seams and otherwise forwards to the __real_ one. Some wrappers also
 * record their argument or run a test's hook. The nanosleep, time and clock_gettime wrappers share
 * one fake clock: the first advances it, the other two read it.
 */
#include "seams.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <pwd.h>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" {
unsigned __real_sleep(unsigned seconds);
int __real_socket(int domain, int type, int protocol);
struct servent* __real_getservbyname(const char* name, const char* proto);
struct passwd* __real_getpwuid(uid_t uid);
FILE* __real_popen(const char* command, const char* mode);
ssize_t __real_getrandom(void* buffer, size_t length, unsigned flags);
int __real_nanosleep(const struct timespec* request, struct timespec* remaining);
int __real_clock_gettime(clockid_t clock, struct timespec* ts);
time_t __real_time(time_t* out);
}

namespace seams {

std::vector<unsigned> sleeps;
std::function<void()> onsleep;
std::atomic<int> failsocket{0};
std::atomic<bool> noservice{false};
std::atomic<bool> nopasswd{false};
std::string fakelogin;
std::vector<std::string> popened;
std::string popenreplacement;
std::atomic<bool> fixrandom{false};
std::atomic<unsigned long long> randomvalue{0};
std::function<void()> onnanosleep;
std::atomic<bool> fakeclock{false};
std::atomic<long long> fakeboottimems{0};
std::atomic<long long> fakewalltime{1797667200};  // 2026-12-19

void reset() {
    fakeclock = false;
    fakeboottimems = 0;
    fixrandom = false;
    randomvalue = 0;
    onnanosleep = nullptr;
    sleeps.clear();
    onsleep = nullptr;
    failsocket = 0;
    noservice = false;
    nopasswd = false;
    fakelogin.clear();
    popened.clear();
    popenreplacement.clear();
}

}  // namespace seams

extern "C" {

unsigned __wrap_sleep(unsigned seconds) {
    // Recorded before the hook runs, so a hook that looks at the list already finds this pause in
    // it.
    seams::sleeps.push_back(seconds);
    if (seams::onsleep) seams::onsleep();
    return 0;
}

int __wrap_socket(int domain, int type, int protocol) {
    if (seams::failsocket != 0) {
        errno = seams::failsocket;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

struct servent* __wrap_getservbyname(const char* name, const char* proto) {
    if (seams::noservice) return nullptr;
    return __real_getservbyname(name, proto);
}

struct passwd* __wrap_getpwuid(uid_t uid) {
    // Tested first, so a missing entry wins even when a fake login name is set.
    if (seams::nopasswd) return nullptr;
    if (!seams::fakelogin.empty()) {
        // Static because the caller gets a pointer to it; the next faked call overwrites it.
        // pw_name points into fakelogin itself, so it holds only until that string changes.
        static passwd entry;
        entry = passwd{};
        entry.pw_name = const_cast<char*>(seams::fakelogin.c_str());
        entry.pw_uid = uid;
        return &entry;
    }
    return __real_getpwuid(uid);
}

ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned flags) {
    if (!seams::fixrandom) return __real_getrandom(buffer, length, flags);
    // Read once, so that one call fills its buffer from a single value.
    unsigned long long value = seams::randomvalue;
    auto* out = static_cast<unsigned char*>(buffer);
    // The last copy is cut to what is left: with an 8-byte value, a length of 12 takes 8 bytes and
    // then 4.
    for (size_t i = 0; i < length; i += sizeof value)
        std::memcpy(out + i, &value, length - i < sizeof value ? length - i : sizeof value);
    return static_cast<ssize_t>(length);
}

int __wrap_nanosleep(const struct timespec* request, struct timespec* remaining) {
    // On Linux the main thread's id equals the process id. Other threads, such as a test's peer,
    // still sleep for real and leave the fake clock alone.
    bool mainthread = syscall(SYS_gettid) == getpid();
    if (seams::onnanosleep && mainthread) seams::onnanosleep();
    if (seams::fakeclock && mainthread) {
        // A request of 2 s and 500000000 ns adds 2500.
        seams::fakeboottimems += request->tv_sec * 1000LL + request->tv_nsec / 1000000;
        return 0;
    }
    return __real_nanosleep(request, remaining);
}

time_t __wrap_time(time_t* out) {
    if (!seams::fakeclock) return __real_time(out);
    time_t now = static_cast<time_t>(seams::fakewalltime + seams::fakeboottimems / 1000);
    if (out != nullptr) *out = now;
    return now;
}

int __wrap_clock_gettime(clockid_t clock, struct timespec* ts) {
    // Other clocks, CLOCK_MONOTONIC for one, stay real even under the fake clock.
    if (!seams::fakeclock || clock != CLOCK_BOOTTIME) return __real_clock_gettime(clock, ts);
    long long ms = seams::fakeboottimems;
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    // The rest below a second, as nanoseconds: 1500 ms gives 1 s and 500000000 ns.
    ts->tv_nsec = static_cast<long>(ms % 1000 * 1000000);
    return 0;
}

FILE* __wrap_popen(const char* command, const char* mode) {
    // Keeps the command asked for, even when the replacement runs in its place.
    seams::popened.emplace_back(command);
    if (!seams::popenreplacement.empty()) return __real_popen(seams::popenreplacement.c_str(), mode);
    return __real_popen(command, mode);
}

}  // extern "C"
