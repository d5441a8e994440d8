// The scanners through the real binary: the built-in engine on libclamav
// and clamscan as scanner 1, both with a one-line database written here. A
// message with the test string in a base64 part and one with it in a zip are
// held (or deleted) with the virus header and a notification naming the
// attachment; a clean message passes; no scan folder is left.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/base64.h"
#include "support/eicar.h"
#include "support/parse_mail.h"
#include "support/zip_writer.h"

namespace {

// The first test takes the body line apart: it cuts off the fixed text before the file name and
// keeps the rest of the line. The closing full stop therefore stays on the name, and the test
// expects "archive.zip." with the dot.
const char* const kAdminTemplate =
    "From: mailvet@example.test\r\nTo: postmaster@example.test\r\n"
    "Subject: Virus alert: %VIRUSNAME%\r\n\r\nFound %VIRUSNAME% in %VIRUSFILE%.\r\n";

// The text in extra goes in last, straight after a finished line, so a caller has to end each of
// its own lines with CRLF, as the DELETEVIRUSES test does.
std::string VirusCfg(const std::string& database, const std::string& extra = "") {
    // clamscan exits with 1 when it finds a virus and with 0 when it finds none, which is why
    // VIRUSCODE1 is 1. The first test looks for both exit codes in the log.
    return "LOGFILE Mailvet\\logs\\virus.log\r\n"
           "LOGLEVEL DEBUG\r\n"
           "VIRDIR virus\r\n"
           "SCANFILE1 /usr/bin/clamscan --no-summary -i -d " + database + " --log=report.txt %MAILVETSCANDIR%\r\n"
           "VIRUSCODE1 1\r\n"
           "REPORT1 :\r\n" + extra;
}

std::string WithAttachment(const std::string& name, const std::string& file, const std::string& bytes) {
    std::string encoded = Base64Encode(bytes);
    std::string lines;
    // MIME allows at most 76 characters on a base64 line. With 100 encoded characters the loop
    // adds one line of 76 and one of 24, since substr stops at the end of the string. The CRLF
    // after the last piece also puts the closing boundary on a line of its own.
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + name +
           "\r\nMessage-ID: <" + name + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part-b\"\r\n\r\n"
           "--part-b\r\nContent-Type: text/plain\r\n\r\nThe file you asked for.\r\n"
           "--part-b\r\nContent-Type: application/octet-stream; name=\"" + file + "\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + file + "\"\r\n\r\n" +
           lines + "--part-b--\r\n";
}

// What the tests look at once the filter has stopped. The lists and the log are copies, while
// virdir is just a path, so the install has to outlive the checks on that folder.
struct ScanRun {
    std::string virdir;
    std::string log;
    std::vector<std::string> handedBack;
    std::vector<std::string> generated;
};

// Drops the three messages and waits until the clean one is handed back
// and `held` pairs and `notices` notifications are there.
ScanRun Scan(E2eInstall& install, const std::string& extraCfg, std::size_t held, std::size_t notices) {
    const std::string database = install.product + "/scanners/AVG/db";
    // The signature matches the text in files of any type (0) at any offset (*). ClamAV adds
    // ".UNOFFICIAL" to names from a database it has no signature for, so the tests expect the
    // longer name.
    install.WriteProductFile("scanners/AVG/db/local.ndb",
                             "Mailvet.Test.Eicar:0:*:" + HexOf("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n");
    install.WriteProductFile("Virus.CFG", VirusCfg(database, extraCfg));
    install.WriteProductFile("admin.eml", kAdminTemplate);
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("plain", envelope, WithAttachment("plain", "invoice.com", MakeEicar()));
    // The test string sits in run.com inside the zip, but the notification is expected to name the
    // attachment of the mail, archive.zip.
    const std::string zip = StoredZip({{"readme.txt", "hi"}, {"run.com", MakeEicar()}});
    install.DropPair("zipped", envelope, WithAttachment("zipped", "archive.zip", zip));
    install.DropPair("clean", envelope, WithAttachment("clean", "notes.txt", "Nothing to worry about.\r\n"));
    // The settings, the database, the template and all three messages are in place before the
    // filter starts, so none of them can be met half set up.
    install.Start();
    ScanRun run;
    run.virdir = install.program + "/virus";
    auto generated = [&] {
        std::vector<std::string> names;
        for (const std::string& n : install.Files(install.tree.spool, "X*.eml"))
            if (n[0] == 'X') names.push_back(n);
        return names;
    };
    auto handedBack = [&] {
        std::vector<std::string> names;
        for (const std::string& n : install.Files(install.tree.spool, "x*.eml"))
            if (n[0] == 'x') names.push_back(n);
        return names;
    };
    // All four conditions have to hold at once. When held is 0 the count in virdir fits from the
    // start, so the handed-back mail and the notices carry the wait. ASSERT_TRUE cannot be used in
    // a function that returns a value, so after a timeout the run is still stopped and its results
    // returned.
    EXPECT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(run.virdir, "*.hdr").size() == held && handedBack().size() == 1 &&
               generated().size() == notices;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    // Both lists are taken afresh after the stop, so a file that turned up after the wait is in
    // them too.
    run.handedBack = handedBack();
    run.generated = generated();
    run.log = TempDir::Slurp(install.product + "/logs/virus.log");
    return run;
}

}  // namespace

TEST(ScannersE2e, EngineAndClamscanHoldTheInfectedMessages) {
    E2eInstall install;
    // Two infected messages give two held pairs and one notification each.
    ScanRun run = Scan(install, "", 2, 2);
    EXPECT_EQ(run.handedBack, std::vector<std::string>{"xclean.eml"});
    EXPECT_EQ(install.Files(run.virdir),
              (std::vector<std::string>{"plain.eml", "plain.hdr", "zipped.eml", "zipped.hdr"}));
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    // No scan folder is left behind.
    EXPECT_EQ(install.WorkLeftovers(), std::vector<std::string>{});
    for (const char* name : {"plain", "zipped"}) {
        const std::string held = TempDir::Slurp(run.virdir + "/" + name + ".eml");
        // The leading CRLF makes sure the text begins a header line. What follows the opening
        // bracket is left unchecked.
        EXPECT_NE(held.find("\r\nX-Mailvet-Virus: Detected Mailvet.Test.Eicar.UNOFFICIAL [from IP 192.0.2.10 ("),
                  std::string::npos)
            << held;
    }
    // Counting by name leaves open which notification was written first, and still shows a double
    // or a missing one.
    std::map<std::string, int> attachments;
    for (const std::string& name : run.generated) {
        ParsedMail mail = ParseMail(install.tree.spool + "/" + name, install.dir.path());
        ASSERT_EQ(mail.error, "") << name;
        EXPECT_EQ(mail["subject"], "Virus alert: Mailvet.Test.Eicar.UNOFFICIAL");
        const std::string body = mail["body"];
        const std::string prefix = "Found Mailvet.Test.Eicar.UNOFFICIAL in ";
        EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
        // The prefix has 39 characters. For "archive.zip." the line ends at position 51, so 51 -
        // 39 = 12 characters become the key.
        ++attachments[body.substr(prefix.size(), body.find_first_of("\r\n") - prefix.size())];
    }
    EXPECT_EQ(attachments, (std::map<std::string, int>{{"archive.zip.", 1}, {"invoice.com.", 1}})) << run.log;
    // The message name in front ties each line to its message. The AVG lines come from one scanner
    // and the exit codes from the other, so a hit by just one of them would not do.
    for (const char* line : {" plain AVG Reports VIRUS: Mailvet.Test.Eicar.UNOFFICIAL",
                             " zipped AVG Reports VIRUS: Mailvet.Test.Eicar.UNOFFICIAL",
                             " plain Virus scanner 1 reports exit code of 1", " plain file#=0 [name=invoice.com]",
                             " zipped file#=0 [name=archive.zip]", " clean Virus scanner 1 reports exit code of 0",
                             " clean Scanned: OK"})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}

TEST(ScannersE2e, DeleteVirusesDeletesThem) {
    E2eInstall install;
    // Nothing is to be held, yet two notifications are still awaited: deleting a message does not
    // silence the alert.
    ScanRun run = Scan(install, "DELETEVIRUSES ON\r\n", 0, 2);
    EXPECT_EQ(run.handedBack, std::vector<std::string>{"xclean.eml"});
    EXPECT_TRUE(install.Files(run.virdir).empty());
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    EXPECT_EQ(install.WorkLeftovers(), std::vector<std::string>{});
    for (const char* line : {" plain Deleting file with virus", " zipped Deleting file with virus"})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}
