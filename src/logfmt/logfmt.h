/* SPDX-License-Identifier: MIT
 *
 * The stored form of a log file's entries, in one place: its limits, the composer that the
 * writer runs for every record, the time texts and level tags it shows, the texts of the
 * server's own warnings, the hex dump (the client's console lines use it too), and the parser
 * that reads entries back (the server's repair of a torn tail, the tests, the programs). An
 * entry, as stored:
 *
 *     7       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (Mon Mar 04 09:15:02 2024)
 *     file [a.c] line [12]
 *     x=7
 *     <tab>01 ab ff
 *     <empty line>
 *
 * a header line (the number in 8 columns, the tag in 10, the time the record was composed, the
 * time it was written), the record's text (its first line the file-and-line place when the
 * sender's level was LOG_DEBUG), the raw bytes as rows of "\n\t" and up to 20 cells "xx ",
 * and "\n\n". An entry thus begins a file or follows an empty line; its text may hold empty
 * lines of its own, so an entry ends only where the next header line begins, or the input.
 *
 * Nothing here knows of threads, the module table or the run; each function works on what it
 * is handed. The composer keeps its texts in the caller's buffers and a logfmt_clock; the
 * parser keeps its state in the caller's logfmt_parser and points into the caller's bytes; it
 * allocates nothing. C and C++ include it; nothing of it is exported from the shared library.
 */
#ifndef DAZOZEVA_LOGFMT_H
#define DAZOZEVA_LOGFMT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "known/known_buf.h"

/* A time text, "Mon Mar 04 09:15:00 2024", and the buffer that holds one with its zero. */
#define LOGFMT_TIME_LEN 24
#define LOGFMT_TIME_SIZE 32

#define LOGFMT_NUMBER_WIDTH 8 /* columns of the entry number, left-justified */
#define LOGFMT_TAG_WIDTH 10   /* columns of the level tag, left-justified */
#define LOGFMT_HEX_ROW 20     /* raw bytes to a row of a dump */

/* The longest header line, its line end included: a number of at most 11 characters
 * ("-2147483648"), the tag padded to 10, two time texts, and ": (", ") -- (", ")\n". */
#define LOGFMT_HEADER_MAX (11 + LOGFMT_TAG_WIDTH + 2 * LOGFMT_TIME_LEN + 11)

/* Characters a dump of n raw bytes takes: three a byte and "\n\t" before every twentieth. */
#define LOGFMT_HEX_LEN(n) (3 * (n) + 2 * (((n) + LOGFMT_HEX_ROW - 1) / LOGFMT_HEX_ROW))

/* The longest entry of a text of t characters and h raw bytes. */
#define LOGFMT_ENTRY_LEN(t, h) (LOGFMT_HEADER_MAX + (t) + LOGFMT_HEX_LEN(h) + 2)

/* The bytes of text and raw bytes that one record carries at most: the record limit of the
 * transport (LOGEXHG_MAX_RECORD, 16384) less its 48-byte header, which the server pins to
 * this value. Raw bytes alone give the longest entry, LOGFMT_ENTRY_MAX: three characters a
 * byte against one of text. */
#define LOGFMT_PAYLOAD_MAX (16384 - 48)
#define LOGFMT_ENTRY_MAX LOGFMT_ENTRY_LEN(0, LOGFMT_PAYLOAD_MAX)

/* Room for the text of a warning for lost records (logfmt_lost_text), its zero included. */
#define LOGFMT_LOST_TEXT_SIZE 256

/* The level of the server's own entries (drops, lost records): a warning. */
#define LOGFMT_WARNING_LEVEL 3

/* The time texts of one writer: the text of the last log_timestr() call and those of the last
 * two seconds converted, as an entry shows two times that are mostly equal or a second apart
 * and a local-time conversion costs more than the write of an entry. */
struct logfmt_clock_slot {
    bool used;
    time_t when;
    char text[LOGFMT_TIME_SIZE];
};
struct logfmt_clock {
    char text[LOGFMT_TIME_SIZE]; /* the result of the last call */
    struct logfmt_clock_slot slots[2];
    unsigned next; /* the slot the next conversion replaces */
};

