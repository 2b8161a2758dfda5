// A cancellation token shared by reference: one side cancels, any number
// of tasks wait for it or ask whether it happened. Safe from any thread.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tovik {

class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool cancelled() const;

    // Completes once the token is cancelled (at once when it already is).
    // May itself be abandoned (e.g. as the loser of a race) at any time.
    boost::asio::awaitable<void> wait() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovik
