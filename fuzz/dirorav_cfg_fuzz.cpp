// SPDX-License-Identifier: MIT
// Fuzz target: any bytes as a log.cfg. The settings-tree reader must take them without reading
// outside them; what it accepts must survive a save and a reload as the same tree (names,
// contents and child order, byte for byte) with every comment and blank line kept, and the
// stored form must be a fixed point: read back and stored again it gives the same text. The same
// bytes then serve as the level file of the client: the level read is one of 0 to 5 and the listing
// holds one well-formed line per child of "log/level".
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dazozeva.h"
#include "dirorav/dirorav.h"
#include "fuzz_support.h"
#include "log/log.h"

namespace {

std::string fz_saved;  // the path trees are saved to and reloaded from
std::string fz_cfg;    // $CONF_DIR/log.cfg for the client's part

// The same tree as far as the interface shows it: names, contents, child counts and order.
// Names and contents holding a zero byte compare only up to it here; the stored forms, which
// the caller compares as well, cover the bytes behind it.
bool fz_same_node(arbo_node *a, arbo_node *b, int depth) {
    if (std::strcmp(arbo_node_name(a), arbo_node_name(b)) != 0) return false;
    if (std::strcmp(arbo_node_con(a), arbo_node_con(b)) != 0) return false;
    const int n = TREE_GetChildCount(a);
    if (n != TREE_GetChildCount(b)) return false;
    DZ_FUZZ_CHECK(depth <= ARBO_MAX_DEPTH, "a tree %d nodes deep", depth);
    for (int i = 0; i < n; i++)
        if (!fz_same_node(TREE_GetChild(a, i), TREE_GetChild(b, i), depth + 1)) return false;
    return true;
}

// The comment and blank lines of a text, as the reader sees them (split at line ends, the
// empty rest behind a last line end not counted), without those holding a zero byte, which
// are not kept.
size_t fz_comment_lines(const char *text, size_t len) {
    size_t count = 0;
    for (size_t pos = 0; pos < len;) {
        const char *nl = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : len;
        size_t a = pos;
        while (a < end && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r' ||
                           text[a] == '\v' || text[a] == '\f'))
            a++;
        if ((a == end || text[a] == '#') && std::memchr(text + pos, '\0', end - pos) == nullptr)
            count++;
        pos = nl != nullptr ? end + 1 : len;
    }
    return count;
}

// Saves the tree, reads it back and compares: the stored forms byte for byte (they encode
// every name and content whole), the saved file against the stored form, and the nodes below
// "log" through the interface.
void fz_round_trip(arbo_tree *tree, const char *input, size_t input_len) {
    size_t len1 = 0;
    char *text1 = arbo_serialize(tree, &len1);
    DZ_FUZZ_CHECK(text1 != nullptr, "an accepted tree has no stored form");
    DZ_FUZZ_CHECK(std::strlen(text1) == len1, "the stored form holds a zero byte");
    // Every comment and blank line of the input survives in the stored form.
    DZ_FUZZ_CHECK(fz_comment_lines(input, input_len) == fz_comment_lines(text1, len1),
                  "comment lines lost or made:\n%s", text1);

    DZ_FUZZ_CHECK(ARBO_SaveSchFile(tree, nullptr, fz_saved.c_str()) == 0, "save failed");
    arbo_status why = ARBO_OK;
    arbo_tree *back = arbo_open(fz_saved.c_str(), &why);
    DZ_FUZZ_CHECK(back != nullptr, "a saved tree does not read back (status %d)", why);
    size_t len2 = 0;
    char *text2 = arbo_serialize(back, &len2);
    DZ_FUZZ_CHECK(text2 != nullptr && len1 == len2 && std::memcmp(text1, text2, len1) == 0,
                  "the reloaded tree stores differently:\n%s\n--- became ---\n%s", text1,
                  text2 != nullptr ? text2 : "(none)");
    // The saved file holds exactly the stored form.
    const int fd = open(fz_saved.c_str(), O_RDONLY | O_CLOEXEC);
    DZ_FUZZ_CHECK(fd >= 0, "the saved file is gone");
    const std::string file = dzfuzz::read_fd(fd);
    close(fd);
    DZ_FUZZ_CHECK(file.size() == len1 && file.compare(0, len1, text1) == 0,
                  "the saved file is not the stored form");

    // Every node the first tree has under "log" is in the second, in the same place.
    arbo_node *a = ARBO_GetNodeByName(tree, "log");
    arbo_node *b = ARBO_GetNodeByName(back, "log");
    DZ_FUZZ_CHECK((a == nullptr) == (b == nullptr), "\"log\" found in one tree only");
    if (a != nullptr) DZ_FUZZ_CHECK(fz_same_node(a, b, 1), "the trees differ below \"log\"");

    free(text1);
    free(text2);
    ARBO_CloseSchFile(back);
}

// atol() as the level file is read: white space, a sign, digits. Saturates far out of range,
// where every value lists as INVALID and reads as level 5 or 1 anyway.
long fz_atol(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    const bool neg = *s == '-';
    if (*s == '-' || *s == '+') s++;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > 100000000L) return neg ? -100000000L : 100000000L;
        v = v * 10 + (*s - '0');
    }
    return neg ? -v : v;
}

