// SPDX-License-Identifier: MIT
// The fault tests' log server as Windows runs it, which has no fork: log_entry() on a thread of
// the test process; and the wait for the receiver, a fixed moment, as the system's UDP table
// does not tell what waits on the port.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "dazozeva.h"
#include "faults/fault_util.h"
#include "support/test_support.h"

namespace dzfault {

struct server_process::impl {
    // Shared with the thread, which a destructor that gives up on it leaves running.
    struct shared {
        std::atomic<bool> done{false};
        std::atomic<int> result{-1};
    };
    std::shared_ptr<shared> state = std::make_shared<shared>();
    std::thread thread;
};

server_process::server_process(const std::function<void()> &prepare) : impl_(new impl) {
    EXPECT_FALSE(prepare) << "no child process to prepare on Windows";
    std::shared_ptr<impl::shared> s = impl_->state;
    impl_->thread = std::thread([s] {
        s->result.store(log_entry());
        s->done.store(true);
    });
    EXPECT_TRUE(wait_until([this] { return port_info().bound || ended(); }, 5000))
        << "the server did not bind";
}

server_process::~server_process() {
    if (!ended()) {
        static const char stop[] = "exitexit";
        (void)log_snd(sizeof stop, stop);
        (void)wait_until([this] { return ended(); }, 10000);
    }
    if (ended())
        impl_->thread.join();
    else
        impl_->thread.detach();
}

pid_t server_process::pid() const { return -1; }

bool server_process::ended() { return impl_->state->done.load(); }

int server_process::status() const { return impl_->state->result.load(); }

bool server_process::stop(int ms) {
    static const char stop[] = "exitexit";
    (void)log_snd(sizeof stop, stop);
    if (!wait_until([this] { return ended(); }, ms)) return false;
    return status() == 0;
}

void server_process::kill9() { ADD_FAILURE() << "no SIGKILL on Windows"; }

long server_process::rss_kb() const { return 0; }

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

}  // namespace dzfault
