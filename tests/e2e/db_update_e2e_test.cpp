// The virus-database update through the real binary: a scripted update
// server in a process of its own offers a database with a new signature;
// the first pass fetches it, the dispatch loop puts it in place, and a
// message carrying the new marker is then held by the built-in engine.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "platform/process.h"
#include "support/base64.h"
#include "support/eicar.h"

#ifndef MAILVET_UPDATE_SERVER_BINARY
#error "MAILVET_UPDATE_SERVER_BINARY must name the scripted update server"
#endif

namespace {

const char* const kVirusCfg =
    "LOGFILE Mailvet\\logs\\virus.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "VIRDIR virus\r\n";

// The signature and the attachment are both built from this one text, so they cannot drift apart.
const std::string kMarker = "marker of the freshly updated database";

// Builds one line of a signature file. The marker is written in hex, and the star lets it match at
// any offset, which the test needs because the marker stands in the middle of the attachment. The
// closing newline lets signatures be joined into one database.
std::string Signature(const std::string& name, const std::string& marker) {
    return name + ":0:*:" + HexOf(marker) + "\n";
}

// The attachment travels in base64, so the marker does not appear in the raw message. The engine
// finds it only once the part has been decoded.
std::string MessageWith(const std::string& name, const std::string& attachment) {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + name +
           "\r\nMessage-ID: <" + name + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part-b\"\r\n\r\n"
           "--part-b\r\nContent-Type: text/plain\r\n\r\nThe file you asked for.\r\n"
           "--part-b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
           Base64Encode(attachment) + "\r\n--part-b--\r\n";
}

}  // namespace

// The order of the steps carries this test: the server must run before its port can be configured,
// and the new database must be installed before the message that needs it is dropped.
TEST(DatabaseUpdateE2e, TheFirstPassFetchesAndInstallsANewDatabase) {
    E2eInstall install;
    const std::string db = install.product + "/scanners/AVG/db";
    const std::string oldDatabase = Signature("Mailvet.Test.Old", "marker of the old database");
    // The offered database keeps the old signature and adds one, so its content differs from the
    // installed file and the wait below can tell the two apart.
    const std::string newDatabase = oldDatabase + Signature("Mailvet.Test.Update", kMarker);
    install.WriteProductFile("scanners/AVG/db/local.ndb", oldDatabase);
    const std::string offered = install.dir.Write("offered/local.ndb", newDatabase);
    const std::string portFile = install.dir / "server.port";

    platform::Process server;
    int err = 0;
    ASSERT_TRUE(server.Start({MAILVET_UPDATE_SERVER_BINARY, portFile, "local.ndb=" + offered}, "", &err)) << err;
    // The port file appears only once the server has started, so its existence is the signal that
    // the port can be read.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return platform::Exists(portFile); })) << "the update server did not start";
    const std::string port = TempDir::Slurp(portFile);

    // Written only now because the port is not known earlier, and before the start so that the
    // first pass already finds the update server.
    install.WriteProductFile("Mailvet.CFG", "WAITFORMAIL 50\r\nWAITFORTHREADS 10\r\nAVGUPDATE ON\r\n"
                                            "AVGUPDATESERVER 127.0.0.1\r\nAVGUPDATEPORT " + port + "\r\n");
    install.WriteProductFile("Virus.CFG", kVirusCfg);
    install.Start();
    // Comparing the whole content shows that the fetched file is complete and installed. The
    // second condition waits until the ".1" copy is gone as well.
    EXPECT_TRUE(E2eInstall::WaitFor([&] {
        return TempDir::Slurp(db + "/local.ndb") == newDatabase && !platform::Exists(db + "/local.ndb.1");
    })) << install.Logs();

    // Dropped any earlier, the message could be scanned with the old database, which does not know
    // the marker, and would not be held.
    install.DropPair("carrier", Envelope("sender@sender.test", "alice@example.test"),
                     MessageWith("carrier", "The text " + kMarker + " is in here."));
    const std::string virdir = install.program + "/virus";
    EXPECT_TRUE(E2eInstall::WaitFor([&] { return install.Drained() && platform::Exists(virdir + "/carrier.eml"); }))
        << install.Logs();
    EXPECT_EQ(install.Stop(), 0);
    const std::string held = TempDir::Slurp(virdir + "/carrier.eml");
    // The reported name is the signature's own name with a suffix added by the engine. It comes
    // from the added signature, so the hit proves that the new database was in use.
    EXPECT_NE(held.find("X-Mailvet-Virus: Detected Mailvet.Test.Update.UNOFFICIAL"), std::string::npos) << held;
    EXPECT_NE(install.Logs().find("Virus database file local.ndb fetched: "), std::string::npos) << install.Logs();
    // Only the installed file is left: no ".0" or ".1" copy.
    EXPECT_EQ(platform::ListFiles(db, "*"), std::vector<std::string>{"local.ndb"});
}