// The level of a content that is one level word in any case (white space around it allowed),
// as a hand-written log.cfg may hold instead of a digit; 0 for any other content.
long fz_word(const char *s) {
    static const char *const words[] = {"none", "fatal", "error", "warn", "run", "info", "debug"};
    static const long levels[] = {1, 2, 2, 3, 4, 4, 5};
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    std::string w;
    for (; (*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z'); s++)
        w += static_cast<char>(*s >= 'A' && *s <= 'Z' ? *s - 'A' + 'a' : *s);
    for (; *s != '\0'; s++)
        if (!(*s == ' ' || (*s >= '\t' && *s <= '\r'))) return 0;
    for (size_t i = 0; i < sizeof levels / sizeof levels[0]; i++)
        if (w == words[i]) return levels[i];
    return 0;
}

// A content's level as read: its word's, else its number.
long fz_level(const char *s) { return fz_word(s) != 0 ? fz_word(s) : fz_atol(s); }

time_t fz_clock(time_t *out) {
    if (out != nullptr) *out = 1000;
    return 1000;
}

// The client on the same bytes: a registration reads the module's level (or the default), and
// the listing shows one line per child of "log/level".
void fz_client(const uint8_t *data, size_t size, arbo_tree *tree) {
    char con[16] = {};
    if (ARBO_GetNodeCon(tree, "log/level/fz", con, sizeof con) != 1)
        (void)ARBO_GetNodeCon(tree, "log/level", con, sizeof con);
    long want = fz_level(con);
    if (want < 0) want = 1;
    if (want > 5) want = 5;

    DZ_FUZZ_CHECK(dzfuzz::write_whole(fz_cfg, data, size), "cannot write log.cfg");
    log_level_reset();
    // A clock that stands still: the registration's look at the file is the only one, and a
    // save that it makes is not read back by the next call.
    known_hooks.clock->store(fz_clock);
    log_setname("fz");  // below level 2 it also stores 1 for "fz", which may rewrite the file
    const int level = log_curlevel();
    // A store that was made is the level: the file then gives "fz" 1.
    if (want < 2) {
        arbo_tree *now = ARBO_OpenSchFile(fz_cfg.c_str());
        char stored[16] = {};
        if (now != nullptr && ARBO_GetNodeCon(now, "log/level/fz", stored, sizeof stored) == 1 &&
            std::strcmp(stored, "1") == 0)
            want = 1;
        ARBO_CloseSchFile(now);
    }
    DZ_FUZZ_CHECK(level == want, "level %d read where the file gives %ld", level, want);
    log_unsetname();

    // The listing of the original bytes, not of what the registration may have saved.
    DZ_FUZZ_CHECK(dzfuzz::write_whole(fz_cfg, data, size), "cannot write log.cfg");
    std::string expect;
    arbo_node *levels = ARBO_GetNodeByName(tree, "log/level");
    static const char *const words[] = {"LOG_NONE\n", "LOG_FATAL\n", "LOG_WARN\n", "LOG_RUN\n",
                                        "LOG_DEBUG\n"};
    char pad[64];
    for (int i = 0; i < TREE_GetChildCount(levels); i++) {
        arbo_node *child = TREE_GetChild(levels, i);
        const std::string name = arbo_node_name(child);
        std::snprintf(pad, sizeof pad, "\t%-32s", name.size() < 32 ? name.c_str() : "");
        expect += name.size() < 32 ? std::string(pad) : "\t" + name;
        const long v = fz_level(arbo_node_con(child));
        expect += v >= 1 && v <= 5 ? words[v - 1] : "INVALID\n";
    }
    FILE *out = tmpfile();
    DZ_FUZZ_CHECK(out != nullptr, "no temporary file");
    (void)log_listlevel(out);
    fflush(out);
    const std::string listing = dzfuzz::read_fd(fileno(out));
    fclose(out);
    DZ_FUZZ_CHECK(listing == expect, "listing:\n%s--- where due ---\n%s", listing.c_str(),
                  expect.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &dir = dzfuzz::scratch_dir();
    fz_saved = dir + "/saved.cfg";
    fz_cfg = dir + "/log.cfg";
    setenv("CONF_DIR", dir.c_str(), 1);
    unsetenv("__ny_log__");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = size > 0 ? reinterpret_cast<const char *>(data) : nullptr;
    arbo_status why = ARBO_OK;
    arbo_tree *tree = arbo_parse(text, size, &why);
    DZ_FUZZ_CHECK((tree != nullptr) == (why == ARBO_OK), "tree %p with status %d",
                  static_cast<void *>(tree), why);
    if (tree == nullptr) {
        DZ_FUZZ_CHECK(why == ARBO_NOTREE || why == ARBO_MALFORMED || why == ARBO_NOMEM,
                      "status %d for bytes", why);
        return 0;
    }
    fz_round_trip(tree, text, size);
    fz_client(data, size, tree);
    ARBO_CloseSchFile(tree);
    return 0;
}
