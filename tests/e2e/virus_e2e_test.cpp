// The virus section through the real binary with a Virus.CFG: the
// message-level vulnerability checks hold or delete a message with the
// virus header and notifications, a banned character set holds it in the
// charset folder, a clean message passes, the direction switches skip
// the scan, and no scan folder is made when nothing reads it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/parse_mail.h"

namespace {

// Every test here starts from these lines. The text ends with CRLF, so a test can append further
// settings directly. VIRDIR is relative and resolves to the virus folder under install.program,
// where the tests look for held messages.
const char* const kVirusCfg =
    "LOGFILE Mailvet\\logs\\virus.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "VIRDIR virus\r\n"
    "BANCLSID ON\r\n"
    "AUTOFORGE OFF\r\n";

const char* const kGlobalCfg = "LOGFILE Mailvet\\logs\\spam.log\r\nLOGLEVEL DEBUG\r\n";

// A message with a detected vulnerability produces one mail from each template that is installed.
// The subject carries the virus name, which lets the first test tell the admin mails apart.
const char* const kAdminTemplate =
    "From: mailvet@example.test\r\nTo: postmaster@example.test\r\n"
    "Subject: Virus alert: %VIRUSNAME% from %MAILFROM%\r\n\r\nFound %VIRUSNAME% in %VIRUSFILE%.\r\n";
// The subject has no variable in it, so the sender mails for different messages share one subject.
// Just the first test installs this template.
const char* const kSenderTemplate =
    "From: postmaster@example.test\r\nTo: %MAILFROM%\r\nSubject: Your message was held\r\n\r\n"
    "Your message to %ALLRECIPS% carried %VIRUSNAME%.\r\n";

std::string Head(const std::string& name, const std::string& extra = "") {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + name +
           "\r\nMessage-ID: <" + name + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n" + extra;
}

// The OBJECT DATA tag alone triggers the detection; the message has no attachment, so the verdict
// comes from the message text and not from a scanned file.
std::string ObjectData(const std::string& name) {
    return Head(name, "Content-Type: text/html\r\n") +
           "\r\n<html><body><OBJECT DATA=\"http://evil.test/run.hta\"></OBJECT></body></html>\r\n";
}

// A header line with a bare CR inside it.
std::string CrHeader(const std::string& name) { return Head(name, "X-Note: one\rtwo\r\n") + "\r\nHello.\r\n"; }

// The attachment's extension is a class id in braces, the form reported as the CLSID
// vulnerability. The log check in the first test expects this file name in full.
std::string ClassIdAttachment(const std::string& name) {
    return Head(name, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n") +
           "\r\n--b1\r\nContent-Type: text/plain\r\n\r\nSee the report.\r\n"
           "--b1\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"report.{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}\"\r\n"
           "\r\nAAAA\r\n--b1--\r\n";
}

// The two calls differ in name and charset, so just the charset can explain why one message is
// held and the other passes.
std::string Charset(const std::string& name, const std::string& charset) {
    return Head(name, "Content-Type: text/plain; charset=\"" + charset + "\"\r\n") + "\r\nHello.\r\n";
}

std::string Plain(const std::string& name) { return Head(name) + "\r\nHello.\r\n"; }

// Names that start with a lower-case "x": the handed-back pairs (the
// generated mails start with a capital X; listings ignore case).
std::vector<std::string> HandedBack(const E2eInstall& install, const char* pattern = "x*.eml") {
    std::vector<std::string> names;
    for (const std::string& n : install.Files(install.tree.spool, pattern))
        if (n[0] == 'x') names.push_back(n);
    return names;
}

// Counterpart of HandedBack: the capital X separates the notifications from the delivered messages
// in the same spool folder.
std::vector<std::string> Generated(const E2eInstall& install) {
    std::vector<std::string> names;
    for (const std::string& n : install.Files(install.tree.spool, "X*.eml"))
        if (n[0] == 'X') names.push_back(n);
    return names;
}

}  // namespace

// Sends three messages with different vulnerabilities and one plain message through a single run,
// then checks where each ended up, the added header, the notifications and the log.
TEST(VirusE2e, VulnerabilitiesAreHeldWithHeaderAndNotifications) {
    E2eInstall install;
    // The built-in scanner is on unless switched off. Without a database it reports a scanner
    // error, and the clean message would then be held too, as the last test shows.
    install.InstallVirusDatabase();
    install.WriteProductFile("Virus.CFG", kVirusCfg);
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("admin.eml", kAdminTemplate);
    install.WriteProductFile("sender.eml", kSenderTemplate);
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("objdata", envelope, ObjectData("objdata"));
    install.DropPair("crheader", envelope, CrHeader("crheader"));
    install.DropPair("clsid", envelope, ClassIdAttachment("clsid"));
    install.DropPair("clean", envelope, Plain("clean"));
    install.Start();
    const std::string virdir = install.program + "/virus";
    // Three held messages times two installed templates make the 6 generated mails. They are
    // counted here as well, so the program is not stopped before the notifications are written.
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(virdir, "*.hdr").size() == 3 && HandedBack(install).size() == 1 &&
               Generated(install).size() == 6;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    EXPECT_EQ(HandedBack(install), (std::vector<std::string>{"xclean.eml"}));
    EXPECT_EQ(install.Files(virdir), (std::vector<std::string>{"clsid.eml", "clsid.hdr", "crheader.eml",
                                                              "crheader.hdr", "objdata.eml", "objdata.hdr"}));
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    // These are the names as the header and the subject show them; the log words some of them
    // differently, for example the CR one without brackets and with a small v.
    const std::map<std::string, std::string> found = {
        {"objdata", "OBJECT DATA Vulnerability"},
        {"crheader", "[Outlook 'CR' Vulnerability]"},
        {"clsid", "CLSID Vulnerability"},
    };
    for (const auto& [name, virus] : found) {
        const std::string held = TempDir::Slurp(virdir + "/" + name + ".eml");
        // The fragment ends at the bracket after the address; what follows there is not compared.
        const std::string header = "X-Mailvet-Virus: Detected " + virus + " [from IP 192.0.2.10 (";
        // The leading CRLF shows that the header starts a line of its own.
        EXPECT_NE(held.find("\r\n" + header), std::string::npos) << held;
        // The first blank line ends the top-level headers. In the multipart message, a header
        // added to one of the parts would come after it and fail here.
        EXPECT_LT(held.find(header), held.find("\r\n\r\n")) << "in the top-level header section";
        EXPECT_EQ(TempDir::Slurp(virdir + "/" + name + ".hdr"), envelope + "mailvetWt: 0\r\n");
    }
    // Apart from the regular added headers, a clean message has to come back byte for byte.
    EXPECT_EQ(TempDir::Slurp(install.tree.spool + "/xclean.eml"), WithAddedHeaders(Plain("clean")));

    // Two notifications per held message, parsed as mail.
    std::map<std::string, std::string> subjects;  // subject -> recipient
    for (const std::string& name : Generated(install)) {
        ParsedMail mail = ParseMail(install.tree.spool + "/" + name, install.dir.path());
        ASSERT_EQ(mail.error, "") << name;
        EXPECT_EQ(mail["defects"], "0") << name;
        // Recipients are appended, not overwritten. An admin subject occurs once and ends up with
        // one address, while the shared sender subject collects three, so a missing or doubled
        // mail changes the string.
        subjects[mail["subject"]] += mail["to"];
        if (mail["to"] == "postmaster@example.test")
            EXPECT_EQ(mail["body"].rfind("Found ", 0), 0u) << mail["body"];
        else
            EXPECT_EQ(mail["body"].rfind("Your message to alice@example.test carried ", 0), 0u) << mail["body"];
    }
    // Looking up a subject that was not seen yields an empty string, which fails the comparison.
    for (const auto& [name, virus] : found)
        EXPECT_EQ(subjects["Virus alert: " + virus + " from sender@sender.test"], "postmaster@example.test")
            << virus;
    EXPECT_EQ(subjects["Your message was held"], "sender@sender.test" "sender@sender.test" "sender@sender.test");

    const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");
    for (const char* line : {" clean Scanned: Virus Free", " objdata OBJECT DATA Vulnerability",
                             " objdata Scanned: CONTAINS A VIRUS", " crheader Outlook 'CR' vulnerability",
                             " clsid CLSID vulnerability: report.{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}.",
                             " clsid Moving file to virus hold directory: "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The same vulnerable message as before, but now it must leave no trace in the virus folder, the
// error folder or the spool. The notification is still sent, and with just admin.eml installed
// there is one.
TEST(VirusE2e, DeleteVulnerabilitiesDeletesTheMessage) {
    E2eInstall install;
    install.InstallVirusDatabase();
    install.WriteProductFile("Virus.CFG", std::string(kVirusCfg) + "DELETEVULNERABILITIES ON\r\n");
    install.WriteProductFile("admin.eml", kAdminTemplate);
    install.DropPair("objdata", Envelope("sender@sender.test", "alice@example.test"), ObjectData("objdata"));
    install.DropPair("clean", Envelope("sender@sender.test", "alice@example.test"), Plain("clean"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && HandedBack(install).size() == 1 && Generated(install).size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(HandedBack(install), (std::vector<std::string>{"xclean.eml"}));
    EXPECT_TRUE(install.Files(install.program + "/virus").empty());
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    // The wait above has already made sure that exactly one generated mail exists, so index 0 is
    // valid.
    ParsedMail mail = ParseMail(install.tree.spool + "/" + Generated(install)[0], install.dir.path());
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["subject"], "Virus alert: OBJECT DATA Vulnerability from sender@sender.test");
    const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");
    for (const char* line :
         {" objdata Deleting file with vulnerability", " objdata Deleting E-mail with vulnerability!"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Two messages alike except for their charset: big5 is held and iso-8859-1 is delivered. The
// charset folder lies in the spool, apart from the virus folder, which has to stay empty.
TEST(VirusE2e, BannedCharacterSetIsHeldInTheCharsetFolder) {
    E2eInstall install("BANCHARSET big5\r\n");
    install.InstallVirusDatabase();
    install.WriteProductFile("Virus.CFG", kVirusCfg);
    install.WriteProductFile("global.CFG", kGlobalCfg);
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("banned", envelope, Charset("banned", "big5"));
    install.DropPair("allowed", envelope, Charset("allowed", "iso-8859-1"));
    install.Start();
    const std::string charset = install.tree.spool + "/charset";
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(charset, "*.hdr").size() == 1 && HandedBack(install).size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(install.Files(charset), (std::vector<std::string>{"banned.eml", "banned.hdr"}));
    // The held copy carries the same added headers as a delivered message and nothing about a
    // virus.
    EXPECT_EQ(TempDir::Slurp(charset + "/banned.eml"), WithAddedHeaders(Charset("banned", "big5")));
    EXPECT_EQ(TempDir::Slurp(charset + "/banned.hdr"), envelope + "mailvetWt: 0\r\n");
    EXPECT_EQ(HandedBack(install), (std::vector<std::string>{"xallowed.eml"}));
    EXPECT_TRUE(install.Files(install.program + "/virus").empty());
    // The two logs share the story: the reason for the hold is in spam.log, the move to the folder
    // in virus.log. The test therefore needs global.CFG as well as Virus.CFG.
    const std::string spamLog = TempDir::Slurp(install.product + "/logs/spam.log");
    EXPECT_NE(spamLog.find(" banned Banned character set: big5"), std::string::npos) << spamLog;
    const std::string virusLog = TempDir::Slurp(install.product + "/logs/virus.log");
    EXPECT_NE(virusLog.find(" banned Moving file to charset hold directory: " + charset), std::string::npos)
        << virusLog;
}

TEST(VirusE2e, DirectionSwitchesSkipTheScan) {
    struct Case {
        const char* line;
        const char* skippedTo;    // the recipient whose mail is not scanned
        const char* scannedTo;    // the recipient whose mail is held
        const char* skipLine;
    };
    const Case cases[] = {
        {"INCOMING OFF", "alice@example.test", "dave@remote.test",
         " skipped Skipping virus scanning for incoming E-mail to alice@example.test."},
        {"OUTGOING OFF", "dave@remote.test", "alice@example.test",
         " skipped Skipping virus scanning for outgoing E-mail to dave@remote.test."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new install for each case keeps the files and the log of the first from satisfying the
        // checks of the second.
        E2eInstall install;
        install.InstallVirusDatabase();
        install.WriteProductFile("Virus.CFG", std::string(kVirusCfg) + c.line + "\r\n");
        install.DropPair("skipped", Envelope("sender@sender.test", c.skippedTo), ObjectData("skipped"));
        install.DropPair("scanned", Envelope("sender@sender.test", c.scannedTo), ObjectData("scanned"));
        install.Start();
        const std::string virdir = install.program + "/virus";
        ASSERT_TRUE(E2eInstall::WaitFor([&] {
            return install.Drained() && install.Files(virdir, "*.hdr").size() == 1 && HandedBack(install).size() == 1;
        })) << install.Output();
        EXPECT_EQ(install.Stop(), 0);
        EXPECT_EQ(install.Files(virdir), (std::vector<std::string>{"scanned.eml", "scanned.hdr"}));
        // Not scanned: delivered as it came, without a virus header.
        EXPECT_EQ(TempDir::Slurp(install.tree.spool + "/xskipped.eml"), WithAddedHeaders(ObjectData("skipped")));
        const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");
        EXPECT_NE(log.find(c.skipLine), std::string::npos) << log;
        EXPECT_NE(log.find(" skipped Scan skipped"), std::string::npos) << log;
    }
}

// With no scanner and the built-in engine off, a message whose parts no
// check opens gets no scan folder: a link planted at its name (into a folder
// outside) is left as it is. A part a check opens still gets its file, in a
// folder made for it and removed afterwards.
TEST(VirusE2e, NoScanFolderWhenNothingReadsIt) {
    // Two messages go through one run: plain, which no check has to open, and script, whose
    // attachment a check does open. The checks afterwards show that the first left the planted
    // link alone and that the second cleaned up after itself.
    E2eInstall install;
    const std::string scan = install.dir / "scan";
    // keep.txt stands for data outside the scan folder. If the program followed the link and wrote
    // or deleted there, the listing or the content compared below would change.
    const std::string outside = install.dir.Write("outside/keep.txt", "mine");
    platform::CreateDirs(scan);
    // A message's scan folder is named after the message with .vir added, so the link takes the
    // place of the one for plain.
    ASSERT_EQ(::symlink(platform::DirName(outside).c_str(), (scan + "/plain.vir").c_str()), 0);
    install.WriteProductFile("Virus.CFG", std::string(kVirusCfg) + "BUILTINSCANNER OFF\r\nTEMPDIR " + scan + "\r\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    // The run.bat part is reported as an Invalid BAT Vulnerability, so this message is held even
    // though no scanner is active.
    const std::string withBat =
        Head("script", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n") +
        "\r\n--b1\r\nContent-Type: text/plain\r\n\r\nSee the script.\r\n"
        "--b1\r\nContent-Type: application/octet-stream; name=\"run.bat\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nZWNobwBvZmY=\r\n--b1--\r\n";
    install.DropPair("plain", envelope, Plain("plain"));
    install.DropPair("script", envelope, withBat);
    install.Start();
    const std::string virdir = install.program + "/virus";
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && HandedBack(install).size() == 1 && install.Files(virdir, "*.hdr").size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    EXPECT_EQ(HandedBack(install), (std::vector<std::string>{"xplain.eml"}));
    EXPECT_EQ(install.Files(virdir), (std::vector<std::string>{"script.eml", "script.hdr"}));
    // A link that had been removed and replaced by a real folder would have another kind.
    EXPECT_EQ(platform::KindOf(scan + "/plain.vir"), platform::FileKind::kLink);
    EXPECT_EQ(install.Files(platform::DirName(outside)), (std::vector<std::string>{"keep.txt"}));
    EXPECT_EQ(TempDir::Slurp(outside), "mine");
    // Just the planted link remains, so the folder made for script is gone again.
    EXPECT_EQ(platform::ListFiles(scan, "*"), (std::vector<std::string>{"plain.vir"}));
    const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");
    // The temp dir line appears for plain too: it reports the setting and does not mean that a
    // folder was made.
    for (const char* line : {" plain Temp dir set to: ", " plain Scanned: Virus Free", " script Invalid BAT Vulnerability",
                             " script Deleted "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Lines that must be absent: they would show that files of plain were deleted, that the
    // existing entry was taken for a leftover, or that creating a folder had failed.
    for (const char* line : {" plain Deleted ", "Removing scan folder left behind", "creating temp directory",
                             "files were deleted"})
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}

// A scan that did not happen is never reported clean: the message is held as
// a scanner error (and the log says which scanner and why), unless
// DELIVERERRORS ON, which delivers it with the same lines. A scan that did
// happen gives its own verdict whatever DELIVERERRORS says.
TEST(VirusE2e, ScansThatDidNotHappenAreNeverClean) {
    struct Case {
        const char* name;
        // Prepares the install before Virus.CFG is written and the program started. An empty
        // function leaves the virus database out.
        std::function<void(E2eInstall&)> arrange;
        std::string cfg;
        bool heldWhenDelivering;  // also held with DELIVERERRORS ON
        // Fragments expected in the log in both runs. The final verdict has to come last, because
        // the loop reads it from back() to work out what should happen to the message.
        std::vector<std::string> lines;
    } cases[] = {
        {"missing database", [](E2eInstall&) {}, "", false,
         {"Error: AVG Load VDB Fail (", "Built-in scanner: cannot load the virus database in ",
          "Scanned: Error in virus scanner."}},
        {"unreadable database",
         [](E2eInstall& i) { i.WriteProductFile("scanners/AVG/db/local.ndb", "not a signature\n"); }, "", false,
         {"Error: AVG Load VDB Fail (104)", "(libclamav: Malformed database)", "Scanned: Error in virus scanner."}},
        {"a signature that matches", [](E2eInstall& i) { i.InstallVirusDatabase(); }, "", true,
         {"AVG Reports VIRUS: Mailvet.Test.Marker.UNOFFICIAL", "Scanned: CONTAINS A VIRUS"}},
        {"a SCANFILE naming a missing program", [](E2eInstall&) {},
         "BUILTINSCANNER OFF\r\nSCANFILE1 /no/such/clamscan --no-summary %MAILVETSCANDIR%\r\n", false,
         {"Your virus scanner DOES NOT EXIST (at /no/such/clamscan --no-summary ", "Scanned: Error starting scanner"}},
        // An on-access scanner reads the scan folder too: the parts need it.
        {"an unusable TEMPDIR", [](E2eInstall& i) { i.InstallVirusDatabase(); },
         "TEMPDIR /no/such/folder\r\nONACCESS ON\r\n", false,
         {"Error 2 creating temp directory /no/such/folder/", "Scanned: Error starting scanner"}},
        // The built-in engine alone scans the parts from memory: no folder is needed.
        {"an unusable TEMPDIR, the built-in engine alone", [](E2eInstall& i) { i.InstallVirusDatabase(); },
         "TEMPDIR /no/such/folder\r\n", true,
         {"Temp dir set to: /no/such/folder/", "AVG Reports VIRUS: Mailvet.Test.Marker.UNOFFICIAL",
          "Scanned: CONTAINS A VIRUS"}},
        {"a scanner that runs and reports clean", [](E2eInstall&) {}, "BUILTINSCANNER OFF\r\nSCANFILE1 /bin/true\r\n",
         false, {"Virus scanner 1 reports exit code of 0", "Scanned: Virus Free"}},
    };
    // The marker sits between other bytes, so a match needs a search through the content, not a
    // comparison of the whole part.
    const std::string attachment = std::string("data ") + kTestVirusMarker + " data";
    for (const Case& c : cases) {
        for (const bool deliverErrors : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (deliverErrors ? ", DELIVERERRORS ON" : ""));
            E2eInstall install;
            c.arrange(install);
            install.WriteProductFile("Virus.CFG", std::string(kVirusCfg) + c.cfg +
                                                      (deliverErrors ? "DELIVERERRORS ON\r\n" : ""));
            install.DropPair("m", Envelope("sender@sender.test", "alice@example.test"),
                             SampleMail("m", "See the file.", attachment));
            install.Start();
            const std::string virdir = install.program + "/virus";
            const bool clean = c.lines.back() == "Scanned: Virus Free";
            // With a missing database the message is held by default and delivered with
            // DELIVERERRORS ON. A matching signature holds it both times. /bin/true exits with 0,
            // which counts as clean, so that message is delivered both times although it carries
            // the marker.
            const bool held = !clean && (!deliverErrors || c.heldWhenDelivering);
            // Waits for either outcome, not just the expected one. A message that went the wrong
            // way then fails at the checks below with a clear difference instead of running into
            // the time limit.
            ASSERT_TRUE(E2eInstall::WaitFor([&] {
                return install.Drained() &&
                       (platform::Exists(virdir + "/m.hdr") || platform::Exists(install.tree.spool + "/xm.hdr"));
            })) << install.Output();
            EXPECT_EQ(install.Stop(), 0);
            // A held message is a pair, its .eml and its .hdr.
            EXPECT_EQ(install.Files(virdir, "m.*").size(), held ? 2u : 0u);
            EXPECT_EQ(HandedBack(install).empty(), held);
            EXPECT_TRUE(install.Files(install.proc + "/error").empty());
            const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");
            for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
            // Even when DELIVERERRORS lets the message through, the log must not call it virus
            // free.
            if (!clean) {
                EXPECT_EQ(log.find("Scanned: Virus Free"), std::string::npos) << log;
            }
        }
    }
}
