/*
 * Plays prepared SMTP dialogues against the client under test, from a thread of its own. The
 * constructor opens the listener and starts serve(), which takes one connection at a time, lets
 * session() walk the script of the same index and stores the bytes it returns. finish() raises the
 * stop flag and joins the thread before it reads the transcripts, so that vector needs no lock.
 * Socket reads go through readbyte(), whose time-out keeps a silent client from holding the
 * thread.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kStepTimeoutMs = 5000;  // a client that stalls this long has failed
constexpr int kAcceptSliceMs = 20;

// Reads one byte within the step time-out; false at the end or on time-out.
bool readbyte(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kStepTimeoutMs) <= 0) return false;
    return recv(fd, c, 1, 0) == 1;
}

bool endswith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Script GoodSession() {
    return {Say("220-mail.example.org ESMTP\r\n220-no spam here\r\n220 ready\r\n"),
            Hear(), Say("250 mail.example.org\r\n"),
            Hear(), Say("250 2.1.0 sender ok\r\n"),
            Hear(), Say("250 2.1.5 recipient ok\r\n"),
            Hear(), Say("354 go ahead\r\n"),
            HearData(), Say("250 2.0.0 queued\r\n"),
            Hear(), Say("221 bye\r\n"),
            Hangup()};
}

int listenloopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ScriptedPeer::ScriptedPeer(uint16_t port, std::vector<Script> scripts)
    : listener_(listenloopback(port)), scripts_(std::move(scripts)) {
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    finish();
}

std::vector<std::string> ScriptedPeer::finish() {
    if (!finished_) {
        finished_ = true;
        stop_ = true;
        // The join comes before the close, because serve() polls and accepts on the listener until
        // it returns.
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    return transcripts_;
}

void ScriptedPeer::serve() {
    // Once stopped, the connections that the client made before are still
    // taken: a client that connected and left at once is counted too.
    for (bool draining = false;; draining = draining || stop_) {
        pollfd p{listener_, POLLIN, 0};
        // Before the stop a wait of 20 ms bounds how late the flag is noticed. Afterwards the wait
        // is 0, so queued connections are taken and the first empty poll ends the loop.
        int ready = poll(&p, 1, draining ? 0 : kAcceptSliceMs);
        if (ready <= 0 && draining) break;
        if (ready <= 0) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        size_t n = transcripts_.size();
        transcripts_.push_back(n < scripts_.size() ? session(fd, scripts_[n]) : std::string());
        close(fd);
    }
}

std::string ScriptedPeer::session(int fd, const Script& script) {
    std::string got;
    char c;
    for (const Step& step : script) {
        switch (step.kind) {
        case Step::kSay:
            // If the client has already gone, send() fails with EPIPE; without MSG_NOSIGNAL the
            // SIGPIPE could end the whole test process.
            send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL);
            break;
        case Step::kHear:
            while (readbyte(fd, &c)) {
                got += c;
                if (c == '\n') break;
            }
            break;
        case Step::kHearData:
            while (!endswith(got, "\r\n.\r\n") && readbyte(fd, &c)) got += c;
            break;
        case Step::kPause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case Step::kStall: {
            pollfd p{fd, POLLRDHUP, 0};  // not POLLIN: what the client sends waits unread
            poll(&p, 1, step.ms);
            break;
        }
        case Step::kSignal:
            kill(getpid(), step.ms);
            break;
        case Step::kHangup:
            // Closes the sending half only: the client sees the end of the stream, while the last
            // loop still records what it sends.
            shutdown(fd, SHUT_WR);
            break;
        case Step::kReset: {
            // Linger switched on with a time of 0 makes the close() in serve() send RST. The early
            // return skips the last read loop, which would wait for the client.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return got;
        }
        }
    }
    // Whatever the client still sends, until it closes.
    while (readbyte(fd, &c)) got += c;
    return got;
}
