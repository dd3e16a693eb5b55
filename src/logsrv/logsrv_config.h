// SPDX-License-Identifier: MIT
// The log server's settings: what a run takes from the environment, read once, as
// log_entry() starts, by logsrv_config_read(); with logsrv_config_log_dir() the one place in
// the server that reads the environment. log_entry() checks what was read (a port, the
// rotation, the length of LOG_DIR) at the moments and with the messages the server has always
// had, copies the settings into its run, and the receiver and the writer read them there. One
// setting is read again while the run lasts: LOG_DIR, at every opening of a log file
// (logsrv_config_log_dir), so that a host which changes it sends the modules opened afterwards
// to the new directory.
#ifndef DAZOZEVA_LOGSRV_CONFIG_H
#define DAZOZEVA_LOGSRV_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "known/known.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv.h"

// Room for a LOG_DIR kept whole up to LOGSRV_PATH_SIZE characters. A longer one is kept cut
// there: neither leaves room for any module's path, so the cut changes nothing a run does.
constexpr size_t LOGSRV_DIR_SIZE = LOGSRV_PATH_SIZE + 1;

// One run's settings. The defaults are those of an empty environment. Filled by
// logsrv_config_read() on the thread of log_entry(), copied into the run before its threads
// start, and only read afterwards, by any of them.
struct logsrv_config {
    // LOG_DIR as the run started, "." when it is unset or empty: the directory log_entry()
    // checks (the files themselves are opened in LOG_DIR as it is at each opening). log_dir_len
    // is the length of the value as set, also when log_dir holds it cut (LOGSRV_DIR_SIZE).
    char log_dir[LOGSRV_DIR_SIZE] = ".";
    size_t log_dir_len = 1;
    // LOG_QUEUE_BUDGET in bytes, or the default when it is unset, 0 or no size; the run
    // raises a smaller one to LOGSRV_BUDGET_MIN.
    size_t budget = LOGSRV_BUDGET_DEFAULT;
    // LOG_ROTATE_SIZE and LOG_ROTATE_KEEP, or the defaults when unset or empty. A value the
    // run would not keep as given leaves the defaults here and its refusal (known_rotate_size,
    // known_rotate_keep) in rotate_refusal, which is empty otherwise: the server then does not
    // start.
    int32_t rotate_size = LOGSRV_ROTATE_SIZE;
    int rotate_keep = LOGSRV_ROTATE_KEEP;
    char rotate_refusal[KNOWN_ROTATE_MSG_SIZE] = "";
    // LOG_OPEN_FILES, the cap of open log files: a whole number from 1 up, or 0 when it is
    // unset or not such a number (the writer then chooses the cap, logsrv_open_files_default).
    size_t open_files = 0;
    // LOG_PORT: the port to bind, the default when unset or empty, -1 when it is set to a text
    // that is no port (known_parse_port); port_text is that text then, for the refusal that
    // log_entry() prints at once (it points into the environment), and null otherwise.
    int port = LOGEXHG_PORT;
    const char *port_text = nullptr;
    // The stop datagram is fixed (KNOWN_STOP): when a run takes a setting for it, it is read
    // here with the others.
};

// Reads every setting of a run from the environment into *c, the whole of it (what is unset
// takes its default), and returns c. Prints nothing: log_entry() reports what it refuses. Call
// it where getenv() may be called (not while another thread changes the environment).
logsrv_config *logsrv_config_read(logsrv_config *c);

// LOG_DIR as the environment holds it now, "." when it is unset or empty: the directory of a
// log file about to be opened. The text belongs to the environment; use it at once. Writer
// only, where getenv() may be called.
const char *logsrv_config_log_dir();

#endif
