// A disk that fills up at any write of the spool, through the file layer's
// write hook: for an envelope rewrite, a data-file rewrite, a hold move and a
// generated mail, every write in turn is made the one that fails (with all
// after it). Each time the message's pair stays together, in one place, with
// its bytes as they were, nothing half-written is left, and the failure is
// logged; a full disk passes, so a message whose own changes found no room
// waits in proc, as it arrived, for the next try. With space again the same
// step does its work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "message/envelope.h"
#include "message/inject.h"
#include "message/mailserver_fixture.h"
#include "message/message_paths.h"
#include "message/spool_binding.h"
#include "message/worker.h"
#include "pipeline/alter_message.h"
#include "pipeline/message_context.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "platform/write_fault.h"

namespace {

const std::string kEnvelope = "Written\r\n<sender@sender.test>\r\nalice@example.test\r\n";
const std::string kData =
    "From: <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: hello\r\n\r\nBody line.\r\n";

class WriteFailureTest : public MailServerFixture {
protected:
    void SetUp() override {
        MailServerFixture::SetUp();
        ASSERT_EQ(LoadMailServerInfo(), 0);
        held = tree.spool + "/held";
        ASSERT_TRUE(platform::CreateDirs(held));
    }
    void TearDown() override {
        platform::SetWriteFailHook(nullptr);
        Dispatch().waitingForRoom = 0;
        MailServerFixture::TearDown();
    }

    // The message M1 in proc/work, as a worker has it (with its originals'
    // second names, as the dispatcher claims it, when asked).
    void NewMessage(bool claimed = false) {
        for (const std::string& folder : {tree.work, held, tree.spool, tree.spool + "/proc"})
            for (const std::string& name : platform::ListFiles(folder, "*"))
                if (!platform::IsDir(folder + "/" + name)) platform::DeleteFile(folder + "/" + name);
        ResetContext();
        UseLogs();
        ClearLogs();
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M1.hdr", kEnvelope));
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M1.eml", kData));
        ASSERT_EQ(SetMessagePaths(Core().paths, tree.work + "/M1.eml"), 1);
        if (claimed) {
            const platform::PairFiles pair{tree.work + "/M1.hdr", tree.work + "/M1.eml"};
            ASSERT_TRUE(KeepOriginals(pair, OriginalsOf(pair)));
        }
    }

    // Writes into the spool fail from the `first`-th on (counted from 1), as
    // on a disk that is full from then on; 0 lets every write through. The
    // logs lie outside the spool and are always written.
    void FillDiskAtWrite(int first) {
        writes = 0;
        const std::string spool = tree.spool + "/";
        platform::SetWriteFailHook([this, first, spool](std::string_view path) {
            if (path.substr(0, spool.size()) != spool) return false;
            return ++writes >= first && first > 0;
        });
    }

    // "folder/name" of every file in work, proc, the hold folder and the spool root.
    std::vector<std::string> SpoolFiles() const {
        std::vector<std::string> out;
        for (const auto& [label, folder] : {std::pair<std::string, std::string>{"work", tree.work},
                                            {"proc", tree.spool + "/proc"}, {"held", held}, {"root", tree.spool}})
            for (const std::string& name : platform::ListFiles(folder, "*"))
                if (!platform::IsDir(folder + "/" + name)) out.push_back(label + "/" + name);
        return out;
    }

    // The message is whole in work, proc or the hold folder, as it came.
    void ExpectPairWholeAsItCame(const std::vector<std::string>& files) {
        const bool inWork = std::count(files.begin(), files.end(), "work/M1.hdr") == 1;
        const bool inProc = std::count(files.begin(), files.end(), "proc/M1.hdr") == 1;
        const std::string folder = inWork ? tree.work : inProc ? tree.spool + "/proc" : held;
        const std::string label = inWork ? "work/" : inProc ? "proc/" : "held/";
        EXPECT_EQ(std::count(files.begin(), files.end(), label + "M1.hdr"), 1) << ::testing::PrintToString(files);
        EXPECT_EQ(std::count(files.begin(), files.end(), label + "M1.eml"), 1) << ::testing::PrintToString(files);
        EXPECT_EQ(platform::ReadFile(folder + "/M1.hdr").value_or("(missing)"), kEnvelope);
        EXPECT_EQ(platform::ReadFile(folder + "/M1.eml").value_or("(missing)"), kData);
    }

