#pragma once
// Host names of the server list, looked up beside the status queries.
//
// A lookup can hang for seconds (a cold DNS at sign-in, a captive portal).
// Asio's own asynchronous resolve runs lookups one after another on one
// hidden thread, so one hanging name would hold up every other; a thread per
// lookup costs about a megabyte under Wine. So a small, bounded pool of
// threads looks names up, each query waits for its own name only, up to a
// bound, and a name that resolved before keeps its last good address while a
// new lookup is under way. Numeric addresses never come here.

#include "api/Error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkora {

class NameLookups {
public:
    // Looks `host` up (blocking, on a lookup thread): its numeric address.
    using LookupFunc = std::function<tessel::Result<std::string>(const std::string& host)>;
    // Called on a lookup thread when a lookup that was asked for has ended,
    // unless Forget was called first.
    using Notify = std::function<void()>;

    // `lookup`: the system's resolver when empty. At most `threads` lookups
    // run at once; names beyond them wait their turn.
    explicit NameLookups(LookupFunc lookup = {}, std::size_t threads = 2);
    // Lookups under way finish on their own threads, which keep what they
    // need; nothing waits for them.
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The pool the program's refreshes share (never destroyed).
    static std::shared_ptr<NameLookups> Process();

    struct Known {
        std::optional<std::string> Address; // the last good one
        std::string Failure;                // why the last lookup failed
        bool Pending = false;               // a lookup is under way
    };

    // Starts a lookup of `host` unless one is under way, and returns what
    // is known of it now. `done` runs when that lookup ends. The returned
    // ticket forgets `done` when it is destroyed or Forget is called.
    class Ticket;
    Known Ask(const std::string& host, Notify done, std::shared_ptr<Ticket>* ticket);
    // What is known of `host` now, starting nothing.
    Known Peek(const std::string& host) const;

    struct State;

private:
    std::shared_ptr<State> mState;
};

class NameLookups::Ticket {
public:
    ~Ticket() { Forget(); }
    void Forget();

    struct Shared;
    std::shared_ptr<Shared> mShared;
};

} // namespace velkora
