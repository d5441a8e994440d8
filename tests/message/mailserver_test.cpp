/*
 * Checks how the mail server's settings are found and read, and how domains are looked up in its
 * list. The fixture installs a small server tree; a test changes files in it, loads the settings
 * and compares the shared values, the log or the fatal note. Return values differ between
 * functions: LoadMailServerInfo gives 0 on success, ReadMailConfigPath gives 1, and
 * CheckLocalDomain tells a domain from an alias. Shared values outlast a load, so tests that load
 * several times reset them in between. The domain tests run once for each list dialect.
 */
#include "message/mailserver.h"

#include <gtest/gtest.h>

#include <functional>

#include "mailserver_fixture.h"
#include "message/config_file.h"
#include "message/strings.h"
#include "platform/registry.h"

namespace {

using MailServerInfoTest = MailServerFixture;

TEST_F(MailServerInfoTest, ReadsTheConfigurationFile) {
    ASSERT_EQ(LoadMailServerInfo(), 0);
    auto& ms = MailServer();
    EXPECT_EQ(ms.HostName.Get(), "mail.example.test");
    EXPECT_EQ(ms.DnsServer.Get(), "127.0.0.1");
    EXPECT_EQ(ms.RunExecutable.Get(), "True");
    // SpoolPath and LogPath keep the closing separator from the file, while the folder values made
    // from the spool path have none.
    EXPECT_EQ(ms.SpoolPath.Get(), tree.root + "/Spool/");
    EXPECT_EQ(ms.SpoolDirectory.Get(), tree.spool);
    EXPECT_EQ(ms.ProcDirectory.Get(), tree.spool + "/proc");
    EXPECT_EQ(ms.LogPath.Get(), tree.root + "/Logs/");
    EXPECT_EQ(ms.ConfigFilePath.Get(), tree.configPath);
    EXPECT_EQ(ms.DomainListPath.Get(), tree.root + "/Service/domainlist.xml");
    EXPECT_EQ(ms.DomainListDialect.load(), 1);
    EXPECT_EQ(ms.CopyAllAccount.Get(), "no_copyall_account");
    std::string log = SpamLog();
    // The log shows each tag with its index, the tag, a label and the value found.
    EXPECT_NE(log.find("tag 0 [<hostName>][Host Name: ][mail.example.test]"), std::string::npos) << log;
    EXPECT_NE(log.find("tag 5 [<spoolPath>][Spool Path: ][" + tree.root + "/Spool/]"), std::string::npos);
    EXPECT_NE(log.find("DomainsPath [" + tree.root + "/Domains]"), std::string::npos);
}

TEST_F(MailServerInfoTest, SpoolPathWithOrWithoutTrailingSeparatorGivesTheSameProcFolder) {
    for (const char* spool : {"@/Spool", "@/Spool/", "@/Spool\\", "@\\Spool\\\\"}) {
        std::string value = spool;
        // The @ stands for the root of the installed tree, which is known only at run time.
        value.replace(0, 1, tree.root);
        std::string config = "<x><spoolPath>" + value + "</spoolPath></x>";
        ASSERT_TRUE(platform::WriteFile(tree.configPath, config));
        ResetMailServerSettings();
        ASSERT_EQ(LoadMailServerInfo(), 0) << spool;
        std::string proc = MailServer().ProcDirectory.Get();
        // The folder may be spelt differently depending on the separators given, so it is resolved
        // before the comparison.
        EXPECT_EQ(platform::Resolve(proc), tree.spool + "/proc") << spool;
        EXPECT_TRUE(MailServer().HostName.Get().empty());  // a missing tag leaves its field empty
    }
}

TEST_F(MailServerInfoTest, LongValuesAreCutToTheirFields) {
    // A host name of 300 characters is cut to 255 and loading still succeeds, unlike a spool path
    // that is too long, which ends start-up.
    std::string host(300, 'h');
    EditTree("Service/mailConfig.xml", "mail.example.test", host);
    ASSERT_EQ(LoadMailServerInfo(), 0);
    EXPECT_EQ(MailServer().HostName.Get(), std::string(255, 'h'));
}

// Spoils a fresh installation in one way per case and expects start-up to fail with a matching
// note in diags.txt. An empty note function stands for the common text about an unusable spool
// path, shared by the missing, unclosed, empty, relative, root-only and overlong paths.
TEST_F(MailServerInfoTest, FailuresEndStartUpWithTheFatalNote) {
    // Each note names what was missing and where: the file, its folder, the
    // setting that names it.
    struct Case {
        const char* name;
        std::function<void()> spoil;
        // A function and not a string, because the paths in the note belong to a tree that is
        // installed only inside the loop.
        std::function<std::string()> note;
    } cases[] = {
        {"no registry value",
         [&] { platform::registry::DeleteValue(kMailServerRegistryKey, kMailConfigValueName); },
         [&] {
             return "Cannot find SmarterMail configuration file: no MailConfigFilePath value under "
                    "Software\\Hollowbrook in the settings file " + platform::registry::StorePath();
         }},
        {"no domainlist.xml", [&] { platform::DeleteFile(tree.root + "/Service/domainlist.xml"); },
         [&] {
             return "Cannot find domainlist.xml beside the SmarterMail configuration file: " + tree.root +
                    "/Service/domainlist.xml";
         }},
        {"no configuration file", [&] { platform::DeleteFile(tree.configPath); },
         [&] { return "Cannot find SmarterMail configuration file " + tree.configPath; }},
        {"configuration file unreadable", [&] {
             platform::DeleteFile(tree.configPath);
             // A folder in place of the file: the path exists, so the search succeeds and only the
             // reading fails.
             platform::CreateDirs(tree.configPath);
         },
         [&] { return "Cannot read SmarterMail configuration file " + tree.configPath; }},
        {"no spool tag", [&] { EditTree("Service/mailConfig.xml", "<spoolPath>", "<spool>"); }, {}},
        {"spool tag not closed", [&] { EditTree("Service/mailConfig.xml", "</spoolPath>", "</spool>"); }, {}},
        {"empty spool path", [&] { EditTree("Service/mailConfig.xml", tree.root + "/Spool/", ""); }, {}},
        {"relative spool path", [&] { EditTree("Service/mailConfig.xml", tree.root + "/Spool/", "Spool"); }, {}},
        {"spool path is the root", [&] { EditTree("Service/mailConfig.xml", tree.root + "/Spool/", "\\"); }, {}},
        {"spool path too long",
         [&] { EditTree("Service/mailConfig.xml", tree.root + "/Spool/", "/" + std::string(260, 's')); }, {}},
    };
    const std::string diags = dir / "install/Mailvet/diags.txt";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMailServerSettings();
        // Each case gets a tree of its own. Installing it also puts back the registry value that
        // the first case deletes; otherwise the later cases would all report that one.
        tree = InstallMailServerTree(dir / c.name);
        platform::DeleteFile(diags);
        c.spoil();
        EXPECT_EQ(LoadMailServerInfoOrFail(), 1);
        const std::string note =
            c.note ? c.note() : "No usable spool path in SmarterMail configuration file " + tree.configPath;
        EXPECT_EQ(platform::ReadFile(diags).value_or("(none)"), "FATAL ERROR: " + note + "\r\n\r\n");
        // A failed start must not leave folders behind that later code could take for usable ones.
        EXPECT_TRUE(MailServer().SpoolDirectory.Get().empty());
        EXPECT_TRUE(MailServer().ProcDirectory.Get().empty());
    }
    EXPECT_NE(SpamLog().find("LoadInfoFromXML return FALSE"), std::string::npos);
}

