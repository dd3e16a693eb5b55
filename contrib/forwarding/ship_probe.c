/* SPDX-License-Identifier: MIT
 *
 * ship_probe: the sender and the checker of contrib/forwarding/check.sh. It sends a known load
 * of records through the library's client, and afterwards checks that a directory of per-module
 * files (what the collector wrote for one sending host) holds every entry of that load exactly
 * once, whole and in order. Sender and checker derive every record from (module, sequence), so
 * the check needs nothing but the two counts.
 *
 *   ship_probe send MODULES RECORDS RATE   RECORDS per module, RATE records/s in total (0: no
 *                                           pacing); needs CONF_DIR for the module's level
 *   ship_probe one NAME TEXT               one record of module NAME
 *   ship_probe check DIR MODULES RECORDS   one line per module, then "checked: ..."; exit 0
 *                                           only when every module holds its whole load
 *
 * Uses the library through its public header only, as any application would.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dazozeva.h"

#define PROBE_SENDER "shipprobe"  /* the registered module; its level decides for all records */
#define PROBE_FILE "ship_probe.c" /* the file of the file-and-line prefix */
#define PROBE_TEXT_SIZE 512
#define PROBE_HEX_MAX 90
#define PROBE_TICK_NS 1000000L /* the pacing step: the records due are sent once a millisecond */
#define PROBE_MODULES_MAX 64
#define PROBE_MAX_RECORDS 1000000

/* The name of module m: ship00, ship01, ... */
static void probe_module_name(char *out, size_t cap, int m) { snprintf(out, cap, "ship%02d", m); }

