// SPDX-License-Identifier: MIT
// The programs' tests as POSIX systems run them: programs forked and exec'd, waited for with
// waitpid() and stopped by signals; and the tests that rest on file size limits, the kernel's
// UDP counters, or what /proc tells of the processes that hold the port.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "support/test_support.h"
#include "tools/tools_test.h"

namespace dztools {

Proc start(const dztest::TempDir &io, const std::vector<std::string> &argv, const Env &env,
           const std::string &cwd, const std::function<void()> &before_exec) {
    static int serial = 0;
    Proc p;
    p.out_path = io.file("out." + std::to_string(++serial));
    p.err_path = io.file("err." + std::to_string(serial));
    p.pid = fork();
    if (p.pid == 0) {
        if (before_exec) before_exec();
        int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        unsetenv("CONF_DIR");
        unsetenv("LOG_DIR");
        unsetenv("__ny_log__");
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    EXPECT_GT(p.pid, 0) << "fork failed";
    return p;
}

int wait_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -2;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool still_running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

int signal_process(pid_t pid, int sig) { return kill(pid, sig); }

char *full_path(const char *path, char *resolved) { return realpath(path, resolved); }

}  // namespace dztools

using namespace dztools;

// dazozeva-server under a file size limit (systemd's LimitFSIZE=, ulimit -f): a write past it
// fails instead of ending the server with SIGXFSZ, be it the writer's into a log file (the
// records that do not fit are told on standard error) or the main thread's start-up line on a
// standard error that is a file; SIGTERM then stops the server with status 0. Once, the first
// such write ended it with SIGXFSZ and everything queued was lost.
TEST(DazozevaServer, FileSizeLimitEndsNoWriteWithASignal) {
    struct Case {
        const char *what;
        rlim_t limit;  // the server's RLIMIT_FSIZE, in bytes
        bool log_file_has_room;
    };
    const Case cases[] = {
        {"a log file grows past the limit", 16 * 1024, true},
        {"the start-up line on standard error passes it", 32, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir tmp;
        const std::string logs = tmp.file("logs");
        struct rlimit own;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &own), 0);
        struct rlimit limited = own;
        limited.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);  // inherited by the server alone
        Proc srv = start(tmp, {SERVER, "--log-dir", logs});
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &own), 0);
        if (c.log_file_has_room) {
            ASSERT_TRUE(wait_serving(srv.pid, logs));
            for (int i = 0; i < 100; i++)
                send_record("big", LOG_RUN, "record " + std::to_string(i) + std::string(250, 'x'));
            EXPECT_TRUE(dztest::wait_until([] { return dztest::port_info().rx_queue == 0; }, 5000));
        } else {
            // The start-up line comes once the server serves and signals are set up.
            EXPECT_TRUE(
                dztest::wait_until([&] { return !read_text(srv.err_path).empty(); }, 10000));
        }
        usleep(200 * 1000);  // the writer's turn; a server that died meanwhile is reaped below
        kill(srv.pid, SIGTERM);
        EXPECT_EQ(wait_exit(srv.pid), 0);  // not 128 + SIGXFSZ
        const std::string err = read_text(srv.err_path);
        EXPECT_LE(err.size(), static_cast<size_t>(c.limit));
        if (c.log_file_has_room) {
            const std::vector<std::string> texts =
                entry_texts(read_text(logs + "/big.log"), "[Normal]");
            ASSERT_GT(texts.size(), 0u);
            ASSERT_LT(texts.size(), 100u);
            EXPECT_EQ(dztest::reported_count(err, " records dropped: "),
                      static_cast<long>(100 - texts.size()))
                << err;
            EXPECT_NE(err.find("writing their module's log file failed (File too large)"),
                      std::string::npos)
                << err;
        }
    }
}

