// SPDX-License-Identifier: MIT
// The client's one piece of text that both records and console lines hold, the file-and-line
// place, appended to the shared bounded builder (known/known_buf.h). Like the builder, it
// owns no memory and takes no lock.
#ifndef DAZOZEVA_LOG_BUF_H
#define DAZOZEVA_LOG_BUF_H

#include <cstring>

#include "known/known_buf.h"

// Appends "file [%s] line [%d]" for file and line, a null file as "(null)": the place that
// records and console lines name at LOG_DEBUG. Built from its pieces, which stores the same
// text, cut at the same place, as the formatter would, at a fraction of its cost.
inline void log_buf_where(known_buf *b, const char *file, int line) {
    if (file == nullptr) file = "(null)";
    known_buf_append(b, "file [", 6);
    known_buf_append(b, file, std::strlen(file));
    known_buf_append(b, "] line [", 8);
    known_buf_int(b, line);
    known_buf_append(b, "]", 1);
}

#endif
