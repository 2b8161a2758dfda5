#include "util/io_pool.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "util/guarded.h"

namespace tovik {

namespace {

class ConnectionContexts : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit ConnectionContexts(boost::asio::execution_context& owner) : service(owner) {}
    // The contexts go only here, once every service of the owner has been
    // shut down: until then the owner may still hold an accept that carries
    // a socket of one of them, and drops it in its own shutdown.
    ~ConnectionContexts() override {
        shutdown();
        slots_.lock()->all.clear();  // drops the connections they still hold
    }

    boost::asio::io_context& next() {
        auto slots = slots_.lock();
        if (slots->all.empty()) start(slots->all);
        return slots->all[slots->next++ % slots->all.size()]->ctx;
    }

private:
    // An io_context whose services can be shut down ahead of its end.
    struct Context : boost::asio::io_context {
        Context() : io_context(1) {}
        using io_context::shutdown;
    };

    struct Slot {
        // One thread per context: its scheduler can skip locking.
        Context ctx;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
            ctx.get_executor()};
        std::thread thread;
    };

    void start(std::vector<std::unique_ptr<Slot>>& slots) {
        const unsigned n = std::clamp(platform::usable_cores(), 2u, 8u);
        for (unsigned i = 0; i < n; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->thread = std::thread([ctx = &slot->ctx] { ctx->run(); });
            slots.push_back(std::move(slot));
        }
    }

    // Stops the threads and drops the work still queued on the contexts
    // (a connection's task may hold the last reference to objects whose
    // services belong to the owner, which are all still there now); the
    // contexts themselves stay until the destructor. The guards go first:
    // a context's shutdown waits until no work is counted on it (on Windows
    // it waits for the completion of every operation counted, and a guard
    // never completes).
    void shutdown() override {
        auto slots = slots_.lock();
        for (auto& s : slots->all) s->guard.reset();
        for (auto& s : slots->all) s->ctx.stop();
        for (auto& s : slots->all) {
            if (s->thread.joinable()) s->thread.join();
        }
        for (auto& s : slots->all) s->ctx.shutdown();
    }

    struct Slots {
        std::vector<std::unique_ptr<Slot>> all;
        unsigned next = 0;
    };
    Guarded<Slots> slots_;
};

}  // namespace

boost::asio::io_context& connection_context(boost::asio::execution_context& owner) {
    return boost::asio::use_service<ConnectionContexts>(owner).next();
}

}  // namespace tovik