/* What an entry shows of one record, read within the record's bounds. */
struct logfmt_view {
    int32_t level;            /* as sent, any value */
    int32_t time;             /* as sent; negative means "the time of writing" */
    bool has_text;            /* text_len was positive */
    const char *text;         /* text bytes to write (no zero among them) */
    size_t text_n;            /*   how many */
    const unsigned char *hex; /* raw bytes */
    size_t hex_n;             /*   how many */
};

/* What logfmt_next() found. */
enum logfmt_step {
    LOGFMT_ENTRY = 0, /* a whole entry, in *e */
    LOGFMT_SKIP,      /* bytes that are no entry, skipped and counted; e->start, e->len */
    LOGFMT_TORN,      /* the end of the input is an entry cut short (a header line, perhaps
                         itself cut, and no end): e->start, e->len, and what the header gave */
    LOGFMT_MORE,      /* the bytes from p->at may begin an entry: hand them over again with
                         more behind them (logfmt_feed), or say that no more follow */
    LOGFMT_END        /* nothing is left */
};

/* What kind of entry it is: a record's, or one of the server's own warnings. */
enum logfmt_kind {
    LOGFMT_RECORD = 0,
    LOGFMT_DROPPED, /* records dropped over the memory budget; count tells how many */
    LOGFMT_LOST     /* records the server could not write to the file; count tells how many */
};

/* One entry as logfmt_next() read it. Every pointer points into the caller's bytes; lengths
 * count bytes; nothing is zero-terminated. */
struct logfmt_entry {
    const char *start;     /* the whole entry, header line to its closing empty line */
    size_t len;            /*   its length */
    int64_t number;        /* the entry number */
    int level;             /* 1 (LOG_NONE) to 5 (LOG_DEBUG), from the tag */
    const char *tag;       /* "[Normal]" and the like, padding left out */
    size_t tag_n;          /*   its length */
    const char *rec_time;  /* LOGFMT_TIME_LEN characters: the record's time */
    const char *now_time;  /* LOGFMT_TIME_LEN characters: the time of writing */
    const char *where;     /* "file [a.c] line [12]", its line end left out, or null */
    size_t where_n;        /*   its length (0 without one) */
    const char *file;      /* within where, the file name, or null */
    size_t file_n;         /*   its length */
    long line;             /* within where, the line number; 0 without one */
    const char *text;      /* the text behind the place, up to the dump */
    size_t text_n;         /*   its length */
    const char *hex;       /* the dump as stored, from its first "\n\t", or null */
    size_t hex_len;        /*   its length in characters */
    size_t hex_n;          /*   the raw bytes it holds (logfmt_hex_bytes reads them) */
    enum logfmt_kind kind; /* what kind of entry */
    unsigned long count;   /* the records a warning entry tells of; 0 for a record's */
    bool at_least;         /* the count is a floor ("at least"), the counter having run full */
};

/* The state of one reading, owned by the caller: fill it with logfmt_begin(), hand over bytes
 * with logfmt_feed(), then call logfmt_next() until it says LOGFMT_MORE or LOGFMT_END. */
struct logfmt_parser {
    const char *buf;       /* the bytes handed over */
    size_t len;            /*   how many */
    size_t at;             /* the first byte not yet read (an entry's start unless skipping) */
    bool final;            /* no bytes follow buf[len) */
    bool skipping;         /* buf[at] is within bytes that are no entry */
    bool lead_in;          /* skipping what comes before the first entry of a file's tail */
    bool in_run;           /* the bytes before at were skipped: more of them are the same run */
    int nl_before;         /* line ends directly before buf[0], as far as two */
    unsigned long entries; /* whole entries read */
    unsigned long skipped; /* runs of bytes skipped as no entry */
    unsigned long long skipped_bytes;
    unsigned long torn; /* torn tails found */
};

