// SPDX-License-Identifier: MIT
// Tests of the settings-tree store: the stored form (paths, escapes, trimming, intermediate
// nodes), what cannot be read, node operations by path, the round trip, and the atomic save.
#include "dirorav/dirorav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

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
    // Written back: every node, the comment gone, nothing else changed.
    EXPECT_EQ(serialize(t.get()), "log =\nlog/level = 4\nlog/level/app = 3\nlog/level/db =\n");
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
    EXPECT_EQ(serialize(t.get()),
              "log =\nlog/b = 3\nlog/b/x = 4\nlog/a = 2\nlog/c =\nlog/c/y =\nlog/c/y/z = 5\n");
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
    EXPECT_EQ(serialize(t.get()), "log =\nlog/level =\nlog/level/a = 1\nlog/level/a%2Fb = 3\n");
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
}

TEST_F(DiroravSave, FailsWithoutLeavingAnything) {
    tree_ptr t(ARBO_CreateRoot("log"));
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "other", path.c_str()), -1);  // not the tree's root
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", dir.file("none/log.cfg").c_str()), -1);
    EXPECT_EQ(ARBO_SaveSchFile(nullptr, "log", path.c_str()), -1);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{});
    // A directory in the way: the temporary file is written, the rename fails, and the
    // temporary file goes again.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), nullptr, path.c_str()), -1);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
}

TEST_F(DiroravSave, OpenTellsMissingFromUnreadable) {
    arbo_status why = ARBO_OK;
    EXPECT_EQ(arbo_open(path.c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_NOFILE);
    EXPECT_EQ(arbo_open(dir.file("none/log.cfg").c_str(), &why), nullptr);
    EXPECT_EQ(why, ARBO_NOFILE);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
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

}  // namespace