TEST_F(MailServerInfoTest, SuccessWritesNoFatalNote) {
    EXPECT_EQ(LoadMailServerInfoOrFail(), 0);
    EXPECT_FALSE(platform::Exists(dir / "install/Mailvet/diags.txt"));
}

// Dialect 1 needs the DomainList tag on the second line, in this exact case, with leading blanks
// allowed. If the tag shares the first line with the XML header, the second line holds something
// else and the dialect is 0, as it is for an empty file.
TEST_F(MailServerInfoTest, DomainListDialectComesFromItsSecondLine) {
    struct Case {
        const char* text;
        int dialect;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\r\n<DomainList>\r\n", 1},
        {"<?xml version=\"1.0\"?>\n  <DomainList>\n", 1},
        {"<?xml version=\"1.0\"?><DomainList>\r\n<Domain />\r\n", 0},
        {"<?xml version=\"1.0\"?>\r\n<domainlist>\r\n", 0},
        {"", 0},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(platform::WriteFile(tree.root + "/Service/domainlist.xml", c.text));
        // 7 is neither dialect, so a call that left the field alone would be noticed.
        MailServer().DomainListDialect = 7;
        std::string path;
        EXPECT_EQ(ReadMailConfigPath(path), 1) << c.text;
        EXPECT_EQ(path, tree.configPath);
        EXPECT_EQ(MailServer().DomainListDialect.load(), c.dialect) << c.text;
    }
}

