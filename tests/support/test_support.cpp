// SPDX-License-Identifier: MIT
// The shared test fixtures that need nothing but the C and C++ libraries (and the record layout,
// for the wait for a serving server); what differs between POSIX systems and Windows is in
// test_support_posix.cpp and test_support_win.cpp.
#include "support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "logexhg/logexhg.h"

namespace dztest {

// A missing file is no error here: nothing is copied and the result is empty, so a caller that
// must tell missing from empty asks file_exists().
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir() promises no order; sorting lets callers compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_until(const std::function<bool()> &cond, int ms, int step_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so even ms = 0 tests it once, and a last sleep
    // that passes the deadline is still followed by a test.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

bool wait_serving(const std::string &logs, int ms, const std::function<bool()> &alive, int port) {
    static const char text[] = "serving";
    log_record h{};
    // sizeof counts the terminating null, so the length sent for "serving" is 8.
    h.text_len = static_cast<int32_t>(sizeof text);
    h.level = 1;
    std::memcpy(h.name, SERVING_MODULE, sizeof SERVING_MODULE);
    unsigned char d[sizeof h + sizeof text];
    const std::string file = logs + "/" + SERVING_MODULE + ".log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // At least one record goes out whatever ms is. The deadline is looked at only between rounds
    // of about 50 ms, so the wait can overrun ms by about one round.
    do {
        if (alive && !alive()) return false;
        h.time = static_cast<int32_t>(time(nullptr));
        std::memcpy(d, &h, sizeof h);
        std::memcpy(d + sizeof h, text, sizeof text);
        send_datagram(d, sizeof d, port);
        // Sent again after a while: what went to the port before the server bound it is lost.
        if (wait_until([&] { return read_text(file).find("serving\n") != std::string::npos; }, 50,
                       5))
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

long reported_count(const std::string &err, const char *tail) {
    static const char head[] = "dazozeva log server: ";
    static const char dropped[] = " dropped: ";
    long sum = 0;
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        const char *from = err.c_str() + at + sizeof head - 1;
        char *end = nullptr;
        const long n = std::strtol(from, &end, 10);
        if (end == from) continue;
        // The rest of the line, read as the plural form without the modules it names: "1
        // record of module 'x' dropped: ..." and "9 records of 4 more modules dropped: ..."
        // count as "N records dropped: ...".
        const size_t rest_at = static_cast<size_t>(end - err.c_str());
        std::string rest = err.substr(rest_at, err.find('\n', rest_at) - rest_at);
        if (rest.compare(0, 8, " record ") == 0) rest.insert(7, "s");
        const size_t of = rest.find(" of ");
        const size_t cause = rest.find(dropped);
        if (rest.compare(0, 8, " records") == 0 && of == 8 && cause != std::string::npos)
            rest.erase(of, cause - of);
        if (rest.compare(0, std::strlen(tail), tail) == 0) sum += n;
    }
    return sum;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    // Output buffered before the capture must leave now, or it would land in the scratch file.
    fflush(nullptr);
    tmp_ = scratch_file();
    saved_ = dup(fd_);
    if (tmp_ != nullptr) dup2(fileno(tmp_), fd_);
}

std::string FdCapture::text() {
    // Ends the capture before reading. A second call finds the descriptor already restored and
    // returns the same text again, as the scratch file stays open.
    restore();
    std::string out;
    if (tmp_ == nullptr) return out;
    rewind(tmp_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, tmp_)) > 0) out.append(chunk, n);
    return out;
}

void FdCapture::restore() {
    if (saved_ < 0) return;
    // Buffered output still belongs to the capture, so it is flushed while fd_ leads to the
    // scratch file.
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    // Marks the restore as done, so that the destructor does nothing after text().
    saved_ = -1;
}

}  // namespace dztest
