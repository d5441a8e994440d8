// Hostile messages through the whole scan: what reaches the disk stays within
// the message's decode budget, one line tells when the budget ran out, and
// the rest of the message is still walked and checked (a later part's name,
// a later finding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "message/decode_budget.h"
#include "support/hostile_mail.h"
#include "virus_fixture.h"

namespace {

using hostile::Base64Lines;
using hostile::BinHexBomb;
using hostile::UuBomb;

constexpr std::int64_t kBudget = 64 * 1024;
const std::string kLimitLine = "Decoding limit of ";

const std::string kHead = "From: a@remote.test\r\nSubject: hostile\r\nMIME-Version: 1.0\r\n";

std::string Multipart(const std::vector<std::string>& parts) {
    std::string m = kHead + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (const auto& p : parts) m += "--B\r\n" + p;
    return m + "--B--\r\n";
}

std::string Text(const std::string& body) { return "Content-Type: text/plain\r\n\r\n" + body; }

// A later part that the walk must still see: its name, and the finding its
// type gives.
const std::string kAfter = "Content-Type: audio/x-wav; name=\"after.exe\"\r\n\r\nRIFF\r\n";

class HostileMessagesTest : public VirusFixture {
protected:
    struct Outcome {
        int result = -1;
        std::int64_t bytesOnDisk = 0;  // the scan folder when the scanners run
        int files = 0;
        std::vector<std::string> names;
        std::string log;
    };

    Outcome Scan(const std::string& message, std::int64_t budget) {
        NewMessage(LOG_LOW);  // 10,000 parts at DEBUG would be a slow test
        virus.settings.sleepMs = 0;
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
        if (budget > 0) Core().decodeBudget.limit = budget;
        ClearLog();
        Outcome out;
        SetScannerRunHook([&] {
            const std::string& folder = virus.scan.scanFolder;
            for (const auto& name : platform::ListFiles(folder, "*")) {
                out.bytesOnDisk += static_cast<std::int64_t>(platform::FileSize(folder + name).value_or(0));
                ++out.files;
            }
        });
        out.result = RunScan(WriteMessage("hostile.eml", message));
        const auto& scan = virus.scan;
        for (int i = 0; i < std::min(scan.fileCount, static_cast<int>(kMaxAttachmentNames)); ++i)
            out.names.push_back(Env().attachmentNames[static_cast<std::size_t>(i)]);
        out.log = Log();
        return out;
    }

    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(HostileMessagesTest, DecodingBombsStopAtTheBudgetAndTheRestIsScanned) {
    struct Case {
        const char* name;
        std::string bomb;
    } cases[] = {
        {"BinHex run-length bomb", Text(BinHexBomb(2000))},
        {"uuencode bomb", Text(UuBomb(2000))},
        {"base64 bomb",
         "Content-Type: application/octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             Base64Lines(2000)},
        {"raw bomb", "Content-Type: application/octet-stream; name=\"raw.bin\"\r\n\r\n" + Base64Lines(2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Scan(Multipart({c.bomb, kAfter}), kBudget);
        EXPECT_LE(out.bytesOnDisk, kBudget);
        EXPECT_EQ(Core().decodeBudget.used, kBudget) << "used up, not given up early";
        EXPECT_EQ(Count(out.log, kLimitLine), 1) << out.log;
        // The part after the bomb is still named and checked.
        EXPECT_EQ(out.result, kVirusHold);
        EXPECT_EQ(virus.scan.virusName, "[Outlook 'MIME Header' Vulnerability]");
        EXPECT_EQ(out.names.back(), "after.exe");
    }

    // The same parts without the budget running out: no line about it.
    Outcome small = Scan(Multipart({Text(BinHexBomb(10)), Text(UuBomb(10)), kAfter}), kBudget);
    EXPECT_EQ(Count(small.log, kLimitLine), 0) << small.log;
    EXPECT_GT(small.bytesOnDisk, 2550 + 450);
    EXPECT_EQ(small.result, kVirusHold);
}

TEST_F(HostileMessagesTest, OtherHostileShapes) {
    // Well past the 200 part entries and 100 name rows.
    constexpr int kManyParts = 10000;
    std::vector<std::string> many;
    for (int i = 0; i < kManyParts; ++i) many.push_back("Content-Type: application/octet-stream\r\n\r\nx\r\n");
    const std::string nulPart = std::string("Content-Type: application/octet-stream; name=\"nul.bin\"\r\n\r\nab") +
                                std::string(1, '\0') + "cd\r\n";
    struct Case {
        const char* name;
        std::string message;
        int files;
        std::vector<std::string> firstNames;
    } cases[] = {
        {"5,000-byte Content-Type with the name at its end",
         kHead + "Content-Type: application/octet-stream; x-pad=\"" + std::string(5000, 'p') +
             "\"; name=\"evil.exe\"\r\n\r\nMZ\r\n",
         1, {"evil.exe"}},
        {"100 KB header line", kHead + "X-Long: " + std::string(100000, 'h') + "\r\n\r\nbody\r\n", 1, {""}},
        {"10,000 MIME parts", Multipart(many), kManyParts, {"", ""}},
        {"NUL bytes", kHead + "X-Nul: a" + std::string(1, '\0') + "b\r\n" + "Content-Type: multipart/mixed; "
                          "boundary=\"B\"\r\n\r\n--B\r\n" + nulPart + "--B--\r\n",
         1, {"nul.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Scan(c.message, 0);
        EXPECT_EQ(out.result, kVirusClean) << out.log.substr(0, 2000);
        EXPECT_EQ(out.files, c.files);
        ASSERT_GE(out.names.size(), c.firstNames.size());
        EXPECT_TRUE(std::equal(c.firstNames.begin(), c.firstNames.end(), out.names.begin()));
        EXPECT_EQ(Count(out.log, kLimitLine), 0);
        EXPECT_LT(out.bytesOnDisk, 200000);
    }
    EXPECT_EQ(virus.scan.parts[0].size, 7);  // the NUL part keeps every byte
    EXPECT_EQ(virus.scan.parts[0].firstBytes[3], 'c');
}