// The first opening tag counts, and the closing tag is looked for after it, so a closing tag that
// comes earlier does not help. An empty element is a success and empties the value; a failure
// leaves the value as it was.
TEST(FindTagValue, TakesTheTextUpToTheClosingTag) {
    std::string value = "kept";
    EXPECT_TRUE(FindTagValue("<a><dns1>10.0.0.1</dns1><dns1>x</dns1>", "<dns1>", value));
    EXPECT_EQ(value, "10.0.0.1");
    EXPECT_TRUE(FindTagValue("<dns1></dns1>", "<dns1>", value));
    EXPECT_EQ(value, "");
    // Set again so that the three failures below can be seen to leave it untouched.
    value = "kept";
    EXPECT_FALSE(FindTagValue("<DNS1>x</DNS1>", "<dns1>", value));  // with regard to case
    EXPECT_FALSE(FindTagValue("<dns1>x", "<dns1>", value));
    EXPECT_FALSE(FindTagValue("</dns1><dns1>", "<dns1>", value));
    EXPECT_EQ(value, "kept");
}

// Domain look-ups run against both dialects of the same list.
class DomainListTest : public MailServerFixture, public ::testing::WithParamInterface<int> {
protected:
    int Dialect() const override { return GetParam(); }
    void SetUp() override {
        // The base SetUp calls Dialect(), so the tree is written in the dialect of the parameter
        // before the settings are loaded.
        MailServerFixture::SetUp();
        ASSERT_EQ(LoadMailServerInfo(), 0);
        // Loading works the dialect out from the file, so this proves the tests really run on the
        // list they ask for. A failure here keeps the test body from running.
        ASSERT_EQ(MailServer().DomainListDialect.load(), GetParam());
    }
};

TEST_P(DomainListTest, CheckLocalDomain) {
    const std::string example = tree.root + "/Domains/example.test";
    const std::string other = tree.root + "/Domains/other.test";
    // Result 1 is a domain of the list, 2 an alias and 0 no match. Case is ignored and a leading
    // "mail." is accepted, but a name that is only part of a listed one does not match. An alias
    // yields the name and folder of its domain: alias.test gives example.test. DomainFolder
    // changes only when a folder is found, so third.test and nofolder.test are local and still
    // leave "before".
    struct Case {
        const char* domain;
        int result;
        const char* canonical;
        std::string folder;  // DomainFolder afterwards (it starts as "before")
    } cases[] = {
        {"example.test", 1, "example.test", example},
        {"EXAMPLE.Test", 1, "example.test", example},
        {"mail.example.test", 1, "example.test", example},
        {"MAIL.other.test", 1, "other.test", other},
        {"xample.test", 0, "", "before"},
        {"example.tes", 0, "", "before"},
        {"alias.test", 2, "example.test", example},
        {"Shop.test", 2, "other.test", other},
        {"late.test", 0, "", "before"},  // an alias after the first domain is not looked at
        {"third.test", 1, "third.test", "before"},
        {"nofolder.test", 1, "nofolder.test", "before"},
        {"forwarded.test", 0, "", "before"},
        {"", 0, "", "before"},
    };
    // The second pass is answered from what the first one worked out.
    for (int pass = 0; pass < 2; ++pass)
        for (auto& c : cases) {
            Core().paths.DomainFolder = "before";
            // Preset so that the cases without a match show the name being emptied and not just
            // left alone.
            std::string canonical = "junk";
            EXPECT_EQ(CheckLocalDomain(Core().paths, c.domain, canonical), c.result) << c.domain << " pass " << pass;
            EXPECT_EQ(canonical, c.canonical) << c.domain << " pass " << pass;
            EXPECT_EQ(Core().paths.DomainFolder, c.folder) << c.domain << " pass " << pass;
        }
    std::string log = SpamLog();
    // The word is spelt here as the log writes it, so the two have to be changed together.
    EXPECT_NE(log.find("Cheking the Domain"), std::string::npos);
    EXPECT_NE(log.find("Complete checking domain"), std::string::npos);
}

TEST_P(DomainListTest, MissingDomainListFindsNothingAndKeepsCanonical) {
    platform::DeleteFile(tree.root + "/Service/domainlist.xml");
    std::string canonical = "unchanged";
    EXPECT_EQ(CheckLocalDomain(Core().paths, "example.test", canonical), 0);
    // With no list to read the name is left as it was, whereas a list without a match empties it.
    EXPECT_EQ(canonical, "unchanged");
}