// A holder of the port that does not read: status shows what waits in its receive buffer and
// how many datagrams the kernel dropped for it, as /proc/net/udp counts them, and the holder's
// process (this test).
TEST(DazozevaCtl, StatusShowsTheReceiveQueueAndTheDrops) {
    dztest::TempDir tmp;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;  // the kernel doubles it and keeps a minimum; a few datagrams fill it
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(1977);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    const std::string payload(1000, 'x');
    for (int i = 0; i < 64; i++) dztest::send_datagram(payload.data(), payload.size());

    const dztest::port_state kernel = dztest::port_info();
    ASSERT_TRUE(kernel.bound);
    EXPECT_GT(kernel.rx_queue, 0u);
    EXPECT_GT(kernel.drops, 0u);
    StatusOut s = ctl_status(tmp, {});
    EXPECT_EQ(s.status, 4);  // this test is not a dazozeva server
    EXPECT_EQ(
        s.server.rfind(
            "server: 127.0.0.1:1977 is held by process " + std::to_string(getpid()) + " (", 0),
        0u)
        << s.server;
    EXPECT_TRUE(ends_with(s.server, "), which is not a dazozeva server")) << s.server;
    EXPECT_EQ(s.queue, "receive queue: " + std::to_string(kernel.rx_queue) + " bytes waiting, " +
                           std::to_string(kernel.drops) + " datagrams dropped");
    close(fd);
}

