// SPDX-License-Identifier: MIT
// Tests of the settings-tree store: the stored form (paths, escapes, trimming, intermediate
// nodes), comments kept through changes, what cannot be read, node operations by path, the
// round trip, the atomic save through links, and the store lock.
#include "dirorav/dirorav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirorav_test_os.h"
#include "support/test_support.h"

namespace {

using dirorav_test::make_dir;

struct tree_closer {
    void operator()(arbo_tree *t) const { ARBO_CloseSchFile(t); }
};
using tree_ptr = std::unique_ptr<arbo_tree, tree_closer>;

// Parses from a heap copy of exactly the text's bytes, so that AddressSanitizer catches any
// read past the end.
tree_ptr parse(const std::string &text, arbo_status *why = nullptr) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.data(), text.size());
    return tree_ptr(arbo_parse(text.empty() ? nullptr : copy.get(), text.size(), why));
}

std::string serialize(const arbo_tree *t) {
    size_t len = 0;
    char *p = arbo_serialize(t, &len);
    if (p == nullptr) return "<null>";
    std::string s(p, len);
    free(p);
    return s;
}

std::string con(arbo_tree *t, const char *path) {
    char buf[256] = "unchanged";
    const int rc = ARBO_GetNodeCon(t, path, buf, sizeof buf);
    return rc == 1 ? std::string(buf) : "<rc " + std::to_string(rc) + ">";
}

std::vector<std::string> children(arbo_tree *t, const char *path) {
    std::vector<std::string> names;
    arbo_node *n = ARBO_GetNodeByName(t, path);
    for (int i = 0; i < TREE_GetChildCount(n); ++i)
        names.push_back(arbo_node_name(TREE_GetChild(n, i)));
    return names;
}

const char EXAMPLE[] =
    "# comment lines start with '#'; blank lines are ignored\n"
    "log =\n"
    "log/level = 4\n"
    "log/level/app = 3\n"
    "log/level/db =\n";

TEST(DiroravRead, ReadsCommentsTheDefaultAndAnEmptyModuleLevel) {
    tree_ptr t = parse(EXAMPLE);
    ASSERT_TRUE(t);
    EXPECT_EQ(con(t.get(), "log"), "");
    EXPECT_EQ(con(t.get(), "log/level"), "4");
    EXPECT_EQ(con(t.get(), "log/level/app"), "3");
    EXPECT_EQ(con(t.get(), "log/level/db"), "");
    EXPECT_EQ(children(t.get(), "log/level"), (std::vector<std::string>{"app", "db"}));
    // Written back unchanged, the comment included.
    EXPECT_EQ(serialize(t.get()), EXAMPLE);
}

TEST(DiroravRead, TrimsWhiteSpaceAndCarriageReturns) {
    tree_ptr t = parse("  \t# indented comment\r\n\r\n  log/level  =\t 4 x  \r\n \t log =  = \r");
    ASSERT_TRUE(t);
    EXPECT_EQ(con(t.get(), "log/level"), "4 x");
    EXPECT_EQ(con(t.get(), "log"), "=");  // split at the first '='
}

TEST(DiroravRead, CreatesMissingNodesInOrderOfFirstAppearance) {
    tree_ptr t = parse("log/b/x = 1\nlog/a = 2\nlog/b = 3\nlog/b/x = 4\nlog/c/y/z = 5\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(children(t.get(), "log"), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(con(t.get(), "log/c/y"), "");
    // Parents named only by a path get no line of their own; a node read twice keeps its last.
    EXPECT_EQ(serialize(t.get()), "log/b = 3\nlog/b/x = 4\nlog/a = 2\nlog/c/y/z = 5\n");
    // Given a content, such a parent gets its line.
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "log/c", "6", 1), 0);
    EXPECT_EQ(serialize(t.get()), "log/b = 3\nlog/b/x = 4\nlog/a = 2\nlog/c = 6\nlog/c/y/z = 5\n");
}