TEST_P(DomainListTest, AChangedListCountsForTheNextLookUp) {
    const std::string list = tree.root + "/Service/domainlist.xml";
    std::string canonical;
    // This look-up leaves an answer behind that the changed list must make void.
    ASSERT_EQ(CheckLocalDomain(Core().paths, "example.test", canonical), 1);
    std::string text = platform::ReadFile(list).value_or("");
    // Rewritten in place with the same size: only its stamp tells the change.
    ASSERT_NE(text.find("example.test"), std::string::npos);
    // Both names have twelve characters, so the file keeps its size. The loop ends because the new
    // name does not contain the old one.
    for (std::size_t at; (at = text.find("example.test")) != std::string::npos;) text.replace(at, 12, "exampla.test");
    ASSERT_TRUE(platform::WriteFile(list, text));
    EXPECT_EQ(CheckLocalDomain(Core().paths, "example.test", canonical), 0);
    EXPECT_EQ(CheckLocalDomain(Core().paths, "exampla.test", canonical), 1);
    platform::DeleteFile(list);
    // Deleting the list counts as a change too: the positive answer from just before is not given
    // again.
    EXPECT_EQ(CheckLocalDomain(Core().paths, "exampla.test", canonical), 0);
}

TEST_P(DomainListTest, IsForwardedDomain) {
    struct Case {
        const char* domain;
        int result;
    } cases[] = {{"forwarded.test", 1}, {"FORWARDED.Test", 1}, {"example.test", 0}, {"orwarded.test", 0}, {"", 0}};
    for (auto& c : cases) {
        std::string out = "none";
        EXPECT_EQ(IsForwardedDomain(c.domain, out), c.result) << c.domain;
        // On a match the name comes back as the caller wrote it, so FORWARDED.Test keeps its
        // capitals. Without a match the output is not touched.
        EXPECT_EQ(out, c.result ? std::string(c.domain) : "none");
    }
    platform::DeleteFile(tree.root + "/Service/domainForwarding.xml");
    std::string out;
    EXPECT_EQ(IsForwardedDomain("forwarded.test", out), 0);
}

// The parameter is the dialect number itself, so each test above runs once on a list of either
// kind.
INSTANTIATE_TEST_SUITE_P(BothDialects, DomainListTest, ::testing::Values(1, 0));

}  // namespace

// A configuration file that is no well-formed XML is named with the line
// where it breaks; its values are read by their tags all the same.
TEST_F(MailServerInfoTest, AConfigurationFileThatDoesNotParseIsNamed) {
    // Each case makes one replacement in the file and names the expected complaint. The first
    // replaces a tag with itself, so it takes the same path without damage and must give no
    // warning. An element left open at the end of the file is reported where it was opened.
    const struct {
        const char* name;
        const char* from;
        const char* to;
        const char* what;  // null: no warning
        int line;
        const char* text;
    } cases[] = {
        {"well-formed", "<hostName>", "<hostName>", nullptr, 0, ""},
        {"misspelt", "127.0.0.1</dns1>", "127.0.0.1</dns2>", "</dns2> closes <dns1>", 4, "  <dns1>127.0.0.1</dns2>"},
        {"unclosed", "<logPath>", "<logPath><x>", "</logPath> closes <x>", 9, "  <logPath><x>@ROOT@/Logs/</logPath>"},
        {"unended", "</mailConfig>", "", "<mailConfig> is never closed", 2, "<mailConfig>"},
        {"comment", "<hostName>", "<!-- <hostName>", "a comment does not end", 3,
         "  <!-- <hostName>mail.example.test</hostName>"},
    };
    // The warning names the file relative to the install folder. Setting that to the test folder
    // puts the trees below it and makes the expected path start with the case name.
    SetInstallDirectory(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMailServerSettings();
        tree = InstallMailServerTree(dir / c.name);
        EditTree("Service/mailConfig.xml", c.from, c.to);
        // Loading must succeed in spite of the damage, because values are found by searching for
        // their tags and the spool path is intact in all cases.
        ASSERT_EQ(LoadMailServerInfo(), 0);
        std::vector<std::string> warnings;
        {
            // Warnings are gathered while this object exists; the block ends it before the list is
            // compared.
            ConfigWarningCollector collect(warnings);
            CheckMailConfigXml();
        }
        std::vector<std::string> expected;
        if (c.what) {
            std::string text = c.text;
            // The quoted line of the log path contains the tree root, which differs from case to
            // case and is filled in here.
            if (const std::size_t at = text.find("@ROOT@"); at != std::string::npos) text.replace(at, 6, tree.root);
            expected.push_back(std::string("The SmarterMail configuration file does not parse: ") + c.what +
                               "; its values are read as they stand (" + c.name + "/Service/mailConfig.xml line " +
                               std::to_string(c.line) + ": " + text + ")");
        }
        // Comparing whole lists also catches a second warning, or one for the undamaged file.
        EXPECT_EQ(warnings, expected);
        EXPECT_EQ(MailServer().SpoolDirectory.Get(), tree.spool);
    }
}
