// The test process runs in namespaces of its own when it may (as root): a
// private network with only loopback, where a test peer can listen on
// 127.0.0.1:25, a private host name and a private view of /etc/hosts and
// /etc/nsswitch.conf that give this host a known canonical name.
#ifndef EMAILALERT_TESTS_PRIVATENET_H
#define EMAILALERT_TESTS_PRIVATENET_H

#include <gtest/gtest.h>

#include <string>

namespace privatenet {

// The host name of the private view and the names its hosts file gives.
constexpr char kHostName[] = "alerthost";
constexpr char kCanonicalName[] = "alerthost.example.org";
constexpr char kDomain[] = "example.org";

// Enters the namespaces; false (with the reason in `why`) when it cannot.
bool enter(std::string* why);

// Whether the process runs in its private namespaces.
bool active();
const std::string& reason();

// Under CI every test must run.
bool inci();

// Changes the private host name.
void sethost(const char* name);

}  // namespace privatenet

// Tests that listen on port 25 or change the host's identity need the
// private namespaces (root): they skip outside CI and fail under CI=true.
#define NEEDS_PRIVATE_NET()                                                                     \
    do {                                                                                        \
        if (!privatenet::active()) {                                                            \
            if (privatenet::inci()) FAIL() << "needs root namespaces: " << privatenet::reason(); \
            GTEST_SKIP() << "needs root for private namespaces: " << privatenet::reason();      \
        }                                                                                       \
    } while (0)

#endif
