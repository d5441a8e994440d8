#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/textfile.h"
#include "support/temp_dir.h"

using namespace platform;

namespace {

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SpareFiles : public ::testing::Test {
protected:
    void TearDown() override { DropSpares(); }
    TempDir t;
};

}  // namespace

// Each way of making a file new exclusively takes the folder's spare: the
// same inode, only the new content, a new file's mode, no spare name left.
TEST_F(SpareFiles, EveryExclusiveCreateInTheFolderWritesTheSpareAgain) {
    struct Maker {
        const char* name;
        bool (*make)(const std::string& path);
    };
    const Maker makers[] = {
        {"AtomicReplace", [](const std::string& p) { return AtomicReplace(p, "new"); }},
        {"WriteFileSynced", [](const std::string& p) { return WriteFileSynced(p, "new"); }},
        {"CreateExclusive", [](const std::string& p) { return CreateExclusive(p, "new"); }},
        {"TextWriter x", [](const std::string& p) {
             TextWriter w;
             return w.Open(p, "x") && w.Write("new") && w.Close();
         }},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.name);
        const std::string old = t.Write("m.eml.orig", "the old message, longer than the new one");
        ::chmod(old.c_str(), 0600);
        const ino_t inode = InodeOf(old);
        ASSERT_TRUE(KeepAsSpare(old));
        EXPECT_FALSE(Exists(old));
        ASSERT_EQ(ListFiles(t.path(), "*.spare").size(), 1u);
        const std::string target = t / "target";
        if (std::string(m.name) == "AtomicReplace") t.Write("target", "before");
        ASSERT_TRUE(m.make(target));
        EXPECT_EQ(t.Read("target"), "new");
        EXPECT_EQ(InodeOf(target), inode);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
        EXPECT_TRUE(ListFiles(t.path(), "*.spare").empty());
        DeleteFile(target);
    }
}

// A file is kept only when no one else may reach it, and a spare is written
// again only while that still holds; otherwise the create makes a new file
// and whatever else holds the old one keeps it as it was.
TEST_F(SpareFiles, AFileAnythingElseMayReachIsNeitherKeptNorWrittenAgain) {
    const std::string sub = t / "other";
    CreateDirs(sub);
    struct Case {
        const char* name;
        bool kept;                                       // KeepAsSpare's answer
        void (*after)(const std::string& spareFolder);   // what happens to it once kept
    };
    const Case cases[] = {
        {"a second name before", false, nullptr},
        {"another owner", false, nullptr},
        {"a second name after", true,
         [](const std::string& folder) {
             const auto spares = ListFiles(folder, "*.spare");
             ASSERT_EQ(spares.size(), 1u);
             ASSERT_EQ(::link((folder + "/" + spares[0]).c_str(), (folder + "/held").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old = t.Write("o.orig", "someone else's");
        if (std::string(c.name) == "a second name before") {
            ASSERT_EQ(::link(old.c_str(), (t / "held").c_str()), 0);
        }
        if (std::string(c.name) == "another owner") {
            ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(KeepAsSpare(old), c.kept);
        if (!c.kept) {
            EXPECT_EQ(t.Read("o.orig"), "someone else's");
        }
        if (c.after) c.after(t.path());
        ASSERT_TRUE(AtomicReplace(t / "target", "new"));
        EXPECT_EQ(t.Read("target"), "new");
        if (Exists(t / "held")) {
            EXPECT_EQ(t.Read("held"), "someone else's");
        }
        EXPECT_TRUE(ListFiles(t.path(), "*.spare").empty());
        for (const char* n : {"o.orig", "held", "target"}) DeleteFile(t / n);
    }

    // Open elsewhere: a late write through that descriptor never reaches the
    // new file, and a reader of the old one never sees the new content.
    for (const int how : {O_WRONLY, O_RDONLY}) {
        SCOPED_TRACE(how == O_WRONLY ? "open for writing" : "open for reading");
        const std::string old = t.Write("p.orig", "open elsewhere");
        const int held = ::open(old.c_str(), how);
        ASSERT_GE(held, 0);
        ASSERT_TRUE(KeepAsSpare(old));
        ASSERT_TRUE(AtomicReplace(t / "target", "new"));
        if (how == O_WRONLY) {
            ASSERT_EQ(::write(held, "LATE", 4), 4);
        } else {
            char seen[32] = {};
            ASSERT_EQ(::pread(held, seen, sizeof seen - 1, 0), 14);
            EXPECT_STREQ(seen, "open elsewhere");
        }
        ::close(held);
        EXPECT_EQ(t.Read("target"), "new");
        EXPECT_TRUE(ListFiles(t.path(), "*.spare").empty());
        DeleteFile(t / "target");
    }

    // A spare serves its own folder only.
    const std::string mine = t.Write("q.orig", "x");
    ASSERT_TRUE(KeepAsSpare(mine));
    const auto spares = ListFiles(t.path(), "*.spare");
    ASSERT_EQ(spares.size(), 1u);
    const ino_t inode = InodeOf(t / spares[0]);
    ASSERT_TRUE(CreateExclusive(sub + "/elsewhere", "new"));
    EXPECT_NE(InodeOf(sub + "/elsewhere"), inode);
    EXPECT_EQ(ListFiles(t.path(), "*.spare").size(), 1u);
}

// Two per folder; the rest are not kept. DropSpares removes what is kept.
TEST_F(SpareFiles, AFolderKeepsTwoAndDropSparesRemovesThem) {
    for (const char* n : {"a.orig", "b.orig", "c.orig"}) t.Write(n, "old");
    EXPECT_TRUE(KeepAsSpare(t / "a.orig"));
    EXPECT_TRUE(KeepAsSpare(t / "b.orig"));
    EXPECT_FALSE(KeepAsSpare(t / "c.orig"));
    EXPECT_TRUE(Exists(t / "c.orig"));
    for (const std::string& n : ListFiles(t.path(), "*.spare")) EXPECT_TRUE(IsSpareName(n)) << n;
    EXPECT_FALSE(IsSpareName("m.eml"));
    EXPECT_FALSE(IsSpareName(".spare"));
    DropSpares();
    EXPECT_TRUE(ListFiles(t.path(), "*.spare").empty());
    // A spare removed behind the keeper's back only means a new file.
    t.Write("d.orig", "old");
    ASSERT_TRUE(KeepAsSpare(t / "d.orig"));
    for (const std::string& n : ListFiles(t.path(), "*.spare")) DeleteFile(t / n);
    ASSERT_TRUE(CreateExclusive(t / "e", "new"));
    EXPECT_EQ(t.Read("e"), "new");
}
