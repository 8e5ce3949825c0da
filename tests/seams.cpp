#include "seams.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
unsigned __real_sleep(unsigned seconds);
int __real_socket(int domain, int type, int protocol);
struct servent* __real_getservbyname(const char* name, const char* proto);
struct passwd* __real_getpwuid(uid_t uid);
FILE* __real_popen(const char* command, const char* mode);
}

namespace seams {

std::vector<unsigned> sleeps;
std::function<void()> onsleep;
std::atomic<bool> failsocket{false};
std::atomic<bool> noservice{false};
std::atomic<bool> nopasswd{false};
std::string fakelogin;
std::vector<std::string> popened;
std::string popenreplacement;

void reset() {
    sleeps.clear();
    onsleep = nullptr;
    failsocket = false;
    noservice = false;
    nopasswd = false;
    fakelogin.clear();
    popened.clear();
    popenreplacement.clear();
}

}  // namespace seams

extern "C" {

unsigned __wrap_sleep(unsigned seconds) {
    seams::sleeps.push_back(seconds);
    if (seams::onsleep) seams::onsleep();
    return 0;
}

int __wrap_socket(int domain, int type, int protocol) {
    if (seams::failsocket) {
        errno = EMFILE;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

struct servent* __wrap_getservbyname(const char* name, const char* proto) {
    if (seams::noservice) return nullptr;
    return __real_getservbyname(name, proto);
}

struct passwd* __wrap_getpwuid(uid_t uid) {
    if (seams::nopasswd) return nullptr;
    if (!seams::fakelogin.empty()) {
        static passwd entry;
        entry = passwd{};
        entry.pw_name = const_cast<char*>(seams::fakelogin.c_str());
        entry.pw_uid = uid;
        return &entry;
    }
    return __real_getpwuid(uid);
}

FILE* __wrap_popen(const char* command, const char* mode) {
    seams::popened.emplace_back(command);
    if (!seams::popenreplacement.empty()) return __real_popen(seams::popenreplacement.c_str(), mode);
    return __real_popen(command, mode);
}

}  // extern "C"
