// The built-in engine on libclamav, with one-line signature files written by
// the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engines/engine_fixture.h"
#include "message/decode_budget.h"
#include "message/spool_binding.h"
#include "platform/fs.h"
#include "support/deflated_zip.h"
#include "support/base64.h"
#include "support/zip_writer.h"

namespace {

using EngineTest = EngineFixture;

}  // namespace

TEST_F(EngineTest, FindsBodyAndHashSignaturesAlsoInArchivesAndMail) {
    dir.Write("db/local.hdb", kHashSignature);
    const std::string eicar = MakeEicar();
    struct Case {
        const char* file;
        std::string content;
        int rc;
        const char* name;
    } cases[] = {
        {"clean.txt", "Nothing to see here.\r\n", kAvClean, ""},
        {"empty.bin", "", kAvClean, ""},
        {"sample.com", eicar, kAvInfected, "Mailvet.Test.Eicar.UNOFFICIAL"},
        {"hash.bin", kHashSample, kAvInfected, "Mailvet.Test.Hash.UNOFFICIAL"},
        {"hash-changed.bin", kHashSample + "x", kAvClean, ""},
        {"packed.zip", StoredZip({{"readme.txt", "hi"}, {"inner.com", eicar}}), kAvInfected,
         "Mailvet.Test.Eicar.UNOFFICIAL"},
        {"mail.eml",
         "From: a@b.test\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"x.com\"\r\n\r\n" +
             Base64Encode(eicar) + "\r\n--b--\r\n",
         kAvInfected, "Mailvet.Test.Eicar.UNOFFICIAL"},
    };
    auto instance = Open();
    ASSERT_EQ(instance->LoadDatabase(db), 0) << Log();
    // The same bytes scanned from memory get the same verdict.
    EXPECT_TRUE(instance->ScansMemory());
    for (const auto& c : cases) {
        auto [rc, name] = Scan(*instance, dir.Write(c.file, c.content));
        EXPECT_EQ(rc, c.rc) << c.file;
        EXPECT_EQ(name, c.name) << c.file;
        const AvScanResult* found = nullptr;
        EXPECT_EQ(instance->ScanBytes(c.content, c.file, &found), c.rc) << c.file << " in memory";
        EXPECT_EQ(found ? found->infectionName : std::string(), c.name) << c.file << " in memory";
    }
    // A result stays readable until freed; freeing it leaves the others alone.
    const AvScanResult* first = nullptr;
    const AvScanResult* second = nullptr;
    ASSERT_EQ(instance->ScanFile(dir / "sample.com", "", &first), kAvInfected);
    ASSERT_EQ(instance->ScanFile(dir / "hash.bin", "", &second), kAvInfected);
    instance->FreeScanResult(first);
    EXPECT_EQ(second->infectionName, "Mailvet.Test.Hash.UNOFFICIAL");
    EXPECT_EQ(second->healability, kAvNotHealable);
}

TEST_F(EngineTest, OneLoadPerFolderStateAndASignatureAddedIsUsedByTheNextMessage) {
    const std::string sample = dir.Write("hash.bin", kHashSample);
    {
        auto first = Open();
        ASSERT_EQ(first->LoadDatabase(db), 0);
        EXPECT_EQ(Scan(*first, sample).first, kAvClean);
        auto second = Open();
        // The folder's name is found without regard to case.
        ASSERT_EQ(second->LoadDatabase(dir / "DB"), 0);
        EXPECT_EQ(Scan(*second, sample).first, kAvClean);
    }
    EXPECT_EQ(LogCount("Anti-virus database loaded from " + db + ": 1 signatures."), 1) << Log();
    dir.Write("db/local.hdb", kHashSignature);
    auto third = Open();
    ASSERT_EQ(third->LoadDatabase(db), 0);
    EXPECT_EQ(Scan(*third, sample), std::make_pair(kAvInfected, std::string("Mailvet.Test.Hash.UNOFFICIAL")));
    EXPECT_EQ(LogCount("Anti-virus database loaded from " + db + ": 2 signatures."), 1) << Log();
}

TEST_F(EngineTest, MissingOrBrokenDatabaseIsAnErrorInTheVirusLog) {
    auto instance = Open();
    const std::string sample = dir.Write("sample.com", MakeEicar());
    EXPECT_GE(Scan(*instance, sample).first, kAvLibraryError);  // nothing loaded yet
    const int missing = instance->LoadDatabase(dir / "nowhere");
    EXPECT_GE(missing, kAvLibraryError);
    EXPECT_EQ(LogCount("LibClamAV Error"), 1) << Log();
    // Every message that meets the failure gets its code and its lines.
    EXPECT_EQ(Open()->LoadDatabase(dir / "nowhere"), missing);
    EXPECT_EQ(LogCount("LibClamAV Error"), 2) << Log();

    dir.Write("db/broken.ndb", "this is no signature\n");
    const int broken = instance->LoadDatabase(db);
    EXPECT_GE(broken, kAvLibraryError);
    EXPECT_GE(Scan(*instance, sample).first, kAvLibraryError);
    const int brokenLines = LogCount("LibClamAV Error");
    EXPECT_EQ(Open()->LoadDatabase(db), broken);
    EXPECT_EQ(LogCount("LibClamAV Error"), 2 * brokenLines - 2) << Log();
    // Mended, the folder is loaded again for the next message.
    platform::DeleteFile(dir / "db/broken.ndb");
    auto next = Open();
    ASSERT_EQ(next->LoadDatabase(db), 0);
    EXPECT_EQ(Scan(*next, sample).first, kAvInfected);
}

