#pragma once
// The least a UDP relay can do, as a yardstick for Velkora's: one thread,
// level-triggered epoll, recvmmsg and sendmmsg, a connected socket per
// source, nothing else (no library, no handlers, no idle checks, no limits).
// What it reaches on a machine is what the machine allows a relay; the relay
// is measured against it side by side.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <thread>

class FloorRelay {
public:
    // Listens on a loopback port of its own and forwards to loopback `destination`.
    explicit FloorRelay(std::uint16_t destination);
    ~FloorRelay();
    FloorRelay(const FloorRelay&) = delete;
    FloorRelay& operator=(const FloorRelay&) = delete;

    std::uint16_t Port() const;

private:
    void run();
    void fromSources();
    void toSource(int session);
    int sessionOf(const sockaddr_in& source);

    struct Messages; // one batch's buffers
    std::unique_ptr<Messages> mBatch;
    std::uint16_t mDestination;
    int mListener = -1;
    int mPoll = -1;
    int mStop = -1;                         // an eventfd: written once to end run()
    std::map<std::uint64_t, int> mSessions; // source -> its socket
    std::map<int, sockaddr_in> mSourceOf;   // socket -> its source
    std::thread mThread;
};
