// Link-time seams of the test build (-Wl,--wrap=NAME): they reach what real
// sockets cannot show, such as the pauses, a failing socket() or a missing
// services entry, without touching the program's code.
#ifndef EMAILALERT_TESTS_SEAMS_H
#define EMAILALERT_TESTS_SEAMS_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace seams {

// Every sleep() the program asks for, in order; none of them waits.
extern std::vector<unsigned> sleeps;
// Runs inside each wrapped sleep(), after it is recorded.
extern std::function<void()> onsleep;
// socket() fails with this errno while it is not 0.
extern std::atomic<int> failsocket;
// getservbyname() finds no entry while set.
extern std::atomic<bool> noservice;
// getpwuid() finds no entry while set.
extern std::atomic<bool> nopasswd;
// getpwuid() gives an entry with this login name while it is not empty.
extern std::string fakelogin;
// Every command handed to popen(), in order.
extern std::vector<std::string> popened;
// When not empty, popen() runs this shell command instead of the one asked for.
extern std::string popenreplacement;

// getrandom() fills its buffer with copies of this value while it is set.
extern std::atomic<bool> fixrandom;
extern std::atomic<unsigned long long> randomvalue;
// Runs inside each nanosleep() of the test's main thread (the rounds'
// waits), before it sleeps.
extern std::function<void()> onnanosleep;

// The run's clock (CLOCK_BOOTTIME) as a seam: while set, it reads
// fakeboottimems, and each nanosleep of the test's main thread (the rounds'
// waits) moves it on by the time asked for instead of sleeping, so that a
// run's rounds and deadline do not depend on the machine's speed.
// While it is set, time() reads the wall clock as fakewalltime plus the
// run's clock's seconds, so that a mail's Date follows the fake clock too.
extern std::atomic<bool> fakeclock;
extern std::atomic<long long> fakeboottimems;
extern std::atomic<long long> fakewalltime;

// Back to pass-through for everything.
void reset();

}  // namespace seams

#endif