TEST_F(EngineTest, FactoryStandsInForTheLibrary) {
    struct Stub : AvInstance {
        int LoadDatabase(std::string_view) override { return 42; }
        int ScanFile(std::string_view, std::string_view, const AvScanResult**) override { return 0; }
        void FreeScanResult(const AvScanResult*) override {}
    };
    SetAvInstanceFactory([](std::unique_ptr<AvInstance>* out) {
        *out = std::make_unique<Stub>();
        return 0;
    });
    EXPECT_EQ(Open()->LoadDatabase(db), 42);
    SetAvInstanceFactory({});
    EXPECT_EQ(Open()->LoadDatabase(db), 0);
}

TEST_F(EngineTest, UnpackingStaysInTheMessagesWorkFolderAndDrawsOnItsBudget) {
    // A few kilobytes that unpack to megabytes, scanned for a message whose
    // decoders have already used most of its budget: the engine unpacks into
    // its own folder under the message's work folder, never into the
    // system's temp folder, and what it unpacks past the budget is passed over.
    const std::string systemTemp = dir / "system-temp";
    ASSERT_TRUE(platform::CreateDirs(systemTemp));
    ASSERT_TRUE(platform::SetFileMTime(systemTemp, 1000000000));
    const char* savedTemp = std::getenv("TMPDIR");
    const std::string saved = savedTemp ? savedTemp : "";
    ::setenv("TMPDIR", systemTemp.c_str(), 1);
    const std::string work = dir / "spool/proc/work";
    ASSERT_TRUE(platform::CreateDirs(work));
    std::vector<std::pair<std::string, std::string>> parts;
    for (char c = 'a'; c <= 'h'; ++c) parts.emplace_back(std::string(1, c) + ".bin", std::string(512 << 10, c));
    const std::string bytes = DeflatedZip({{"inner.zip", DeflatedZip(parts)}});
    const std::string archive = dir.Write("nested.zip", bytes);
    // The same from the file and from memory.
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "in memory" : "in a file");
        platform::DeleteFile(dir / "virus.log");
        Core().decodeBudget = DecodeBudgetState();
        Ctx().paths.dataPath = work + "/M1.eml";
        Ctx().settings.MAXDECODEDMB = 1;
        DecodeBudgetLimit(Core());
        GrantDecodedBytes(Core().decodeBudget, 900 << 10);
        auto instance = Open();
        ASSERT_EQ(instance->LoadDatabase(db), 0) << Log();
        const AvScanResult* found = nullptr;
        EXPECT_EQ(memory ? instance->ScanBytes(bytes, "nested.txt", &found) : Scan(*instance, archive).first, kAvClean);

        EXPECT_TRUE(DecodeBudgetSpent(Core().decodeBudget));
        EXPECT_EQ(LogCount("Decoding limit of 1048576 bytes for this message reached in the built-in engine"), 1)
            << Log();
        EXPECT_EQ(platform::KindOf(work + "/" + kEngineTempFolderName), platform::FileKind::kDir);
        EXPECT_EQ(platform::ListFiles(work + "/" + kEngineTempFolderName, "*"), std::vector<std::string>{});
        EXPECT_EQ(platform::ListFiles(systemTemp, "*"), std::vector<std::string>{});
        EXPECT_EQ(platform::FileMTime(systemTemp), 1000000000);
    }
    if (savedTemp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST_F(EngineTest, ALinkInPlaceOfTheTempFolderIsNeverUnpackedInto) {
    // Someone who may write to work swaps the engine's temp folder for a link,
    // before and while it is in use: the engine keeps unpacking into the
    // folder it made, and nothing appears behind the link.
    const std::string work = dir / "spool/proc/work";
    const std::string outside = dir / "outside";
    ASSERT_TRUE(platform::CreateDirs(work));
    ASSERT_TRUE(platform::CreateDirs(outside));
    const std::string temp = work + "/" + kEngineTempFolderName;
    ASSERT_EQ(::symlink(outside.c_str(), temp.c_str()), 0);
    Ctx().paths.dataPath = work + "/M2.eml";
    const std::string archive = dir.Write("packed.zip", DeflatedZip({{"a.bin", std::string(100000, 'a')},
                                                                    {"b.com", MakeEicar()}}));
    auto instance = Open();
    ASSERT_EQ(instance->LoadDatabase(db), 0) << Log();
    EXPECT_EQ(Scan(*instance, archive).first, kAvInfected);
    EXPECT_EQ(platform::KindOf(temp), platform::FileKind::kDir);
    // Swapped while in use.
    ASSERT_TRUE(platform::ReplaceFile(temp, work + "/moved-away"));
    ASSERT_EQ(::symlink(outside.c_str(), temp.c_str()), 0);
    // The library removes its files after each scan: a folder made and
    // removed behind the link would still have changed the folder's time.
    ASSERT_TRUE(platform::SetFileMTime(outside, 1000000000));
    EXPECT_EQ(Scan(*instance, archive).first, kAvInfected);
    EXPECT_EQ(platform::ListFiles(outside, "*"), std::vector<std::string>{});
    EXPECT_EQ(platform::FileMTime(outside), 1000000000);
}
