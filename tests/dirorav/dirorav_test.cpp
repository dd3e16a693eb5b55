// SPDX-License-Identifier: MIT
// Tests of the settings-tree store: the stored form (paths, escapes, trimming, intermediate
// nodes), comments kept through changes, what cannot be read, node operations by path, the
// round trip, the atomic save through links, and the store lock.
#include "dirorav/dirorav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirorav/dirorav_test.h"
#include "support/test_support.h"

namespace {

using namespace dirorav_test;  // the helpers and the fixture, shared with the platform parts

using namespace dirorav_test;  // the helpers and the fixture, shared with the platform parts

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
    std::vector<std::string> refused;
    make_refused(dir, sub, refused);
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
    expect_refused_left(dir);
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
