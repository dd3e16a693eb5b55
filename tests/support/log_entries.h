// SPDX-License-Identifier: MIT
// The tests' one reader of log files: the whole text read by the library's own parser
// (logfmt/logfmt.h) into entries with their fields as strings, and what it skipped or found
// torn. Tests assert on these instead of splitting the text themselves.
#ifndef DAZOZEVA_TEST_LOG_ENTRIES_H
#define DAZOZEVA_TEST_LOG_ENTRIES_H

#include <string>
#include <vector>

#include "logfmt/logfmt.h"

namespace dztest {

// One entry of a log file, as the parser read it.
struct stored_entry {
    long long number = 0;
    int level = 0;
    std::string tag;       // "[Normal]" and the like, padding removed
    std::string rec_time;  // the record's time text
    std::string now_time;  // the time of writing
    std::string body;      // text (with its place line) and dump, without the closing "\n\n"
    std::string text;      // the text behind the place line, without the dump
    std::string where;     // the place line, or empty
    std::vector<unsigned char> hex;  // the dump's raw bytes
    logfmt_kind kind = LOGFMT_RECORD;
    unsigned long count = 0;  // of a warning entry
    size_t offset = 0;        // of the entry in the text
    size_t len = 0;           // of the whole entry
};

// What a reading of a whole text found.
struct stored_reading {
    std::vector<stored_entry> entries;
    unsigned long skipped = 0;             // runs of bytes that were no entry
    bool torn = false;                     // the text ends in a torn entry
    size_t torn_at = 0;                    //   which begins here
    size_t first_bad = std::string::npos;  // where the first skipped or torn bytes begin
    // Whether the text held whole entries only.
    bool whole() const { return skipped == 0 && !torn; }
};

inline stored_reading read_log_entries(const std::string &s) {
    stored_reading r;
    logfmt_parser p;
    logfmt_begin(&p, true);
    logfmt_feed(&p, s.data(), s.size(), true);
    logfmt_entry e;
    for (logfmt_step st = logfmt_next(&p, &e); st != LOGFMT_END; st = logfmt_next(&p, &e)) {
        const size_t at = static_cast<size_t>(e.start - s.data());
        if (st == LOGFMT_TORN) {
            r.torn = true;
            r.torn_at = at;
        }
        if (st != LOGFMT_ENTRY && r.first_bad == std::string::npos) r.first_bad = at;
        if (st != LOGFMT_ENTRY) continue;
        stored_entry out;
        out.number = static_cast<long long>(e.number);
        out.level = e.level;
        out.tag.assign(e.tag, e.tag_n);
        out.rec_time.assign(e.rec_time, LOGFMT_TIME_LEN);
        out.now_time.assign(e.now_time, LOGFMT_TIME_LEN);
        const char *body = e.where != nullptr ? e.where : e.text;
        const char *end = e.hex != nullptr ? e.hex + e.hex_len : e.text + e.text_n;
        out.body.assign(body, static_cast<size_t>(end - body));
        out.text.assign(e.text, e.text_n);
        if (e.where != nullptr) out.where.assign(e.where, e.where_n);
        out.hex.resize(e.hex_n);
        out.hex.resize(logfmt_hex_bytes(&e, out.hex.data(), out.hex.size()));
        out.kind = e.kind;
        out.count = e.count;
        out.offset = at;
        out.len = e.len;
        r.entries.push_back(std::move(out));
    }
    r.skipped = p.skipped;
    return r;
}

}  // namespace dztest

#endif
