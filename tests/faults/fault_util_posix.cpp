// SPDX-License-Identifier: MIT
// The fault tests' log server as POSIX systems run it: log_entry() in a forked child, killed
// with SIGKILL at the end if it still runs, its memory read from /proc; and the wait for the
// receiver, told by the port's receive queue.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "dazozeva.h"
#include "faults/fault_util.h"
#include "support/test_support.h"

namespace dzfault {

struct server_process::impl {
    pid_t pid = -1;
    int status = -1;
    bool reaped = false;
};

server_process::server_process(const std::function<void()> &prepare) : impl_(new impl) {
    fflush(nullptr);
    impl_->pid = fork();
    if (impl_->pid == 0) {
        if (prepare) prepare();
        _exit(log_entry() == 0 ? 0 : 1);
    }
    EXPECT_GT(impl_->pid, 0);
    EXPECT_TRUE(wait_until([this] { return port_info().bound || ended(); }, 5000))
        << "the server did not bind";
}

server_process::~server_process() {
    if (impl_->pid > 0 && !impl_->reaped) {
        kill(impl_->pid, SIGKILL);
        waitpid(impl_->pid, nullptr, 0);
    }
}

pid_t server_process::pid() const { return impl_->pid; }

bool server_process::ended() {
    if (impl_->reaped) return true;
    if (impl_->pid <= 0) return true;
    if (waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) impl_->reaped = true;
    return impl_->reaped;
}

int server_process::status() const { return impl_->status; }

bool server_process::stop(int ms) {
    static const char stop[] = "exitexit";
    (void)log_snd(sizeof stop, stop);
    if (!wait_until([this] { return ended(); }, ms)) return false;
    return WIFEXITED(impl_->status) && WEXITSTATUS(impl_->status) == 0;
}

void server_process::kill9() {
    kill(impl_->pid, SIGKILL);
    wait_until([this] { return ended(); }, 10000);
}

long server_process::rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(impl_->pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

void settle() {
    EXPECT_TRUE(wait_until([] { return port_info().rx_queue == 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace dzfault