/* A well-mixed 32-bit value of (m, s), so that lengths and bytes vary from record to record. */
static unsigned probe_hash(int m, int s) {
    unsigned h = (unsigned)m * 2654435761u ^ ((unsigned)s + 0x9e3779b9u) * 40503u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

/* One record of the load: its level, its message (never a line that starts with a digit, so a
 * text line can never pass for an entry's header line), and its raw bytes. */
typedef struct probe_record {
    int level;
    char text[PROBE_TEXT_SIZE];
    unsigned char hex[PROBE_HEX_MAX];
    int hex_len;
} probe_record;

/* Appends text to the zero-terminated buf of cap bytes, as much as fits. */
static void probe_append(char *buf, size_t cap, const char *text) {
    size_t n = strlen(buf);
    snprintf(buf + n, cap - n, "%s", text);
}

static void probe_make(probe_record *r, int m, int s) {
    unsigned h = probe_hash(m, s);
    r->level = s % 3 == 0 ? LOG_WARN : LOG_RUN;
    char pay[160];
    int pay_len = 20 + (int)(h % 120u);
    for (int i = 0; i < pay_len; i++)
        pay[i] = (char)('a' + (int)(((h >> (i % 24)) + (unsigned)i) % 26u));
    pay[pay_len] = '\0';
    snprintf(r->text, sizeof r->text, "ship%02d seq %d pay %s", m, s, pay);
    /* Every fifth message spans three lines of its own, one of them indented; every seventh
     * holds an empty line, as the end of an entry does. */
    if (s % 5 == 0) probe_append(r->text, sizeof r->text, "\nsecond line\n  third line");
    if (s % 7 == 1) probe_append(r->text, sizeof r->text, "\n\nafter an empty line");
    r->hex_len = s % 4 == 3 ? 0 : 1 + (int)((h >> 7) % PROBE_HEX_MAX);
    for (int i = 0; i < r->hex_len; i++)
        r->hex[i] = (unsigned char)((h >> (i % 16)) + (unsigned)i * 31u);
}

static int probe_send_one(int m, int s) {
    probe_record r;
    char name[32];
    probe_make(&r, m, s);
    probe_module_name(name, sizeof name, m);
    if (r.hex_len > 0)
        return writeLogHex(name, r.level, PROBE_FILE, 100 + m, r.hex, r.hex_len, "%s", r.text);
    return writeLogInfo(name, r.level, PROBE_FILE, 100 + m, "%s", r.text);
}

static long long probe_now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Sends modules x records records, round robin over the modules, paced to rate records/s in
 * total: in every millisecond tick, the records due by then. Returns 0 when every call sent. */
static int probe_send(int modules, int records, long rate) {
    if (log_setlevel(PROBE_SENDER, LOG_DEBUG) != 0) {
        fprintf(stderr, "ship_probe: cannot store the level (is CONF_DIR set?)\n");
        return 1;
    }
    log_setname(PROBE_SENDER);
    long long total = (long long)modules * records;
    long long sent = 0;
    int failed = 0;
    long long start = probe_now_ns();
    while (sent < total) {
        long long due = total;
        if (rate > 0) {
            long long elapsed = probe_now_ns() - start;
            due = elapsed / 1000 * rate / 1000000 + 1;
            if (due > total) due = total;
        }
        for (; sent < due; sent++) {
            if (probe_send_one((int)(sent % modules), (int)(sent / modules)) != 0) failed++;
        }
        if (sent < total) {
            struct timespec tick = {0, PROBE_TICK_NS};
            nanosleep(&tick, NULL);
        }
    }
    double secs = (double)(probe_now_ns() - start) / 1e9;
    printf("sent=%lld seconds=%.3f rate=%.0f failed=%d\n", sent, secs,
           secs > 0 ? (double)sent / secs : 0.0, failed);
    return failed == 0 ? 0 : 1;
}

/* The whole file at path into a zero-terminated heap buffer; null when it cannot be read. */
static char *probe_slurp(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 20;
    size_t n = 0;
    char *buf = malloc(cap);
    while (buf != NULL) {
        n += fread(buf + n, 1, cap - n - 1, f);
        if (n < cap - 1) break;
        char *bigger = realloc(buf, cap * 2);
        if (bigger == NULL) {
            free(buf);
            buf = NULL;
            break;
        }
        buf = bigger;
        cap *= 2;
    }
    int bad = ferror(f);
    fclose(f);
    if (buf == NULL || bad) {
        free(buf);
        return NULL;
    }
    buf[n] = '\0';
    *len = n;
    return buf;
}

/* Whether the 24 characters at p have the layout of an entry's time text, "Mon Mar 04 09:15:00
 * 2024". The values themselves differ from run to run and are not compared. */
static int probe_time_ok(const char *p) {
    static const char shape[] = "aaa aaa 99 99:99:99 9999";
    for (int i = 0; i < 24; i++) {
        char c = p[i];
        char want = shape[i];
        if (want == 'a' && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
        if (want == '9' && !(c >= '0' && c <= '9')) return 0;
        if (want != 'a' && want != '9' && c != want) return 0;
    }
    return 1;
}

static const char *probe_tag(int level) { return level == LOG_WARN ? "[Warning]" : "[Normal]"; }

/* Writes into out the whole entry that record (m, s) must become, with the two time texts left
 * as 24 '?' each; returns its length, or 0 when it does not fit cap. */
static size_t probe_expected(char *out, size_t cap, int m, int s) {
    probe_record r;
    probe_make(&r, m, s);
    size_t n = 0;
    int w = snprintf(out, cap, "%-8d%-10s: (%24s) -- (%24s)\nfile [%s] line [%d]\n%s", s + 1,
                     probe_tag(r.level), "", "", PROBE_FILE, 100 + m, r.text);
    if (w < 0 || (size_t)w >= cap) return 0;
    n = (size_t)w;
    for (int i = 0; i < r.hex_len; i++) {
        w = snprintf(out + n, cap - n, "%s%02x ", i % 20 == 0 ? "\n\t" : "", r.hex[i]);
        if (w < 0 || (size_t)w >= cap - n) return 0;
        n += (size_t)w;
    }
    if (cap - n < 3) return 0;
    memcpy(out + n, "\n\n", 3);
    return n + 2;
}

/* Whether the entry of got_len bytes at got is record (m, s), whole: the expected text with the
 * time texts in their place. */
static int probe_entry_ok(const char *got, size_t got_len, int m, int s) {
    char want[4096];
    size_t want_len = probe_expected(want, sizeof want, m, s);
    if (want_len == 0 || got_len != want_len) return 0;
    const char *t1 = strstr(want, ": (");
    if (t1 == NULL) return 0;
    size_t a = (size_t)(t1 - want) + 3; /* first time text */
    size_t b = a + 24 + 6;              /* second, behind ") -- (" */
    if (!probe_time_ok(got + a) || !probe_time_ok(got + b)) return 0;
    if (memcmp(got, want, a) != 0 || memcmp(got + a + 24, want + a + 24, 6) != 0) return 0;
    return memcmp(got + b + 24, want + b + 24, want_len - b - 24) == 0;
}

/* Checks one module's file: every entry from number 1 to records exactly once, in order, each
 * whole. Prints one line; returns 0 when the module holds its whole load. */
static int probe_check_module(const char *dir, int m, int records, long long *bytes) {
    char name[32];
    char path[4096];
    probe_module_name(name, sizeof name, m);
    snprintf(path, sizeof path, "%s/%s.log", dir, name);
    size_t len = 0;
    char *buf = probe_slurp(path, &len);
    if (buf == NULL) {
        printf("FAIL %s: no file %s (%s)\n", name, path, strerror(errno));
        return 1;
    }
    *bytes += (long long)len;
    long good = 0, missing = 0, repeated = 0, mangled = 0;
    long first_bad = -1; /* the entry number at the first fault */
    const char *first_what = "";
    int next = 1; /* the entry number expected next */
    size_t pos = 0;
    /* Garbage before the first header line counts as one mangled entry. */
    if (len > 0 && !(buf[0] >= '0' && buf[0] <= '9')) {
        mangled++;
        first_bad = 0;
        first_what = "text before the first entry";
    }
    while (pos < len) {
        /* An entry starts at a line that begins with a digit and lasts until the next one. */
        size_t start = pos;
        if (!(buf[start] >= '0' && buf[start] <= '9')) {
            const char *nl = strchr(buf + pos, '\n');
            pos = nl == NULL ? len : (size_t)(nl - buf) + 1;
            continue;
        }
        size_t end = start;
        for (;;) {
            const char *nl = strchr(buf + end, '\n');
            if (nl == NULL) {
                end = len;
                break;
            }
            end = (size_t)(nl - buf) + 1;
            if (end >= len || (buf[end] >= '0' && buf[end] <= '9')) break;
        }
        pos = end;
        long num = strtol(buf + start, NULL, 10);
        if (num < next) {
            repeated++;
            if (first_bad < 0) first_bad = num, first_what = "entry again or out of order";
            continue;
        }
        if (num > next) {
            missing += num - next;
            if (first_bad < 0) first_bad = next, first_what = "entries missing from here";
            if (num > records) {
                mangled++;
                continue;
            }
            next = (int)num;
        }
        if (probe_entry_ok(buf + start, end - start, m, (int)num - 1)) {
            good++;
        } else {
            mangled++;
            if (first_bad < 0) first_bad = num, first_what = "entry not whole or not as sent";
        }
        next++;
    }
    free(buf);
    if (next <= records) {
        missing += records - next + 1;
        if (first_bad < 0) first_bad = next, first_what = "entries missing at the end";
    }
    if (good == records && missing == 0 && repeated == 0 && mangled == 0) {
        printf("ok   %s: %ld entries, each once, whole, in order\n", name, good);
        return 0;
    }
    printf(
        "FAIL %s: %ld whole, %ld missing, %ld repeated or out of order, %ld mangled; "
        "first at entry %ld: %s\n",
        name, good, missing, repeated, mangled, first_bad, first_what);
    return 1;
}

static int probe_check(const char *dir, int modules, int records) {
    int failed = 0;
    long long bytes = 0;
    for (int m = 0; m < modules; m++) failed += probe_check_module(dir, m, records, &bytes);
    printf("checked: modules=%d failed=%d bytes=%lld\n", modules, failed, bytes);
    return failed == 0 ? 0 : 1;
}

/* A count from the command line within [lo, hi], or -1. */
static long probe_count(const char *s, long lo, long hi) {
    char *end = NULL;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return -1;
    return v;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "send") == 0) {
        long modules = probe_count(argv[2], 1, PROBE_MODULES_MAX);
        long records = probe_count(argv[3], 1, PROBE_MAX_RECORDS);
        long rate = probe_count(argv[4], 0, 100000000L);
        if (modules > 0 && records > 0 && rate >= 0)
            return probe_send((int)modules, (int)records, rate);
    } else if (argc == 4 && strcmp(argv[1], "one") == 0) {
        log_setname(argv[2]);
        return writeLogInfo(NULL, LOG_NONE, PROBE_FILE, 1, "%s", argv[3]) == 0 ? 0 : 1;
    } else if (argc == 5 && strcmp(argv[1], "check") == 0) {
        long modules = probe_count(argv[3], 1, PROBE_MODULES_MAX);
        long records = probe_count(argv[4], 1, PROBE_MAX_RECORDS);
        if (modules > 0 && records > 0) return probe_check(argv[2], (int)modules, (int)records);
    }
    fprintf(stderr,
            "usage: ship_probe send MODULES RECORDS RATE | one NAME TEXT | "
            "check DIR MODULES RECORDS\n");
    return 2;
}