// Reads what comes to holder on a thread of its own, as a server does, until it is destroyed
// or the stop datagram came (stopped() then says so).
class Reader {
  public:
    explicit Reader(dztest::UdpCapture &holder)
        : thread_([this, &holder] {
              std::vector<unsigned char> got;
              while (!done_.load())
                  if (holder.recv(got, 20) && got.size() == 9 &&
                      std::memcmp(got.data(), "exitexit", 9) == 0)
                      stopped_.store(true);
          }) {}
    ~Reader() {
        done_.store(true);
        thread_.join();
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    bool stopped() const { return stopped_.load(); }

  private:
    std::atomic<bool> done_{false};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// stop with a program on the port that is not a dazozeva server (this test): nothing sent,
// status 4, the holder named. A program that loaded the shared library can host the server
// (log_entry()): status takes it for one, exit 0, while it reads the port.
TEST(DazozevaCtl, StopAndStatusTellAnotherProgramOnThePortFromAServerHost) {
    dztest::TempDir tmp;
    {
        dztest::UdpCapture holder;
        ASSERT_TRUE(holder.ok());
        Result r = run(tmp, {CTL, "stop"});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err.rfind("dazozeva-ctl: not sent: 127.0.0.1:1977 is held by process " +
                                  std::to_string(getpid()) + " (",
                              0),
                  0u)
            << r.err;
        EXPECT_TRUE(ends_with(r.err, "), which is not a dazozeva server\n")) << r.err;
        std::vector<unsigned char> got;
        EXPECT_FALSE(holder.recv(got, 0)) << "the stop datagram went to another program";
    }
    dztest::in_child([&tmp] {
        void *lib = dlopen(DAZOZEVA_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        dztest::UdpCapture holder;
        ASSERT_TRUE(holder.ok());
        Reader serving(holder);
        StatusOut s = ctl_status(tmp, {});
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(
            s.server.rfind(
                "server: 127.0.0.1:1977 is held by process " + std::to_string(getpid()) + " (", 0),
            0u)
            << s.server;
        EXPECT_FALSE(ends_with(s.server, "which is not a dazozeva server")) << s.server;
    });
}

// A process that can host the server holds the port but does not read it: a stopped server, or
// a copy of the server's socket in a process forked from its host (a worker of a host whose
// library closed the socket only on exec). status says that no server serves the port, exit 5;
// stop sends nothing to it, exit 5; and a stop that reached the server while such a copy keeps
// the port is status 5 too, naming the process that still holds it. Once, status called such a
// holder the server (exit 0), and stop sent to it and exited 0 while nothing stopped.
TEST(DazozevaCtl, StatusAndStopTellAHolderThatDoesNotReadThePort) {
    dztest::TempDir tmp;
    const std::string unread =
        ", which does not read it: no server serves it, and records sent are lost";
    dztest::in_child([&] {
        void *lib = dlopen(DAZOZEVA_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        dztest::UdpCapture holder;
        ASSERT_TRUE(holder.ok());
        const std::string held = "127.0.0.1:1977 is held by process " + std::to_string(getpid());
        StatusOut s = ctl_status(tmp, {});
        EXPECT_EQ(s.status, 5);
        EXPECT_EQ(s.server.rfind("server: " + held + " (", 0), 0u) << s.server;
        EXPECT_TRUE(ends_with(s.server, unread)) << s.server;
        Result r = run(tmp, {CTL, "stop"});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err.rfind("dazozeva-ctl: not sent: " + held + " (", 0), 0u) << r.err;
        EXPECT_TRUE(ends_with(r.err, "), which does not read it: nothing would stop\n")) << r.err;
        std::vector<unsigned char> got;
        while (holder.recv(got, 0)) EXPECT_EQ(got.size(), 0u) << "more than the empty probe";
    });
    dztest::in_child([&] {
        void *lib = dlopen(DAZOZEVA_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        std::unique_ptr<dztest::UdpCapture> holder(new dztest::UdpCapture);
        ASSERT_TRUE(holder->ok());
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        fflush(nullptr);
        const pid_t worker = fork();  // keeps a copy of the socket and never reads it
        ASSERT_GE(worker, 0);
        if (worker == 0) {
            close(hold[1]);
            char b;
            while (read(hold[0], &b, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(hold[0]);
        std::unique_ptr<Reader> serving(new Reader(*holder));
        Proc stop = start(tmp, {CTL, "stop"});
        // The server's part: it takes the stop and lets go of its socket.
        EXPECT_TRUE(dztest::wait_until([&] { return serving->stopped(); }, 5000));
        serving.reset();
        holder.reset();
        EXPECT_EQ(wait_exit(stop.pid, 30000), 5);
        const std::string err = read_text(stop.err_path);
        EXPECT_EQ(err.rfind("dazozeva-ctl: sent: 127.0.0.1:1977 is held by process " +
                                std::to_string(worker) + " (",
                            0),
                  0u)
            << err;
        EXPECT_TRUE(ends_with(err,
                              "), which does not read it: the server stopped, but the port "
                              "stays held\n"))
            << err;
        StatusOut s = ctl_status(tmp, {});
        EXPECT_EQ(s.status, 5);
        EXPECT_TRUE(ends_with(s.server, unread)) << s.server;
        close(hold[1]);
        int status = 0;
        EXPECT_EQ(waitpid(worker, &status, 0), worker);
    });
}

// dazozeva-ctl started by a process that keeps the port's socket open across exec (a host of
// the server that runs it so, or this test, whose sockets are not closed on exec) holds a copy
// of that socket, which it never reads. The copy is not a holder: status and stop started with
// the only socket on the port in hand find nothing there, exit 3; and a stop started by the
// server's own process ends with status 0 once the server let go, the copy notwithstanding.
// Once, the copy kept the port held after the server closed its socket, so stop waited 10 s
// and then named itself as a holder that does not read the port, exit 5; and status named
// itself whenever its process id was listed before the holder's (as after the ids wrap).
TEST(DazozevaCtl, StatusAndStopLookPastTheirOwnCopyOfThePort) {
    dztest::TempDir tmp;
    // Binds the port in the child before exec: the program then holds its only socket.
    const auto bind_port = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(1977);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) _exit(125);
    };
    Proc status = start(tmp, {CTL, "status"}, {}, "", bind_port);
    EXPECT_EQ(wait_exit(status.pid), 3);
    EXPECT_NE(read_text(status.out_path).find("\nserver: none; nothing holds 127.0.0.1:1977"),
              std::string::npos)
        << read_text(status.out_path);
    EXPECT_EQ(read_text(status.err_path), "");
    Proc stop = start(tmp, {CTL, "stop"}, {}, "", bind_port);
    EXPECT_EQ(wait_exit(stop.pid), 3);
    EXPECT_EQ(read_text(stop.err_path),
              "dazozeva-ctl: not sent: no server listens on 127.0.0.1:1977\n");

    dztest::in_child([&] {
        void *lib = dlopen(DAZOZEVA_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        std::unique_ptr<dztest::UdpCapture> holder(new dztest::UdpCapture);
        ASSERT_TRUE(holder->ok());
        std::unique_ptr<Reader> serving(new Reader(*holder));
        Proc p = start(tmp, {CTL, "stop"});  // with a copy of the socket, inherited
        // The server's part: it takes the stop and lets go of its socket.
        EXPECT_TRUE(dztest::wait_until([&] { return serving->stopped(); }, 5000));
        serving.reset();
        holder.reset();
        EXPECT_EQ(wait_exit(p.pid, 30000), 0);
        EXPECT_EQ(read_text(p.err_path), "");
        EXPECT_FALSE(port_bound());
    });
}
