/*
 * Checks the line written for a message to a daily text file: the file's name, the order of the
 * fields between pipes, the escaping, the length limit of a list and the open and closed states.
 * Most tests open the file, fill a BlklstMessage, write it with WriteBlklstLine and compare the
 * bytes on disk. The open file is state outside the fixture, so a write needs an open before it
 * and TearDown closes it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fixture.h"
#include "message/blklst.h"
#include "platform/fs.h"

namespace {

class BlklstLineTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        // Opening fails when the folder is missing, as the last test shows, so it has to exist
        // before any test opens its file.
        platform::CreateDirs(dir / "spool");
        Core().paths.messageId = "Q1";
        path = BlklstFileName(3, 7);
    }
    void TearDown() override {
        CloseBlklstFile();
        LogFixture::TearDown();
    }
    std::string path;
};

}  // namespace

TEST_F(BlklstLineTest, TheDailyFileLiesInTheSpoolFolderUnderTheInstallFolder) {
    EXPECT_EQ(path, dir / "spool/blklst0307.txt");
    EXPECT_EQ(BlklstFileName(12, 31), dir / "spool/blklst1231.txt");
}

TEST_F(BlklstLineTest, LineOfAMessageWithoutTriggeredTests) {
    ASSERT_TRUE(OpenBlklstFile(path));
    BlklstMessage m;
    // The false flag means not triggered, so neither name nor weight is written and the last field
    // holds just its closing space.
    m.tests = {{"DNSBL", 5, false}};
    m.recipients = {"a", "b"};
    m.actionName = "IGNORE";
    m.mailFrom = "sender@example.test";
    m.subject = "Hello | world";
    WriteBlklstLine(Core().paths.messageId, "10.1.2.3", 0, m);
    EXPECT_EQ(dir.Read("spool/blklst0307.txt"),
              "03/07/2024|09:05:04.007|Q1|10.1.2.3|0|IGNORE|a,b,|sender@example.test|Hello \\x7c world|| \r\n");
}

// Message text never adds a field, a list entry or a line.
TEST_F(BlklstLineTest, FieldsFromTheMessageAreEscaped) {
    ASSERT_TRUE(OpenBlklstFile(path));
    Core().paths.messageId = "id\nnext";
    BlklstMessage m;
    m.tests = {{"t|1", 1, true}};
    // A comma ends a list entry, so one inside an address is written as \x2c and the reader still
    // counts two recipients.
    m.recipients = {"a,b@x", "c\r@x"};
    m.actionName = "LOG";
    m.mailFrom = "f|g@x";
    m.subject = "s\r\n01/01/2024|00:00:00.000|forged";
    WriteBlklstLine(Core().paths.messageId, "1.2.3.4", 1, m);
    EXPECT_EQ(dir.Read("spool/blklst0307.txt"),
              "03/07/2024|09:05:04.007|id\\nnext|1.2.3.4|1|LOG|a\\x2cb@x,c\\r@x,|f\\x7cg@x|"
              "s\\r\\n01/01/2024\\x7c00:00:00.000\\x7cforged|t\\x7c1=1,| \r\n");
}

TEST_F(BlklstLineTest, TriggeredTestsInTableOrderWithTheirWeights) {
    ASSERT_TRUE(OpenBlklstFile(path));
    BlklstMessage m;
    m.tests = {{"first", 10, true}, {"skipped", 99, false}, {"second", -3, true}};
    m.actionName = "HOLD";
    WriteBlklstLine(Core().paths.messageId, "127.0.0.1", 7, m);
    // The four pipes after HOLD enclose the empty recipients, sender and subject.
    EXPECT_EQ(dir.Read("spool/blklst0307.txt"), "03/07/2024|09:05:04.007|Q1|127.0.0.1|7|HOLD||||first=10,second=-3,| \r\n");
}

TEST_F(BlklstLineTest, ListsKeepWholeEntriesUpToTheirLimit) {
    ASSERT_TRUE(OpenBlklstFile(path));
    BlklstMessage m;
    // With its comma an entry takes 100 characters, so an 82nd would reach 8200 and is dropped
    // whole, not cut.
    for (int i = 0; i < 100; ++i) m.recipients.push_back(std::string(99, static_cast<char>('a' + i % 26)));
    WriteBlklstLine(Core().paths.messageId, "1.2.3.4", 0, m);
    std::string line = dir.Read("spool/blklst0307.txt");
    // The action name is empty, so "|0||" ends right before the recipients; adding its 4
    // characters gives the start of that field.
    std::size_t start = line.find("|0||") + 4;
    std::string field = line.substr(start, line.find('|', start) - start);
    EXPECT_EQ(field.size(), 81u * 100);  // 81 entries of 100 characters fit in 8191
    EXPECT_EQ(field.back(), ',');
}

TEST_F(BlklstLineTest, NothingIsWrittenWithoutAnOpenFile) {
    BlklstMessage m;
    WriteBlklstLine(Core().paths.messageId, "1.2.3.4", 0, m);
    EXPECT_FALSE(platform::Exists(path));
    ASSERT_TRUE(OpenBlklstFile(path));
    CloseBlklstFile();
    WriteBlklstLine(Core().paths.messageId, "1.2.3.4", 0, m);
    EXPECT_EQ(dir.Read("spool/blklst0307.txt"), "");
}

TEST_F(BlklstLineTest, OpenKeepsTheNameEvenWhenItFails) {
    std::string bad = dir / "no/such/blklst0308.txt";
    // The folder is missing, so nothing opens, yet the name is kept and the file counts as once
    // opened; only BlklstFileIsOpen tells whether a write can succeed.
    EXPECT_FALSE(OpenBlklstFile(bad));
    EXPECT_TRUE(BlklstFileEverOpened());
    EXPECT_EQ(BlklstFileKeptName(), bad);
    EXPECT_FALSE(BlklstFileIsOpen());
    EXPECT_TRUE(OpenBlklstFile(path));  // a later day's file opens again
    EXPECT_TRUE(BlklstFileIsOpen());
    EXPECT_EQ(BlklstFileKeptName(), path);
}
