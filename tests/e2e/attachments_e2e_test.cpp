// The attachment checks and the TNEF reader through the real binary: a
// banned extension inside a zip holds the message and names the inner
// extension in the notification; an attachment inside winmail.dat is taken
// out and found by the built-in engine; a program named .txt is held with
// AAV_HIDDENEXE VIRUS; a harmless message passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/base64.h"
#include "support/eicar.h"
#include "support/parse_mail.h"
#include "support/tnef_rar_writer.h"
#include "support/zip_writer.h"

namespace {

const char* const kBanTemplate =
    "From: mailvet@example.test\r\nTo: postmaster@example.test\r\n"
    "Subject: Banned %BANEXT%\r\n\r\nA file of the banned kind %BANEXT% was held.\r\n";

std::string WithAttachment(const std::string& id, const std::string& type, const std::string& file,
                           const std::string& bytes) {
    std::string encoded = Base64Encode(bytes), lines;
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id " + id + ";\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + id +
           "\r\nMessage-ID: <" + id + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part-b\"\r\n\r\n"
           "--part-b\r\nContent-Type: text/plain\r\n\r\nThe file you asked for.\r\n"
           "--part-b\r\nContent-Type: " + type + "; name=\"" + file + "\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + lines + "--part-b--\r\n";
}

}  // namespace

TEST(AttachmentsE2e, BannedZipEntryTnefAttachmentAndHiddenProgram) {
    E2eInstall install;
    const std::string marker = "MAILVET-TNEF-TEST-MARKER";
    install.WriteProductFile("scanners/AVG/db/local.ndb", "Mailvet.Test.Tnef:0:*:" + HexOf(marker) + "\n");
    install.WriteProductFile("Virus.CFG",
                             "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL DEBUG\r\nVIRDIR virus\r\n"
                             "BANEXT exe\r\nBANZIPEXTS ON\r\nAAV_HIDDENEXE VIRUS\r\n");
    install.WriteProductFile("BANnotify.eml", kBanTemplate);
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("zipped", envelope,
                     WithAttachment("zipped", "application/zip", "archive.zip",
                                    StoredZip({{"readme.txt", "hi"}, {"setup.exe", "MZ"}})));
    const std::string tnef = TnefStream().Version().File("note.bin", "text with " + marker + " inside").End().bytes();
    install.DropPair("tnef", envelope, WithAttachment("tnef", "application/ms-tnef", "winmail.dat", tnef));
    install.DropPair("hidden", envelope,
                     WithAttachment("hidden", "text/plain", "readme.txt", std::string("MZ\x90\x00\x03", 5) + "program"));
    install.DropPair("clean", envelope, WithAttachment("clean", "application/zip", "notes.zip",
                                                       StoredZip({{"notes.txt", "Nothing to worry about."}})));
    install.Start();
    const std::string virdir = install.program + "/virus";
    auto starting = [&](const std::string& folder, char first) {
        std::vector<std::string> names;
        for (const std::string& n : install.Files(folder, "*.eml"))
            if (n[0] == first) names.push_back(n);
        return names;
    };
    EXPECT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(virdir, "*.hdr").size() == 3 &&
               starting(install.tree.spool, 'x').size() == 1 && starting(install.tree.spool, 'X').size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");

    EXPECT_EQ(starting(install.tree.spool, 'x'), std::vector<std::string>{"xclean.eml"});
    EXPECT_EQ(install.Files(virdir, "*.eml"), (std::vector<std::string>{"hidden.eml", "tnef.eml", "zipped.eml"}));
    const auto notices = starting(install.tree.spool, 'X');
    ASSERT_EQ(notices.size(), 1u);
    ParsedMail mail = ParseMail(install.tree.spool + "/" + notices[0], install.dir.path());
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["subject"], "Banned ZIP-exe");
    EXPECT_NE(mail["body"].find("banned kind ZIP-exe was held"), std::string::npos) << mail["body"];

    const std::string tnefHeld = TempDir::Slurp(virdir + "/tnef.eml");
    EXPECT_NE(tnefHeld.find("X-Mailvet-Virus: Detected Mailvet.Test.Tnef.UNOFFICIAL"), std::string::npos);
    // The engine finds the marker twice: in winmail.dat and in the file taken out of it.
    std::size_t finds = 0;
    for (std::size_t at = log.find(" tnef AVG Reports VIRUS: Mailvet.Test.Tnef"); at != std::string::npos;
         at = log.find(" tnef AVG Reports VIRUS: Mailvet.Test.Tnef", at + 1))
        ++finds;
    EXPECT_EQ(finds, 2u) << log;
    for (const char* line : {" zipped Banning .ZIP file with exe extension.", " tnef Found TNEF file name: note.bin",
                             " hidden Found an EXE posing as a non-EXE file!", " clean Scanned: OK"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(install.WorkLeftovers(), std::vector<std::string>{});
}