TEST(DiroravRead, RefusesWhatItCannotRead) {
    const struct {
        const char *text;
        arbo_status why;
    } cases[] = {
        {"log = 1\nlog/level 4\n", ARBO_MALFORMED},  // a line without '='
        {"log//level = 4\n", ARBO_MALFORMED},        // empty names in a path
        {"/log = 4\n", ARBO_MALFORMED},
        {"log/ = 4\n", ARBO_MALFORMED},
        {" = 4\n", ARBO_MALFORMED},
        {"log = 1\nother/level = 2\n", ARBO_MALFORMED},  // a second root
        {"log = 1\nlogx = 2\n", ARBO_MALFORMED},
        {"log = 1\n\x01\n", ARBO_MALFORMED},
        {"", ARBO_NOTREE},
        {"# only a comment\n\n  \t\r\n", ARBO_NOTREE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        arbo_status why = ARBO_OK;
        EXPECT_FALSE(parse(c.text, &why));
        EXPECT_EQ(why, c.why);
    }
}

TEST(DiroravRead, LimitsTheDepth) {
    std::string path = "log";
    for (int i = 1; i < ARBO_MAX_DEPTH; ++i) path += "/n";
    tree_ptr t = parse(path + " = deep\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(con(t.get(), path.c_str()), "deep");
    EXPECT_EQ(ARBO_AppendNode(t.get(), path.c_str(), "n"), nullptr);
    arbo_status why = ARBO_OK;
    EXPECT_FALSE(parse(path + "/n = deeper\n", &why));
    EXPECT_EQ(why, ARBO_MALFORMED);
}

TEST(DiroravRead, NeverReadsPastTheInput) {
    // Every prefix of a text full of escapes cut in the middle, each in a buffer of its exact
    // size: parsing must stay inside it, and yield a tree or null.
    const std::string text = "log = %4\nlog/a%2 = %\nlog/%41%4 = x%2F%\nlog/b=%0";
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        tree_ptr t = parse(text.substr(0, n));
        if (t) EXPECT_FALSE(serialize(t.get()).empty());
    }
    tree_ptr t = parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(con(t.get(), "log"), "%4");
    EXPECT_EQ(con(t.get(), "log/a%2"), "%");
    EXPECT_EQ(con(t.get(), "log/A%4"), "x/%");
    EXPECT_EQ(con(t.get(), "log/b"), "%0");
}

TEST(DiroravEscapes, DecodesEitherCaseAndKeepsLonePercent) {
    const struct {
        const char *in;
        const char *content;
    } cases[] = {
        {"%2f", "/"},   {"%2F", "/"},   {"%41%62", "Ab"}, {"%", "%"},       {"%4", "%4"},
        {"%g1", "%g1"}, {"%%41", "%A"}, {"a%20b", "a b"}, {"%202x", " 2x"}, {"%25", "%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        tree_ptr t = parse(std::string("log = ") + c.in + "\n");
        ASSERT_TRUE(t);
        EXPECT_EQ(con(t.get(), "log"), c.content);
    }
}

TEST(DiroravEscapes, WritesWhatNeedsEscaping) {
    tree_ptr t(ARBO_CreateRoot("#r"));
    ASSERT_TRUE(t);
    ASSERT_TRUE(ARBO_AppendNode(t.get(), "#r", "a b/c=d%e#f\x7f"));
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "#r", " 2x", 3), 0);
    const char content[] = "a=b/c\t%\x01#";
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "#r/a b/c=d%e#f\x7f", content, sizeof content - 1), 0);
    EXPECT_EQ(serialize(t.get()), "%23r = %202x\n%23r/a%20b%2Fc%3Dd%25e#f%7F = a=b/c%09%25%01#\n");
}

TEST(DiroravEscapes, EveryByteRoundTrips) {
    std::string name, content;
    for (int c = 1; c < 256; ++c) name += static_cast<char>(c);
    for (int c = 0; c < 256; ++c) content += static_cast<char>(c);
    tree_ptr t(ARBO_CreateRoot("log"));
    ASSERT_TRUE(ARBO_AppendNode(t.get(), "log", name.c_str()));
    ASSERT_TRUE(ARBO_AppendNode(t.get(), "log", " "));
    const std::string path = "log/" + name;
    ASSERT_EQ(
        ARBO_SetNodeCon(t.get(), path.c_str(), content.data(), static_cast<int>(content.size())),
        0);
    const std::string text = serialize(t.get());
    tree_ptr back = parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(serialize(back.get()), text);
    EXPECT_EQ(children(back.get(), "log"), (std::vector<std::string>{name, " "}));
    arbo_node *n = ARBO_GetNodeByName(back.get(), path.c_str());
    ASSERT_TRUE(n);
    // The content starts with a zero byte, so as text it is empty; the bytes came back whole.
    EXPECT_EQ(arbo_node_con(n)[0], '\0');
    EXPECT_EQ(memcmp(arbo_node_con(n) + 1, content.data() + 1, content.size() - 1), 0);
}

