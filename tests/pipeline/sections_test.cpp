// The message sections around the tests: the header read, the connecting
// IP, the banned-IP list and the hand-back to the spool.
#include <gtest/gtest.h>

#include <string>

#include "message/state/action_codes.h"
#include "message/worker.h"
#include "pipeline/header_fields.h"
#include "pipeline/sections.h"
#include "platform/fs.h"
#include "pipeline_fixture.h"

namespace {

class SectionsTest : public PipelineFixture {
protected:
    // A message whose data file is `data`, its headers read.
    void Read(const std::string& data) {
        // An empty global configuration and a single recipient are enough here; what varies is the
        // data file.
        NewMessage("", "alice@example.test", data);
        ReadMessageHeaders(Msg());
        // Works on the envelope data alone, so it has to follow the header read that fills it.
        GetRemoteIpFromHeaders(Msg().env);
    }
    // Gives bare names and leaves out folders, since the spool root also contains subfolders such
    // as spam and proc that are no message files.
    std::vector<std::string> Files(const std::string& folder) const {
        std::vector<std::string> out;
        for (const auto& n : platform::ListFiles(folder, "*"))
            if (!platform::IsDir(folder + "/" + n)) out.push_back(n);
        return out;
    }
    std::string Error() const { return tree.spool + "/proc/error"; }
};

using Names = std::vector<std::string>;

}  // namespace