    // Runs `step` with the disk filling at each of its writes in turn, then
    // with space; `check` sees the spool's files after each run (failed is
    // true while a write failed). Returns how many writes the step made.
    int AtEveryWrite(const std::function<void()>& step,
                     const std::function<void(bool failed, const std::vector<std::string>& files)>& check,
                     bool claimed = false) {
        int made = 0;
        for (int first = 1; first < 20; ++first) {
            SCOPED_TRACE("the disk is full from write " + std::to_string(first) + " on");
            NewMessage(claimed);
            FillDiskAtWrite(first);
            step();
            platform::SetWriteFailHook(nullptr);
            const bool failed = writes >= first;
            check(failed, SpoolFiles());
            if (!failed) return made;
            made = first;
        }
        ADD_FAILURE() << "the step never finished without a failing write";
        return made;
    }

    std::string held;
    int writes = 0;
};

TEST_F(WriteFailureTest, EnvelopeRewriteLeavesTheEnvelopeWhole) {
    bool ended = false;
    const int made = AtEveryWrite(
        [&] {
            std::string none;
            std::string recipient = "alice@example.test";
            ended = false;
            try {
                ASSERT_EQ(AlterRecip(Core(), kAlterCopyTo, none, "copy@example.test"), 1);
                AlterRecip(Core(), kAlterSave, recipient, "");
                AddWeightLine(Core(), Ctx().testRun.totalWeight);
            } catch (const WorkerEnd&) {
                ended = true;
            }
        },
        [&](bool failed, const std::vector<std::string>& files) {
            if (failed) {
                // Never part of an edit, nor a saved edit without its weight line: back in proc as it came.
                EXPECT_TRUE(ended);
                EXPECT_EQ(files, (std::vector<std::string>{"proc/M1.eml", "proc/M1.hdr"}));
                ExpectPairWholeAsItCame(files);
                EXPECT_NE(SpamLog().find("ERROR: Could not write recip file"), std::string::npos) << SpamLog();
                EXPECT_NE(SpamLog().find("No room to write the envelope"), std::string::npos) << SpamLog();
                EXPECT_EQ(Dispatch().waitingForRoom.load(), 1);
                Dispatch().waitingForRoom = 0;
                return;
            }
            const std::string saved = "Written\r\n<sender@sender.test>\r\nalice@example.test,copy@example.test\r\n";
            EXPECT_FALSE(ended);
            EXPECT_EQ(platform::ReadFile(tree.work + "/M1.hdr").value_or("(missing)"), saved + "mailvetWt: 0\r\n");
            EXPECT_EQ(platform::ReadFile(tree.work + "/M1.eml").value_or(""), kData);
        },
        true);
    EXPECT_EQ(made, 2);  // the save and the weight line
}

TEST_F(WriteFailureTest, DataRewriteLeavesTheDataFileWhole) {
    const int made = AtEveryWrite(
        [] { AlterDataFile(Ctx().paths.dataPath, AlterTexts{"X-Tag: yes\r\n", "[SPAM] ", "", ""}, AlterTiming{2, 1, 2}); },
        [&](bool failed, const std::vector<std::string>& files) {
            if (failed) {
                ExpectPairWholeAsItCame(files);
                EXPECT_EQ(files.size(), 2u) << "no temp file may stay: " << ::testing::PrintToString(files);
                EXPECT_NE(SpamLog().find("opening new datafile"), std::string::npos) << SpamLog();
                return;
            }
            const std::string data = platform::ReadFile(tree.work + "/M1.eml").value_or("");
            EXPECT_NE(data.find("Subject: [SPAM] hello\r\n"), std::string::npos) << data;
            EXPECT_NE(data.find("X-Tag: yes\r\n"), std::string::npos) << data;
            EXPECT_EQ(platform::ReadFile(tree.work + "/M1.hdr").value_or(""), kEnvelope);
        });
    EXPECT_EQ(made, 1);
}

TEST_F(WriteFailureTest, HoldMoveKeepsThePairTogether) {
    platform::PairMoveResult moved;
    bool ended = false;
    const int made = AtEveryWrite(
        [&] {
            const auto& p = Ctx().paths;
            ended = false;
            try {
                moved = MovePairOutOfWork(Core(), {p.envelopePath, p.dataPath}, {held + "/M1.hdr", held + "/M1.eml"});
            } catch (const WorkerEnd&) {
                ended = true;
            }
        },
        [&](bool failed, const std::vector<std::string>& files) {
            ExpectPairWholeAsItCame(files);
            // Moved or not, nothing but the pair remains: no note, no original's second name.
            EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
            if (failed) {
                // Without its note a kill between the two moves would split the pair for
                // good: no move, and the pair waits in proc for room.
                EXPECT_TRUE(ended);
                EXPECT_EQ(files[0].substr(0, 5), "proc/") << ::testing::PrintToString(files);
                EXPECT_NE(SpamLog().find("Cannot write the move note"), std::string::npos) << SpamLog();
                Dispatch().waitingForRoom = 0;
            } else {
                EXPECT_TRUE(moved.ok);
                EXPECT_EQ(files[0].substr(0, 5), "held/") << ::testing::PrintToString(files);
            }
        },
        true);
    EXPECT_EQ(made, 1);  // the move note
}

TEST_F(WriteFailureTest, GeneratedMailIsSentWholeOrNotAtAll) {
    const int made = AtEveryWrite(
        [&] {
            const std::string body = tree.work + "/X0M1.eml";
            if (!platform::CreateExclusive(body, "A virus was found.\r\n")) return;  // the body's own write failed
            InjectMessage("alice@example.test", "postmaster@example.test", "Alert", body);
        },
        [&](bool failed, const std::vector<std::string>& files) {
            ExpectPairWholeAsItCame(files);
            std::vector<std::string> others;
            for (const std::string& f : files)
                if (f != "work/M1.hdr" && f != "work/M1.eml") others.push_back(f);
            if (failed) {
                // Nothing of the generated mail: no body, envelope, temp file or half pair.
                EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
                return;
            }
            EXPECT_EQ(others, (std::vector<std::string>{"root/X0M1.eml", "root/X0M1.hdr"}));
            EXPECT_EQ(platform::ReadFile(tree.spool + "/X0M1.hdr").value_or(""),
                      "Written\r\npostmaster@example.test\r\nalice@example.test\r\n");
            const std::string mail = platform::ReadFile(tree.spool + "/X0M1.eml").value_or("");
            EXPECT_NE(mail.find("\r\n\r\nA virus was found.\r\n"), std::string::npos) << mail;
        });
    EXPECT_EQ(made, 3);  // the body, the envelope, the data file
}

TEST_F(WriteFailureTest, TextFilesFailLikeOnAFullDisk) {
    // The part files of the scan and other text files report the failure, also at their close.
    FillDiskAtWrite(2);
    platform::TextWriter out;
    ASSERT_TRUE(out.Open(tree.work + "/part.txt", "x"));
    EXPECT_TRUE(out.Write("first line\n"));
    EXPECT_FALSE(out.Write("second line\n"));
    EXPECT_FALSE(out.Close());
    platform::SetWriteFailHook(nullptr);
    EXPECT_EQ(platform::ReadFile(tree.work + "/part.txt").value_or(""), "first line\r\nsecond");  // half of the failed line
}

}  // namespace