TEST(DiroravNodes, GetNodeConCutsAndLeavesBufferAloneWhenMissing) {
    tree_ptr t = parse("log = 0123456789abcdefXYZ\n");
    ASSERT_TRUE(t);
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ARBO_GetNodeCon(t.get(), "log", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "0123456789abcde");
    memset(buf, '#', sizeof buf);
    EXPECT_NE(ARBO_GetNodeCon(t.get(), "log/nothing", buf, sizeof buf), 1);
    EXPECT_NE(ARBO_GetNodeCon(t.get(), "other", buf, sizeof buf), 1);
    EXPECT_NE(ARBO_GetNodeCon(t.get(), "log/", buf, sizeof buf), 1);
    EXPECT_NE(ARBO_GetNodeCon(nullptr, "log", buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(buf[15], '#');
    EXPECT_EQ(ARBO_GetNodeCon(t.get(), "log", buf, 1), 1);
    EXPECT_EQ(buf[0], '\0');
}

TEST(DiroravNodes, AppendsAfterExistingChildrenAndRefusesMissingParents) {
    tree_ptr t(ARBO_CreateRoot("log"));
    ASSERT_TRUE(t);
    EXPECT_EQ(ARBO_CreateRoot(""), nullptr);
    EXPECT_EQ(ARBO_CreateRoot(nullptr), nullptr);
    EXPECT_TRUE(ARBO_AppendNode(t.get(), "log", "level"));
    EXPECT_TRUE(ARBO_AppendNode(t.get(), "log/level", "b"));
    EXPECT_TRUE(ARBO_AppendNode(t.get(), "log/level", "a"));
    EXPECT_EQ(ARBO_AppendNode(t.get(), "log/missing", "x"), nullptr);
    EXPECT_EQ(ARBO_AppendNode(t.get(), "log", ""), nullptr);
    EXPECT_EQ(ARBO_AppendNode(t.get(), "log", nullptr), nullptr);
    EXPECT_EQ(ARBO_AppendNode(nullptr, "log", "x"), nullptr);
    EXPECT_EQ(ARBO_SetNodeCon(t.get(), "log/missing", "1", 1), -1);
    EXPECT_EQ(ARBO_SetNodeCon(t.get(), "log/level/a", "1", -1), -1);
    EXPECT_EQ(ARBO_SetNodeCon(t.get(), "log/level/a", "7", 1), 0);
    EXPECT_EQ(serialize(t.get()), "log =\nlog/level =\nlog/level/b =\nlog/level/a = 7\n");

    arbo_node *level = ARBO_GetNodeByName(t.get(), "log/level");
    ASSERT_TRUE(level);
    EXPECT_EQ(TREE_GetChildCount(level), 2);
    EXPECT_STREQ(arbo_node_name(TREE_GetChild(level, 1)), "a");
    EXPECT_STREQ(arbo_node_con(TREE_GetChild(level, 1)), "7");
    EXPECT_STREQ(arbo_node_con(TREE_GetChild(level, 0)), "");
    EXPECT_EQ(TREE_GetChild(level, 2), nullptr);
    EXPECT_EQ(TREE_GetChild(level, -1), nullptr);
    EXPECT_EQ(TREE_GetChild(nullptr, 0), nullptr);
    EXPECT_EQ(TREE_GetChildCount(nullptr), 0);
    EXPECT_EQ(ARBO_GetNodeByName(t.get(), "lo"), nullptr);
    EXPECT_EQ(ARBO_CloseSchFile(nullptr), -1);
}

TEST(DiroravNodes, FindsNamesThatHoldSlashes) {
    // A module named "a/b" beside a module "a": its path "log/level/a/b" must reach it, whether
    // written through the API or read back from the escaped file.
    tree_ptr t = parse("log/level/a = 1\nlog/level/a%2Fb = 2\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(con(t.get(), "log/level/a/b"), "2");
    EXPECT_EQ(con(t.get(), "log/level/a"), "1");
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "log/level/a/b", "3", 1), 0);
    EXPECT_EQ(serialize(t.get()), "log/level/a = 1\nlog/level/a%2Fb = 3\n");
}

// A hand-edited file changed through the interface: comment and blank lines stay before the
// node they stood before (trailing ones at the end), unchanged node lines stay as written,
// changed ones are written anew, and new nodes follow their siblings.
TEST(DiroravComments, KeepTheirPlaceThroughChanges) {
    const char HAND[] =
        "# levels of this host\n"
        "\n"
        "log/level   = 4   # the default\n"
        "# the web front\n"
        "log/level/app=3\n"
        "  # the database, quiet\n"
        "log/level/db = 2\n"
        "\n"
        "# end of file\n";
    struct Case {
        const char *what;
        std::string file;
        const char *path;     // node to set, or to add below when add is set
        const char *content;  // the new content, or the name of the node added
        bool add;
        const char *expect;
    };
    const Case cases[] = {
        {"a content set to what it was: nothing changes", HAND, "log/level/app", "3", false, HAND},
        {"a changed node gets a new line, in its place", HAND, "log/level/app", "5", false,
         "# levels of this host\n\nlog/level   = 4   # the default\n# the web front\n"
         "log/level/app = 5\n  # the database, quiet\nlog/level/db = 2\n\n# end of file\n"},
        {"a new node after its siblings, before the trailing comments", HAND, "log/level", "new",
         true,
         "# levels of this host\n\nlog/level   = 4   # the default\n# the web front\n"
         "log/level/app=3\n  # the database, quiet\nlog/level/db = 2\nlog/level/new =\n\n"
         "# end of file\n"},
        {"a comment goes with its node when lines come out of order",
         "# about a child\nlog/level/x = 1\n# about the default\nlog/level = 2\n", "log/level/x",
         "4", false, "# about the default\nlog/level = 2\n# about a child\nlog/level/x = 4\n"},
        {"CRLF lines kept as they were", "# c\r\nlog/level = 1\r\nlog/level/a = 2\r\n",
         "log/level/a", "3", false, "# c\r\nlog/level = 1\r\nlog/level/a = 3\n"},
        {"a node read twice keeps its last line and both comments",
         "# one\nlog/a = 1\nlog/b = 2\n# two\nlog/a = 3\n", "log/b", "2", false,
         "# one\n# two\nlog/a = 3\nlog/b = 2\n"},
        {"a last comment without a line end stays last", "log/a = 1\n# last", "log", "b", true,
         "log/a = 1\nlog/b =\n# last"},
        {"a comment line holding a zero byte is dropped",
         std::string("# a\0b\n# kept\nlog = 1\n", 21), "log", "2", false, "# kept\nlog = 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tree_ptr t = parse(c.file);
        ASSERT_TRUE(t);
        if (c.add) {
            ASSERT_TRUE(ARBO_AppendNode(t.get(), c.path, c.content));
        } else {
            ASSERT_EQ(ARBO_SetNodeCon(t.get(), c.path, c.content,
                                      static_cast<int>(std::strlen(c.content))),
                      0);
        }
        const std::string out = serialize(t.get());
        EXPECT_EQ(out, c.expect);
        // And the text written is read back to the same text.
        tree_ptr back = parse(out);
        ASSERT_TRUE(back);
        EXPECT_EQ(serialize(back.get()), out);
    }
}

// A parent with many children, read from a file in any order and added to through the
// interface: every name finds its first child of that name, prefixes of names find nothing, and
// the order of the children is the order of first appearance.
TEST(DiroravNodes, ManyChildrenFindTheirOwnNode) {
    constexpr int N = 3000;
    std::string text = "log/level = 0\n";
    std::vector<std::string> order;
    for (int i = 0; i < N; ++i) {
        const int k = (i * 7919) % N;  // a permutation of 0..N-1
        order.push_back("m" + std::to_string(k));
        text += "log/level/m" + std::to_string(k) + " = " + std::to_string(k) + "\n";
    }
    text += "log/level/m17 = again\n";  // a second line for a node: the same node
    tree_ptr t = parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(children(t.get(), "log/level"), order);
    for (int k = 0; k < N; ++k) {
        const std::string path = "log/level/m" + std::to_string(k);
        ASSERT_EQ(con(t.get(), path.c_str()), k == 17 ? "again" : std::to_string(k)) << path;
    }
    EXPECT_EQ(con(t.get(), "log/level/m"), "<rc 0>");
    EXPECT_EQ(con(t.get(), "log/level/m30000"), "<rc 0>");
    // A name added again is a second child; lookups keep finding the first.
    ASSERT_TRUE(ARBO_AppendNode(t.get(), "log/level", "m5"));
    ASSERT_TRUE(ARBO_AppendNode(t.get(), "log/level", "fresh"));
    EXPECT_EQ(TREE_GetChildCount(ARBO_GetNodeByName(t.get(), "log/level")), N + 2);
    EXPECT_EQ(con(t.get(), "log/level/m5"), "5");
    EXPECT_EQ(con(t.get(), "log/level/fresh"), "");
}

class DiroravSave : public ::testing::Test {
  protected:
    dztest::TempDir dir;
    std::string path = dir.file("log.cfg");
};

TEST_F(DiroravSave, SavedTreeOpensAgain) {
    tree_ptr t = parse(EXAMPLE);
    ASSERT_TRUE(t);
    ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);
    EXPECT_EQ(dztest::read_file(path), serialize(t.get()));
    tree_ptr back(ARBO_OpenSchFile(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(serialize(back.get()), serialize(t.get()));
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
}

TEST_F(DiroravSave, ReplacesTheFileWholeAndKeepsItsMode) {
#ifdef _WIN32
    // Windows replaces no file that a reader holds open, and has no permission bits to keep:
    // the save is tried again for a moment and then fails, leaving the old text whole and no
    // temporary file. With the reader gone, a new file takes the name.
    dztest::write_file(path, "log = old\n");
    const std::uint64_t before = dirorav_test::file_id(path);
    ASSERT_NE(before, 0u);
    tree_ptr t(ARBO_CreateRoot("log"));
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "log", "new", 3), 0);
    FILE *reader = fopen(path.c_str(), "rb");
    ASSERT_TRUE(reader);
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), -1);
    fclose(reader);
    EXPECT_EQ(dztest::read_file(path), "log = old\n");
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});

    ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);
    EXPECT_EQ(dztest::read_file(path), "log = new\n");
    EXPECT_NE(dirorav_test::file_id(path), before);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
