// The attachment checks and the TNEF reader through the real binary: a
// banned extension inside a zip holds the message and names the inner
// extension in the notification; an attachment inside winmail.dat is taken
// out and found by the built-in engine; a program named .txt is held with
// AAV_HIDDENEXE VIRUS; a harmless message passes. The same messages get the
// same verdicts and log lines whether the built-in engine scans their parts
// from memory or from the scan folder.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/base64.h"
#include "support/eicar.h"
#include "support/hostile_mail.h"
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

// A message whose body is `body` after a text line; `type` is its content type.
std::string WithBody(const std::string& id, const std::string& body) {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id " + id + ";\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + id +
           "\r\nMessage-ID: <" + id + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\n"
           "Please find the file below.\r\n\r\n" + body;
}

std::string UuEncoded(const std::string& name, const std::string& bytes) {
    auto c = [](unsigned v) { return static_cast<char>(v ? (v & 63) + 32 : '`'); };
    std::string text = "begin 644 " + name + "\r\n";
    for (std::size_t i = 0; i < bytes.size(); i += 45) {
        const std::string chunk = bytes.substr(i, 45);
        text += c(static_cast<unsigned>(chunk.size()));
        for (std::size_t k = 0; k < chunk.size(); k += 3) {
            unsigned v = 0;
            for (std::size_t j = 0; j < 3; ++j)
                v = (v << 8) | (k + j < chunk.size() ? static_cast<unsigned char>(chunk[k + j]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6) text += c((v >> shift) & 63);
        }
        text += "\r\n";
    }
    return text + "`\r\nend\r\n";
}

// A BinHex block of one file: name, type and creator, data fork, no resource fork.
std::string BinHexed(const std::string& name, const std::string& data) {
    std::string stage = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "APPLaapl" +
                        std::string(2, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) stage += static_cast<char>((data.size() >> shift) & 0xff);
    stage += std::string(4, '\0') + std::string(2, '\0') + data + std::string(2, '\0');
    return "(This file must be converted with BinHex 4.0)\r\n\r\n" + hostile::BinHexLines(stage) + "\r\n";
}

// The log lines of message `name` (its own column), without time stamps, the
// install's own paths and the worker's number.
std::vector<std::string> MessageLines(const std::string& log, const std::string& name, const std::string& root) {
    std::vector<std::string> lines;
    const std::regex worker("/work/w[0-9]+/");
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t column = line.find(' ', line.find(' ') + 1);
        if (column == std::string::npos || line.compare(column + 1, name.size() + 1, name + " ") != 0) continue;
        line = line.substr(column + name.size() + 2);
        for (std::size_t p = line.find(root); p != std::string::npos; p = line.find(root)) line.replace(p, root.size(), "<root>");
        lines.push_back(std::regex_replace(line, worker, "/work/wN/"));
    }
    return lines;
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

// Each message once through an install whose built-in engine is the parts'
// only reader (they stay in memory) and once with ONACCESS ON (they go to
// the scan folder): where each message ends up, its X-Mailvet-Virus header
// and every log line of it are the same; only the memory run leaves no
// trace of a scan folder, its TEMPDIR being a path under a plain file (the
// folder run's TEMPDIR is a usable folder).
TEST(AttachmentsE2e, PartsInMemoryAndInTheFolderGetTheSameVerdicts) {
    const std::string eicar = MakeEicar();
    std::string jpeg("\xFF\xD8\xFF\xFE\x00\x00", 6);
    jpeg += "picture";
    const std::map<std::string, std::string> messages = {
        {"base64", WithAttachment("base64", "application/octet-stream", "invoice.com", eicar)},
        {"zipped", WithAttachment("zipped", "application/zip", "archive.zip",
                                  StoredZip({{"readme.txt", "hi"}, {"run.com", eicar}}))},
        {"tnef", WithAttachment("tnef", "application/ms-tnef", "winmail.dat",
                                TnefStream().Version().File("note.com", eicar).End().bytes())},
        {"binhex", WithBody("binhex", BinHexed("tool.com", eicar))},
        {"uuencoded", WithBody("uuencoded", UuEncoded("tool.com", eicar))},
        {"banned", WithAttachment("banned", "application/octet-stream", "setup.exe", "MZ program")},
        {"jpeg", WithAttachment("jpeg", "image/jpeg", "photo.jpg", jpeg)},
        {"html", WithAttachment("html", "text/html", "page.htm", "<html><body>Hello.</body></html>")},
        {"clean", WithAttachment("clean", "application/zip", "notes.zip", StoredZip({{"notes.txt", "Nothing."}}))},
    };
    struct Run {
        std::map<std::string, std::string> where, header;
        std::map<std::string, std::vector<std::string>> lines;
        std::vector<std::string> leftovers;
    };
    auto run = [&](bool inMemory) {
        E2eInstall install("THREADS 1\r\n");
        install.WriteProductFile("scanners/AVG/db/local.ndb",
                                 "Mailvet.Test.Eicar:0:*:" + HexOf("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n");
        // A TEMPDIR where no folder can be made, and one where it can.
        const std::string blocked = install.dir.Write("plain-file", "not a folder") + "/scan";
        const std::string usable = install.dir / "scan";
        platform::CreateDirs(usable);
        install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL DEBUG\r\nVIRDIR virus\r\n"
                                              "BANEXT exe\r\nSKIPEXT gif\r\nPRESCAN ON\r\n" +
                                                  (inMemory ? "TEMPDIR " + blocked + "\r\n" : "TEMPDIR " + usable + "\r\nONACCESS ON\r\n"));
        const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
        for (const auto& [name, data] : messages) install.DropPair(name, envelope, data);
        install.Start();
        const std::string virdir = install.program + "/virus";
        auto settled = [&] {
            std::size_t done = install.Files(virdir, "*.hdr").size();
            for (const auto& n : install.Files(install.tree.spool, "x*.hdr"))
                if (n[0] == 'x') ++done;
            return done;
        };
        EXPECT_TRUE(E2eInstall::WaitFor([&] { return install.Drained() && settled() == messages.size(); }))
            << install.Output();
        EXPECT_EQ(install.Stop(), 0);
        Run out;
        const std::string log = TempDir::Slurp(install.product + "/logs/virus.log");
        const std::string root = install.dir.path();
        for (const auto& [name, data] : messages) {
            const bool held = platform::Exists(virdir + "/" + name + ".eml");
            out.where[name] = held ? "held" : platform::Exists(install.tree.spool + "/x" + name + ".eml") ? "passed" : "lost";
            const std::string text = TempDir::Slurp(held ? virdir + "/" + name + ".eml" : install.tree.spool + "/x" + name + ".eml");
            out.header[name] = HeaderValue(text, "X-Mailvet-Virus");
            std::vector<std::string> lines = MessageLines(log, name, root);
            // The TEMPDIR differs between the runs by design.
            const std::regex temp("<root>/plain-file/scan/|<root>/scan/");
            for (auto& line : lines) line = std::regex_replace(line, temp, "<temp>/");
            out.lines[name] = lines;
        }
        out.leftovers = install.WorkLeftovers();
        if (inMemory) {
            EXPECT_EQ(log.find("creating temp directory"), std::string::npos) << log;
        }
        return out;
    };
    const Run memory = run(true), folder = run(false);
    for (const auto& [name, data] : messages) {
        SCOPED_TRACE(name);
        EXPECT_EQ(memory.where.at(name), folder.where.at(name));
        EXPECT_EQ(memory.header.at(name), folder.header.at(name));
        EXPECT_EQ(memory.lines.at(name), folder.lines.at(name));
        EXPECT_GT(memory.lines.at(name).size(), 10u);
    }
    // What each message came to, so that the comparison is of real findings.
    const std::map<std::string, std::string> expected = {
        {"base64", "held"}, {"zipped", "held"}, {"tnef", "held"}, {"binhex", "held"}, {"uuencoded", "held"},
        {"banned", "held"}, {"jpeg", "held"},   {"html", "passed"}, {"clean", "passed"},
    };
    EXPECT_EQ(memory.where, expected);
    for (const char* name : {"base64", "zipped", "tnef", "binhex", "uuencoded"})
        EXPECT_NE(memory.header.at(name).find("Mailvet.Test.Eicar.UNOFFICIAL"), std::string::npos) << name;
    EXPECT_NE(memory.header.at("jpeg").find("JPEG Vulnerability"), std::string::npos) << memory.header.at("jpeg");
    EXPECT_EQ(memory.leftovers, std::vector<std::string>{});
    EXPECT_EQ(folder.leftovers, std::vector<std::string>{});
}
