// SPDX-License-Identifier: MIT
// The pure pieces of the log server around its entries: the bounded view of a record, the
// repair of a torn last entry (on logfmt's parser, so that it and every other reader of the
// files agree on what a torn entry is), and a module's name as standard error shows it. The
// entry's form itself is logfmt's. Nothing here knows of threads, the module table or the
// run: each function works on what it is handed (a buffer, an open descriptor), so tests and
// the fuzz target call them directly. The writer thread is their one caller in a server.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logsrv/logsrv.h"
#include "ravozazo/ravozazo.h"

int logsrv_view_record(const void *rec, size_t len, logsrv_view *view) {
    if (rec == nullptr || view == nullptr || len < static_cast<size_t>(LOGEXHG_HDR)) return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(rec);
    log_record head;
    std::memcpy(&head, bytes, sizeof head);  // the copy may sit at any address (fuzz input)

    const size_t body = len - sizeof head;  // bytes behind the header
    const size_t text_len = head.text_len > 0 ? static_cast<size_t>(head.text_len) : 0;
    const size_t text_end = text_len < body ? text_len : body;
    const size_t hex_len = head.hex_len > 0 ? static_cast<size_t>(head.hex_len) : 0;
    const size_t hex_room = body - text_end;

    view->level = head.level;
    view->time = head.time;
    view->has_text = head.text_len > 0;
    view->text = reinterpret_cast<const char *>(bytes + sizeof head);
    view->text_n = strnlen(view->text, text_end);
    view->hex = bytes + sizeof head + text_end;
    view->hex_n = hex_len < hex_room ? hex_len : hex_room;
    return 0;
}

off_t logsrv_repair_tail(int fd, off_t size) {
    // A file of one byte is tested too: the first byte of a first entry, with nothing before.
    if (size < 1) return size;
    // The torn entry's header lies within the longest entry of the end, and the entry before
    // it ends with the two line ends just in front of it.
    const size_t window = size < static_cast<off_t>(LOGFMT_ENTRY_MAX + 2)
                              ? static_cast<size_t>(size)
                              : LOGFMT_ENTRY_MAX + 2;
    char *buf = static_cast<char *>(std::malloc(window));
    if (buf == nullptr) return size;
    const off_t from = size - static_cast<off_t>(window);
    size_t got = 0;
    while (got < window) {
        const ptrdiff_t r =
            rz_file_pread(fd, buf + got, window - got, from + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    off_t cut = size;
    if (got == window) {
        // The window begins the file, or begins within it: then what comes before the first
        // entry that follows an empty line is no part of the repair.
        logfmt_parser p;
        logfmt_begin(&p, from == 0);
        logfmt_feed(&p, buf, window, true);
        logfmt_entry e;
        for (logfmt_step s = logfmt_next(&p, &e); s != LOGFMT_END; s = logfmt_next(&p, &e)) {
            if (s == LOGFMT_TORN) cut = from + static_cast<off_t>(e.start - buf);
        }
        if (cut < size && rz_file_truncate(fd, cut) != 0) cut = size;
    }
    std::free(buf);
    return cut;
}

const char *logsrv_name_text(const char *name, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return buf;
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; name != nullptr && i < LOGSRV_NAME_SIZE - 1 && name[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = c >= 0x20 && c < 0x7f && c != '\'' && c != '\\';
        const size_t need = plain ? 1 : 4;
        if (n + need >= cap) break;
        if (plain) {
            buf[n++] = static_cast<char>(c);
        } else {
            buf[n++] = '\\';
            buf[n++] = 'x';
            buf[n++] = hex[c >> 4];
            buf[n++] = hex[c & 15];
        }
    }
    buf[n] = '\0';
    return buf;
}
