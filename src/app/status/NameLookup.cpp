/*
 * Looks up host names on a few detached threads shared by every caller, and keeps for each name
 * its last good address, its last failure and whether a lookup is under way. Ask adds a waiting
 * ticket for the name and queues the name unless a lookup for it is already pending. It starts a
 * thread while fewer than the cap run. Each thread drains the queue, stores every result under the
 * lock and then calls the waiting tickets' callbacks outside it. Peek reads the stored state
 * without asking.
 */
#include "app/status/NameLookup.h"

#include "api/Thread.h"

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace velkora {

// One waiter's callback, shared by its ticket and the name's waiting list. Its mutex is held while
// the callback runs, so Forget returns only once a running callback has finished, and no callback
// runs after it.
struct NameLookups::Ticket::Shared {
    std::mutex Guard;
    Notify Done;
};

void NameLookups::Ticket::Forget() {
    if (mShared) {
        std::lock_guard lock(mShared->Guard);
        mShared->Done = nullptr;
    }
}

struct NameLookups::State {
    LookupFunc Lookup;
    std::size_t MostThreads = 2;
    mutable std::mutex Guard;
    // What is known of one name: the address survives later failures, and Waiting holds the
    // tickets to tell when the pending lookup ends.
    struct Name {
        std::optional<std::string> Address;
        std::string Failure;
        bool Pending = false;
        std::vector<std::shared_ptr<Ticket::Shared>> Waiting;
    };
    std::map<std::string, Name> Names;
    std::deque<std::string> Queue;
    std::size_t Threads = 0;

    Known known(const std::string& host) const {
        const auto found = Names.find(host);
        if (found == Names.end()) {
            // A name never asked about gives no address, no failure and nothing pending.
            return {};
        }
        return {found->second.Address, found->second.Failure, found->second.Pending};
    }
};

namespace {

tessel::Result<std::string> systemLookup(const std::string& host) {
    asio::io_context io(1);
    asio::ip::udp::resolver resolver(io);
    asio::error_code ec;
    // Service "0" asks for addresses only; the port is the caller's.
    const auto results = resolver.resolve(host, "0", ec);
    if (ec || results.empty()) {
        return {{},
                tessel::Error::New("cannot resolve \"" + host + "\": " +
                                       (ec ? ec.message() + " (" + std::to_string(ec.value()) + ")"
                                           : std::string("no address")),
                                   ec)};
    }
    // The relays prefer IPv4 too: a host with both kinds of address is
    // asked where its game traffic goes.
    asio::ip::address chosen = results.begin()->endpoint().address();
    // Results listing an IPv6 address and then an IPv4 one give the IPv4 one; results that are all
    // IPv6 give the first.
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            chosen = r.endpoint().address();
            break;
        }
    }
    return {chosen.to_string(), {}};
}

void runLookups(const std::shared_ptr<NameLookups::State>& state) {
    std::unique_lock lock(state->Guard);
    while (!state->Queue.empty()) {
        const std::string host = std::move(state->Queue.front());
        state->Queue.pop_front();
        // The lock is released for the lookup itself, so Ask and Peek never wait on a slow name
        // server.
        lock.unlock();
        tessel::Result<std::string> found;
        try {
            found = state->Lookup ? state->Lookup(host) : systemLookup(host);
        } catch (const std::exception& e) {
            found.Err = tessel::Error::New(std::string("the lookup failed: ") + e.what());
        }
        lock.lock();
        auto& name = state->Names[host];
        name.Pending = false;
        if (found.Err) {
            // The last good address stays: a name server that fails for a
            // while says nothing about the server behind the name.
            name.Failure = found.Err.Message();
        } else {
            name.Address = found.Value;
            name.Failure.clear();
        }
        // Waiters are taken out while the lock is held, so a later Ask for the name joins the next
        // lookup's list. The clear makes sure the moved-from vector is empty.
        const auto waiting = std::move(name.Waiting);
        name.Waiting.clear();
        lock.unlock();
        // Callbacks run without the state lock, so one that calls Ask or Peek does not deadlock.
        for (const auto& w : waiting) {
            std::lock_guard told(w->Guard);
            if (w->Done) {
                w->Done();
            }
        }
        lock.lock();
    }
    // The count drops under the lock and only once the queue is empty. An Ask that queues a name
    // therefore either finds this thread still counted and still draining, or starts another.
    --state->Threads;
}

} // namespace

NameLookups::NameLookups(LookupFunc lookup, std::size_t threads)
    : mState(std::make_shared<State>()) {
    mState->Lookup = std::move(lookup);
    // A cap of zero would never start a thread, so it becomes one.
    mState->MostThreads = threads == 0 ? 1 : threads;
}

NameLookups::~NameLookups() = default;

std::shared_ptr<NameLookups> NameLookups::Process() {
    // Never deleted, so the shared instance is not destroyed at exit either.
    static auto* const lookups = new std::shared_ptr<NameLookups>(std::make_shared<NameLookups>());
    return *lookups;
}

NameLookups::Known NameLookups::Ask(const std::string& host, Notify done,
                                    std::shared_ptr<Ticket>* ticket) {
    auto shared = std::make_shared<Ticket::Shared>();
    shared->Done = std::move(done);
    if (ticket) {
        *ticket = std::make_shared<Ticket>();
        (*ticket)->mShared = shared;
    }
    std::unique_lock lock(mState->Guard);
    auto& name = mState->Names[host];
    name.Waiting.push_back(shared);
    // A name already pending only gains a waiter; its running lookup tells it.
    if (!name.Pending) {
        name.Pending = true;
        mState->Queue.push_back(host);
        if (mState->Threads < mState->MostThreads) {
            ++mState->Threads;
            try {
                tessel::StartThread([state = mState] { runLookups(state); }).detach();
            } catch (const std::system_error&) {
                // No thread to be had now: a running one, or the next ask, takes the name.
                --mState->Threads;
                // With no thread left, nothing would take the name from the queue. The name, its
                // pending flag and this caller's waiter are taken back, and the failure is
                // returned at once.
                if (mState->Threads == 0) {
                    mState->Queue.pop_back();
                    name.Pending = false;
                    name.Waiting.pop_back();
                    name.Failure = "no thread to look the name up";
                }
            }
        }
    }
    // This can return the last good address with Pending set, so the caller can use the address
    // now and forget its ticket.
    return mState->known(host);
}

NameLookups::Known NameLookups::Peek(const std::string& host) const {
    std::lock_guard lock(mState->Guard);
    return mState->known(host);
}

} // namespace velkora