// Runs each header block through the real read and checks all four fields every time, so a header
// that leaks into the wrong field is caught too. Fields the block does not set must be empty.
TEST_F(SectionsTest, HeaderFields) {
    struct Case {
        const char* what;
        std::string head;
        std::string from, receivedId, subject, messageId;
    };
    // The first Received: of the file is never the one the id comes from.
    const std::string received = "Received: from a.test [192.0.2.1] by b.test with SMTP id r1;\r\n";
    // An address in brackets needs at least two characters: <ab> gives ab, while <a> and <> both
    // give "<>". Without brackets the text after the blanks is taken, and a lone closing bracket
    // gives nothing.
    const Case cases[] = {
        {"two-character address", received + "From: Name <ab>\r\n", "ab", "", "", ""},
        {"one-character address", received + "From: Name <a>\r\n", "<>", "", "", ""},
        {"empty brackets", received + "From: <>\r\n", "<>", "", "", ""},
        {"no brackets", received + "From:    plain@sender.test\r\n", "plain@sender.test", "", "", ""},
        {"closing bracket only", received + "From: odd> x\r\n", "", "", "", ""},
        {"From: on the first line is not found", "From: first@line.test\r\n" + received, "", "r1", "", ""},
        {"the first Received: of the file is skipped",
         received + "Received: from c.test by d.test id second;\r\n", "", "second", "", ""},
        {"id ends at a blank, a tab or a semicolon", "X: y\r\nReceived: from c id abc\tdef\r\n", "", "abc", "", ""},
        {"a folded subject joins its first continuation",
         received + "Subject: first\r\n second\r\n third\r\n", "", "", "firstsecond", ""},
        {"Message-ID inside a longer name counts", received + "X-Original-Message-ID: <id@x>\r\n", "", "", "",
         "<id@x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read(c.head + "\r\nbody\r\n");
        const auto& env = Msg().env;
        EXPECT_EQ(env.fromHeaderAddress, c.from);
        EXPECT_EQ(env.receivedId, c.receivedId);
        EXPECT_EQ(env.subject, c.subject);
        EXPECT_EQ(env.messageIdHeader, c.messageId);
        // bodyStart is the offset just behind the blank line that ends the headers, so the rest of
        // the text must be exactly the body.
        EXPECT_EQ(env.headerText.substr(env.bodyStart), "body\r\n");
    }
}

TEST_F(SectionsTest, ConnectingIp) {
    struct Case {
        const char* what;
        std::string data;
        std::string ip;
        std::uint32_t number;
    };
    // Fills a whole header block, so the end of the headers is never seen within it. The address
    // in the first line must be found all the same.
    const std::string tail(kHeaderBlockSize, 'x');  // no header end within the block
    const Case cases[] = {
        {"dotted address", "Received: from a [10.1.2.3] by b;\r\n\r\nbody", "10.1.2.3", 0x0A010203u},
        // Not an address: the text becomes 127.0.0.1, and so does the number.
        {"IPv6 literal", "Received: from a [IPv6:2001:db8::1] by b;\r\n\r\nbody", "127.0.0.1", 0x7F000001u},
        {"no brackets in the header", "Received: from a by b;\r\n\r\n[10.0.0.1] in the body", "127.0.0.1", 0},
        {"no closing bracket", "Received: from a [10.0.0.1 by b;\r\n\r\nbody", "127.0.0.1", 0},
        {"longer than an address", "Received: from a [1234.5678.9012.3456] by b;\r\n\r\nbody", "127.0.0.1", 0x7F000001u},
        {"no header end within the block", "Received: from a [192.0.2.44] by b;\r\n" + tail, "192.0.2.44",
         0xC000022Cu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read(c.data);
        EXPECT_EQ(Msg().env.remoteip, c.ip);
        EXPECT_EQ(Msg().env.remoteIpNum, c.number);
    }
}

TEST_F(SectionsTest, BannedIpRanges) {
    struct Case {
        const char* entry;
        int numbersRead;
        const char* ip;
        bool matches;
    } cases[] = {
        {"10.0.0.0/8", 5, "10.9.8.7", true},
        {"10.0.0.0/8", 5, "11.0.0.1", false},
        {"1.2.3.4", 4, "1.2.3.4", true},
        {"1.2.3.4", 4, "1.9.9.9", false},
        {"1.2.3.4/0", 5, "1.2.3.5", false},  // prefix 0 counts as 32
        {"1.2.3.4/40", 5, "1.2.3.5", false},
        {"192.168.0.0/16", 5, "192.168.200.1", true},
        {"bogus", 0, "1.2.3.4", false},
        {"1.2.3", 3, "1.2.3.0", false},
    };
    for (const auto& c : cases) {
        IpRange r = ParseIpRange(c.entry);
        EXPECT_EQ(r.numbersRead, c.numbersRead) << c.entry;
        // An entry with fewer than four numbers has no usable address, so its range is not tested
        // and the last column does not matter.
        if (r.numbersRead >= 4) {
            EXPECT_EQ(InRange(IpToNumber(c.ip), r.address, r.prefix), c.matches) << c.entry;
        }
    }
}

TEST_F(SectionsTest, BannedMessageThatCannotBeHeldEndsWholeInTheErrorFolder) {
    WriteProduct("bannedip.lst", "192.0.2.0/24\n");
    Read(MessageText());
    // Fails only the envelope's move into the bandip folder. The data file may go through, and it
    // must then not stay there without its envelope.
    platform::SetMoveFailHook([](std::string_view, std::string_view to) {
        return to.find("bandip") != std::string_view::npos && to.find(".hdr") != std::string_view::npos;
    });
    // The worker ends by throwing WorkerEnd. The count of active workers is shared by the whole
    // process, so it is saved here and put back afterwards, whatever the ending did to it.
    const int before = Dispatch().ActiveWorkerCount;
    EXPECT_THROW(CheckBannedIp(Msg()), WorkerEnd);
    platform::SetMoveFailHook(nullptr);
    Dispatch().ActiveWorkerCount = before;
    EXPECT_EQ(Files(Error()), (Names{"M1.eml", "M1.hdr"}));
    EXPECT_EQ(Files(tree.work), Names{});
    EXPECT_EQ(Files(tree.spool + "/spam/bandip"), Names{});
    // The action stays HOLD even though the hold itself failed.
    EXPECT_EQ(Msg().worker.finalAction, HOLD);
}

// The pair goes back to the spool root under its own name with an x in front, and nothing stays in
// the work folder.
TEST_F(SectionsTest, HandBack) {
    Read(MessageText());
    PassMessageOn(Msg().paths);
    EXPECT_EQ(Files(tree.spool), (Names{"xM1.eml", "xM1.hdr"}));
    EXPECT_EQ(Files(tree.work), Names{});
}

TEST_F(SectionsTest, ATakenNameInTheSpoolRootIsNeverReplaced) {
    // The mail server has not yet taken an earlier message of that name.
    for (const char* taken : {"xM1.eml", "xM1.hdr"}) {
        SCOPED_TRACE(taken);
        // Both rounds use the same message name, so what the first one left in the error folder
        // and the spool has to go before the second.
        for (const auto& n : Files(Error())) platform::DeleteFile(Error() + "/" + n);
        for (const auto& n : Files(tree.spool)) platform::DeleteFile(tree.spool + "/" + n);
        Read(MessageText());
        ASSERT_TRUE(platform::WriteFile(tree.spool + "/" + taken, "earlier"));
        PassMessageOn(Msg().paths);
        // One taken name is enough to stop both files: the half whose name was free must not be
        // left in the spool alone.
        EXPECT_EQ(Files(tree.spool), Names{taken});
        EXPECT_EQ(platform::ReadFile(tree.spool + "/" + taken).value_or(""), "earlier");
        EXPECT_EQ(Files(Error()), (Names{"M1.eml", "M1.hdr"}));
        EXPECT_EQ(platform::ReadFile(Error() + "/M1.eml").value_or(""), MessageText());
    }
}

TEST_F(SectionsTest, AFailedHandBackLeavesThePairWholeInTheErrorFolder) {
    // Failing each half in turn covers both orders of moving, including the one where the other
    // file has already reached the spool and has to be taken back.
    for (const char* failing : {".hdr", ".eml"}) {
        SCOPED_TRACE(failing);
        for (const auto& n : Files(Error())) platform::DeleteFile(Error() + "/" + n);
        Read(MessageText());
        const std::string spool = tree.spool;
        // The error folder lies below the spool too, so the hook looks for the x directly after
        // the spool path. Moves into the error folder still succeed.
        platform::SetMoveFailHook([&](std::string_view, std::string_view to) {
            return to.rfind(spool + "/x", 0) == 0 && to.find(failing) != std::string_view::npos;
        });
        PassMessageOn(Msg().paths);
        // The hook refers to this round's local variables, so it must be removed before they go
        // out of scope.
        platform::SetMoveFailHook(nullptr);
        EXPECT_EQ(Files(tree.spool), Names{});
        EXPECT_EQ(Files(Error()), (Names{"M1.eml", "M1.hdr"}));
        EXPECT_EQ(Files(tree.work), Names{});
    }
}
