// A scripted SMTP peer on 127.0.0.1: each accepted connection walks a script
// of replies and reads, and every byte the client sends on it is recorded,
// so tests compare the client's side of the dialogue exactly. Every step is
// bounded by a short time-out, so a broken client fails instead of hanging.
#ifndef EMAILALERT_TESTS_PEER_H
#define EMAILALERT_TESTS_PEER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct Step {
    enum Kind { kSay, kHear, kHearData, kPause, kStall, kHangup, kReset, kSignal };
    Kind kind;
    std::string text;
    int ms;
};

inline Step Say(std::string bytes) { return {Step::kSay, std::move(bytes), 0}; }
inline Step Hear() { return {Step::kHear, "", 0}; }         // one line, up to its LF
inline Step HearData() { return {Step::kHearData, "", 0}; } // up to CR LF . CR LF
inline Step Pause(int ms) { return {Step::kPause, "", ms}; }
// Holds the reply back for `ms`, or until the client hangs up: a peer that
// would hold a client far longer than the bound a test shows.
inline Step Stall(int ms) { return {Step::kStall, "", ms}; }
inline Step Hangup() { return {Step::kHangup, "", 0}; }     // orderly close
inline Step Reset() { return {Step::kReset, "", 0}; }       // close with RST
inline Step Signal(int number) { return {Step::kSignal, "", number}; }  // to this process, as kill(1) would

using Script = std::vector<Step>;

// A listening TCP socket on 127.0.0.1:port (0: a free port), or -1.
int listenloopback(uint16_t port);

// A whole good dialogue that greets with a banner of several lines, the way
// many real servers do.
Script GoodSession();

class ScriptedPeer {
public:
    // Listens on 127.0.0.1:port; the n-th connection walks scripts[n], and
    // connections beyond the scripts are accepted and closed at once.
    ScriptedPeer(uint16_t port, std::vector<Script> scripts);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return listener_ >= 0; }
    // Stops accepting once the current connection is done; returns what the
    // client sent on each connection, in order.
    std::vector<std::string> finish();

private:
    void serve();
    std::string session(int fd, const Script& script);

    int listener_ = -1;
    std::vector<Script> scripts_;
    std::vector<std::string> transcripts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool finished_ = false;
};

#endif
