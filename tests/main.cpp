/*
 * Runs the tests inside network, mount and host name namespaces of their own, so fixed names and
 * loopback work without touching the machine. main calls enter before the tests; it unshares,
 * binds its own files over two in /etc, raises lo and sets the host name, stopping at the first
 * failure. The outcome stays in two variables that active and reason hand out.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "privatenet.h"

namespace privatenet {
namespace {

bool entered = false;
std::string why = "not tried";

constexpr char kHosts[] =
    "127.0.0.1 localhost\n"
    "127.0.1.1 alerthost.example.org alerthost\n"
    "127.0.1.2 nodots\n"
    "127.0.1.3 "
    "averyveryverylonglabelthatgoesonandonforeverandeverandthensomemoreuntilitisfarlongerthanitshould."
    "example.org longname\n";
constexpr char kNsswitch[] = "hosts: files\npasswd: files\ngroup: files\nservices: files\n";

// Returns false whatever the error, so that a step can be written as step || fail(name) and leave
// its reason behind.
bool fail(const char* what) {
    why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// Writes `text` into a new file and binds it over `target` in this mount
// namespace only.
bool bindfile(const char* text, const char* target) {
    char path[] = "/tmp/emailalert-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return fail("mkstemp");
    size_t n = std::strlen(text);
    bool written = write(fd, text, n) == static_cast<ssize_t>(n);
    close(fd);
    bool bound = written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    unlink(path);  // the mount keeps the file
    return bound || fail(target);
}

bool loopbackup() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return fail("socket");
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    // A new network namespace starts with lo down. The flags were read first so that IFF_UP joins
    // those already set.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &req) == 0;
    close(s);
    return up || fail("lo up");
}

}  // namespace

bool enter(std::string* reason) {
    entered = unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) == 0 || fail("unshare");
    // Must come before the binds: under shared propagation they would also appear in the parent
    // mount namespace.
    entered = entered && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 || fail("mount private"));
    entered = entered && bindfile(kHosts, "/etc/hosts") && bindfile(kNsswitch, "/etc/nsswitch.conf");
    entered = entered && loopbackup();
    if (entered) sethost(kHostName);
    *reason = why;
    return entered;
}

bool active() { return entered; }
const std::string& reason() { return why; }

bool inci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

void sethost(const char* name) {
    if (sethostname(name, std::strlen(name)) != 0) std::perror("sethostname");
}

}  // namespace privatenet

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string reason;
    // A failure here does not stop the run; tests can ask active and reason.
    privatenet::enter(&reason);
    return RUN_ALL_TESTS();
}