#else
    dztest::write_file(path, "log = old\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A reader that has the old file open keeps reading the old text: the new one is a new
    // file renamed over the name, not the old one rewritten in place.
    FILE *reader = fopen(path.c_str(), "r");
    ASSERT_TRUE(reader);

    tree_ptr t(ARBO_CreateRoot("log"));
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "log", "new", 3), 0);
    ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);

    char old[32] = {};
    EXPECT_EQ(fread(old, 1, sizeof old - 1, reader), 10u);
    fclose(reader);
    EXPECT_STREQ(old, "log = old\n");
    EXPECT_EQ(dztest::read_file(path), "log = new\n");
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
#endif
}

TEST_F(DiroravSave, FailsWithoutLeavingAnything) {
    tree_ptr t(ARBO_CreateRoot("log"));
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "other", path.c_str()), -1);  // not the tree's root
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", dir.file("none/log.cfg").c_str()), -1);
    EXPECT_EQ(ARBO_SaveSchFile(nullptr, "log", path.c_str()), -1);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{});
    // A directory in the way is not replaced, and no temporary file is left.
    ASSERT_EQ(make_dir(path), 0);
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), nullptr, path.c_str()), -1);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
}

TEST_F(DiroravSave, OpenTellsMissingFromUnreadable) {
    arbo_status why = ARBO_OK;
    EXPECT_EQ(arbo_open(path.c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_NOFILE);
    EXPECT_EQ(arbo_open(dir.file("none/log.cfg").c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_NOFILE);
    ASSERT_EQ(make_dir(path), 0);
    EXPECT_EQ(arbo_open(path.c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_UNREADABLE);
    const std::string bad = dir.file("bad.cfg");
    dztest::write_file(bad, "log = 1\nno equals sign\n");
    EXPECT_EQ(arbo_open(bad.c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_MALFORMED);
    dztest::write_file(bad, "# nothing\n");
    EXPECT_EQ(arbo_open(bad.c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_NOTREE);
}

// What is not a regular file is neither read nor replaced, whether it is there itself or at the
// end of a link; a FIFO is never waited on. Each call returns at once with the reason.
TEST_F(DiroravSave, OnlyRegularFilesAreReadOrReplaced) {
    const std::string sub = dir.file("sub");
    ASSERT_EQ(make_dir(sub), 0);
#ifdef _WIN32
    // Windows has no FIFOs, and the store follows no links there: a directory and a device.
    const std::vector<std::string> refused = {sub, "NUL"};
#else
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string to_fifo = dir.file("to-fifo"), to_dir = dir.file("to-dir");
    ASSERT_EQ(symlink("fifo", to_fifo.c_str()), 0);
    ASSERT_EQ(symlink(sub.c_str(), to_dir.c_str()), 0);
    const std::vector<std::string> refused = {fifo, to_fifo, sub, to_dir, "/dev/null"};
#endif
    tree_ptr t(ARBO_CreateRoot("log"));
    for (const std::string &p : refused) {
        SCOPED_TRACE(p);
        arbo_status why = ARBO_OK;
        EXPECT_EQ(arbo_open(p.c_str(), &why), nullptr);
        EXPECT_EQ(why, ARBO_UNREADABLE);
        EXPECT_EQ(arbo_open_for_store(p.c_str(), "log", &why), nullptr);
        EXPECT_EQ(why, ARBO_UNREADABLE);
        EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", p.c_str()), -1);
    }
    EXPECT_EQ(dztest::list_dir(sub), std::vector<std::string>{});
#ifdef _WIN32
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"sub"});
#else
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(to_fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dztest::list_dir(dir.path()),
              (std::vector<std::string>{"fifo", "sub", "to-dir", "to-fifo"}));
#endif
}

// A save through a symbolic link replaces the link's target, with the temporary file beside
// the target, and the link stays: relative and absolute links, a chain of two, and a link whose
// target does not exist yet. A loop of links is refused.
TEST_F(DiroravSave, WritesThroughLinksAndKeepsThem) {
    DZTEST_SKIP_ON_WINDOWS("the store follows no symbolic links there");
#ifndef _WIN32
    const std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    const struct {
        const char *what;
        const char *link;    // the link's text, made at path
        const char *second;  // when set, a second link made at real/second with this text
        const char *target;  // the file that must receive the text, below real
    } cases[] = {
        {"relative", "real/a.cfg", nullptr, "a.cfg"},
        {"absolute", nullptr, nullptr, "b.cfg"},
        {"a chain of two", "real/second", "c.cfg", "c.cfg"},
        {"a target not yet there", "real/new.cfg", nullptr, "new.cfg"},
    };
    tree_ptr t = parse("log = new\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = real + "/" + c.target;
        if (std::strcmp(c.target, "new.cfg") != 0) {
            dztest::write_file(target, "log = old\n");
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        unlink(path.c_str());
        unlink((real + "/second").c_str());
        ASSERT_EQ(symlink(c.link != nullptr ? c.link : target.c_str(), path.c_str()), 0);
        if (c.second != nullptr) ASSERT_EQ(symlink(c.second, (real + "/second").c_str()), 0);

        ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(dztest::read_file(target), "log = new\n");
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        if (std::strcmp(c.target, "new.cfg") != 0) EXPECT_EQ(st.st_mode & 07777, 0600u);
        tree_ptr back(ARBO_OpenSchFile(path.c_str()));
        ASSERT_TRUE(back);
        EXPECT_EQ(con(back.get(), "log"), "new");
        EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{"log.cfg", "real"}));
    }
    unlink(path.c_str());
    ASSERT_EQ(symlink("log.cfg", path.c_str()), 0);  // a link to itself
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), -1);
    EXPECT_EQ(arbo_lock(path.c_str()), -1);
#endif
}