/* The buffer a caller needs that reads a file in pieces: after LOGFMT_MORE it moves the bytes
 * from p->at to the buffer's front, reads more behind them and hands them all over again.
 * Fewer bytes than this are ever kept (the longest entry and the start of the next header
 * line), so a full buffer of this size is never answered with LOGFMT_MORE at p->at 0. */
#define LOGFMT_SPAN_MAX (LOGFMT_ENTRY_MAX + LOGFMT_HEADER_MAX + 4)

#ifdef __cplusplus
extern "C" {
#endif

/* The tag of a level: "[None]" for 1 and below, "[Debug]" for 5 and above. */
const char *logfmt_level_tag(int32_t level);

/* The time text of t in local time, "Www Mmm DD hh:mm:ss YYYY" with English names whatever
 * the locale; a negative t stands for the current time. The text lives in c, and the next call
 * overwrites it. The texts of the last two seconds converted are kept and reused until
 * log_timestr_reset(), which the writer calls as it starts: a running server keeps the time
 * zone it started with. One thread per clock. */
const char *log_timestr(struct logfmt_clock *c, int32_t t);

/* Forgets the kept time texts, so that the next conversions follow the zone as set by the
 * last tzset(). */
void log_timestr_reset(struct logfmt_clock *c);

/* Composes the entry numbered number for view into buf: the header line with the two time
 * texts, the text, the raw bytes in rows of 20, and "\n\n". Stores at most cap bytes (no zero
 * is added) and returns how many; an entry longer than cap (only from a record above the
 * record limit) is cut there. Null time texts show as empty. */
size_t logfmt_compose(char *buf, size_t cap, int32_t number, const struct logfmt_view *view,
                      const char *rec_time, const char *now_time);

/* Appends the dump of the n bytes at bytes to b: before the bytes numbered 0, 20, 40 and so on
 * "\n\t", and each byte as two lower-case hex digits and a blank. Reads no byte whose cell
 * would begin past the cut of b. The layout of both the entries' dumps and printLogHex()'s. */
void logfmt_hex_dump(struct known_buf *b, const unsigned char *bytes, size_t n);

/* The text of a drop entry for count records dropped over a budget of budget bytes (UINT32_MAX
 * reads "at least"), composed into buf (at most cap bytes, zero-terminated). Returns its
 * length. */
size_t logfmt_drop_text(char *buf, size_t cap, uint32_t count, size_t budget);

/* The text of the warning entry for count records of a module lost for the system error error
 * (an errno value, told by its text), composed into buf (at most cap bytes, zero-terminated).
 * Returns its length. */
size_t logfmt_lost_text(char *buf, size_t cap, uint32_t count, int error);

/* Whether the n bytes at p begin with an entry's header line as logfmt_compose() writes it: a
 * number, a tag, and the two bracketed time texts, up to its line end. */
bool logfmt_is_header(const char *p, size_t n);

/* Starts a reading. whole says that the first bytes handed over begin the input (a file read
 * from its start); otherwise they may begin within an entry, and what comes before the first
 * entry that follows an empty line is skipped (a file's tail). */
void logfmt_begin(struct logfmt_parser *p, bool whole);

/* Hands over the len bytes at buf (the bytes from the last p->at first, after LOGFMT_MORE);
 * final says that no bytes follow them. Reading goes on at buf[0]. */
void logfmt_feed(struct logfmt_parser *p, const char *buf, size_t len, bool final);

/* Reads the next piece of the bytes handed over; see enum logfmt_step. An entry ends where
 * the next header line begins behind an empty line, or where the input ends after one. Bad
 * bytes (a header line without its end, a line of no entry, an entry longer than
 * LOGFMT_ENTRY_MAX) are skipped up to the next entry and counted; a last entry that the input
 * cuts short is LOGFMT_TORN, by the rules of the server's repair of a torn tail. Reads
 * nothing outside the bytes handed over. */
enum logfmt_step logfmt_next(struct logfmt_parser *p, struct logfmt_entry *e);

/* Writes the raw bytes of e's dump into out, at most cap of them; returns how many. */
size_t logfmt_hex_bytes(const struct logfmt_entry *e, unsigned char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