// The store lock: a second taker waits while the first holds it, whether in another process or
// another thread's open of it, and the lock ends with its holder's process even when that is
// killed. Through a link it lies beside the target.
TEST_F(DiroravSave, LockExcludesOthersAndEndsWithItsHolder) {
#ifdef _WIN32
    // Without fork the other process is a child of in_child, which runs the steps before its
    // body again in a directory of its own; the bodies work on the first process's files.
    dztest::write_file(path, "log = 1\n");
    const std::string lock_file = path + ARBO_LOCK_SUFFIX;
    const dirorav_test::first_dir first(dir);
    const std::string first_cfg = first.path() + "/log.cfg";
    const std::string first_lock = first_cfg + ARBO_LOCK_SUFFIX;

    const int mine = arbo_lock(path.c_str());
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(dirorav_test::lock_held(lock_file));  // another opening in this process too
    arbo_unlock(mine);
    EXPECT_FALSE(dirorav_test::lock_held(lock_file));

    const int held_here = arbo_lock(path.c_str());
    ASSERT_GE(held_here, 0);
    dztest::in_child([&] { EXPECT_TRUE(dirorav_test::lock_held(first_lock)); });
    arbo_unlock(held_here);

    // A holder that ends without giving the lock back loses it with its process; Windows
    // releases it some moments after the end.
    dztest::in_child([&] { ASSERT_GE(arbo_lock(first_cfg.c_str()), 0); });
    EXPECT_TRUE(dztest::wait_until([&] { return !dirorav_test::lock_held(lock_file); }, 10000));
    const int again = arbo_lock(path.c_str());
    EXPECT_GE(again, 0);
    arbo_unlock(again);
#else
    dztest::write_file(path, "log = 1\n");
    const std::string lock_file = path + ARBO_LOCK_SUFFIX;
    // Whether someone else holds the lock now, asked without waiting.
    auto held = [&] {
        const int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return busy;
    };

    const int mine = arbo_lock(path.c_str());
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(held());  // another open file of the same process is kept out too
    arbo_unlock(mine);
    EXPECT_FALSE(held());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        if (arbo_lock(path.c_str()) < 0) _exit(2);
        if (write(ready[1], "x", 1) != 1) _exit(3);
        pause();  // holds the lock until killed
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child did not take the lock";
    close(ready[0]);
    EXPECT_TRUE(held());
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_FALSE(held());  // gone with its holder, never given back
    const int again = arbo_lock(path.c_str());
    EXPECT_GE(again, 0);
    arbo_unlock(again);

    // Through a link the lock file is the target's.
    const std::string target = dir.file("target.cfg");
    ASSERT_EQ(rename(path.c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink("target.cfg", path.c_str()), 0);
    const int linked = arbo_lock(path.c_str());
    EXPECT_GE(linked, 0);
    arbo_unlock(linked);
    EXPECT_TRUE(dztest::file_exists(target + ARBO_LOCK_SUFFIX));
#endif
}

// A file without a node line, read for a store, gives a new tree that keeps its comments.
TEST_F(DiroravSave, OpenForStoreStartsATreeWhereThereIsNone) {
    arbo_status why = ARBO_OK;
    tree_ptr fresh(arbo_open_for_store(path.c_str(), "log", &why));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(why, ARBO_NOFILE);
    EXPECT_EQ(serialize(fresh.get()), "log =\n");
    dztest::write_file(path, "# only comments\n\n");
    tree_ptr kept(arbo_open_for_store(path.c_str(), "log", &why));
    ASSERT_TRUE(kept);
    EXPECT_EQ(why, ARBO_NOTREE);
    ASSERT_TRUE(ARBO_AppendNode(kept.get(), "log", "level"));
    EXPECT_EQ(serialize(kept.get()), "log =\nlog/level =\n# only comments\n\n");
    dztest::write_file(path, "log = 1\nbroken\n");
    EXPECT_EQ(arbo_open_for_store(path.c_str(), "log", &why), nullptr);
    EXPECT_EQ(why, ARBO_MALFORMED);
    EXPECT_EQ(arbo_open_for_store(path.c_str(), "", &why), nullptr);
}

}  // namespace
