/*
 * Feeds short Virus.CFG texts to the configuration reader and checks the settings, log lines and
 * warnings that result. The table-driven tests pass their cases to RunCases, which starts a fresh
 * message and log, loads the text through Load and then runs the case's own check. Two later tests
 * work differently: one compares a text snapshot of the settings with and without a mistaken line,
 * the other separates reading the file from storing its values. BUILTINSCANNER, DAISYCHAIN,
 * StatisticsOn and the fake clock belong to the process rather than to a message, so tests that
 * change them put them back at the end.
 */
#include "virus/virus_cfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/config_file.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "virus_fixture.h"

namespace {

// One configuration text and what it must lead to. The check runs after the load; every text in
// logHas must then occur somewhere in the log, in no particular order, and an empty list asks
// nothing of the log.
struct Case {
    const char* name;
    std::string cfg;
    std::function<void()> check;
    std::vector<std::string> logHas;
};

// The checks capture locals of the test by reference, so a table has to be run inside the test
// that builds it and not kept for later.
class VirusCfgTest : public VirusFixture {
protected:
    // Each case reads its file into a fresh context with a fresh log.
    void RunCases(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            NewMessage();
            ClearLog();
            // A failed load ends RunCases, so the remaining rows are not run. The test that called
            // it goes on with its next statement, because ASSERT only leaves the function it
            // stands in.
            ASSERT_EQ(Load(c.cfg), 1);
            c.check();
            std::string text = Log();
            for (const auto& want : c.logHas) EXPECT_NE(text.find(want), std::string::npos) << "log lacks: " << want;
        }
    }
    // Replaces the file of the previous case and returns what LoadConfig returns: 1 when the file
    // was read, 0 when there is none.
    int Load(const std::string& text) {
        dir.Write("Mailvet/Virus.CFG", text);
        return LoadConfig();
    }
    // Appends a running number directly to the last word, which keeps the lines distinct: "SKIPEXT
    // e" with count 3 gives e0, e1 and e2, and "VIRUSCODE4 1" gives the codes 10, 11 and so on.
    // Tests use it to go past a limit and to see which entries survived.
    static std::string Lines(const std::string& line, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += line + std::to_string(i) + "\r\n";
        return out;
    }
};

}  // namespace

TEST_F(VirusCfgTest, MissingFileTurnsScanningOff) {
    // The bit must be set beforehand, or finding it cleared after the load would prove nothing. No
    // file has been written at this point.
    ASSERT_EQ(Core().worker.installed & kVirusScan, kVirusScan);
    EXPECT_EQ(LoadConfig(), 0);
    EXPECT_EQ(Core().worker.installed & kVirusScan, 0);
}

TEST_F(VirusCfgTest, ScannerSlotsAndCodes) {
    // The settings are fetched at the moment of each call, so a check sees the state of its own
    // row and not that of the message current when the table was built.
    auto s = [this]() -> VirusSettings& { return virus.settings; };
    // Takes the slot number as written in the file, counted from 1, so slot(3) is scanners[2]. The
    // log's code summary counts from 0 instead and calls the first slot "Scanner 0".
    auto slot = [&](int n) -> ScannerSlot& { return s().scanners[static_cast<std::size_t>(n - 1)]; };
    using V = std::vector<int>;
    // The file is really created, because the rows below depend on whether a program path exists.
    // Its folders contain blanks: unquoted, the path is reported as an error yet stored whole;
    // quoted, it raises no message.
    const std::string program = dir.Write("Program Files/av scan/av.exe", "#!/bin/sh\n");
    std::vector<Case> cases = {
        {"two SCANFILE lines fill slot 1 twice", "SCANFILE a\r\nSCANFILE b\r\n",
         [&] {
             EXPECT_EQ(slot(1).command, "b");
             // The count follows the accepted SCANFILE lines, not the slots in use. Two lines
             // without a number both go to slot 1, leaving slot 2 empty while the count says 2,
             // which is what the expected warning is about.
             EXPECT_EQ(s().scannerCount, 2);
         },
         {"Setting Scan File 1 to a.", "Setting Scan File 1 to b.",
          "WARNING: Scanner 1 is set a second time, so one of scanners 1 to 2 has no command and every scan fails "
          "(Mailvet/Virus.CFG line 2: SCANFILE b)"}},
        {"slot number, 0 and 1", "SCANFILE3 c:\\av\\scan.exe /all\r\nSCANFILE0 x.exe\r\nSCANFILE1 y.exe\r\n",
         [&] {
             EXPECT_EQ(slot(3).command, "c:\\av\\scan.exe /all");
             // Number 0 means slot 1 as well, so the later SCANFILE1 line replaces x.exe. Slot 2
             // stays unused although the count is 3.
             EXPECT_EQ(slot(1).command, "y.exe");
             EXPECT_EQ(s().scannerCount, 3);
         },
         {"Setting Scan File 3 to c:\\av\\scan.exe /all."}},
        {"slot above 5 refused", "SCANFILE6 x.exe\r\nVIRUSCODE7 3\r\nOKCODE9 1\r\nREPORT6 found\r\n",
         [&] {
             // Lines with a slot number above 5 are dropped before they count. The refused
             // VIRUSCODE7 does not stop slot 1 from getting its default code either.
             EXPECT_EQ(s().scannerCount, 0);
             for (int i = 1; i <= 5; ++i) EXPECT_TRUE(slot(i).command.empty());
             EXPECT_EQ(slot(1).virusCodes, V{13});
         },
         {"WARNING: SCANFILE6 names no scanner slot", "WARNING: VIRUSCODE7 names no scanner slot"}},
        {"blank in the program path", "SCANFILE " + program + " /s\r\n",
         [&] { EXPECT_EQ(slot(1).command, program + " /s"); },
         {"ERROR: SCANFILE option must not have any spaces in the pathname"}},
        // A program without a dot in its path, an existing one quoted, a
        // missing one: none is a path split at a blank.
        {"program paths that are whole",
         "SCANFILE1 /bin/sh --no-summary -i --log=report.txt %MAILVETSCANDIR%\r\nSCANFILE2 \"" + program +
             "\" /s\r\nSCANFILE3 /no/such/scanner --x\r\nSCANFILE4 sh -c x\r\n",
         [&] {
             EXPECT_EQ(s().scannerCount, 4);
             // The absence of a message has to be checked here, since logHas can only ask for
             // texts that are present.
             EXPECT_EQ(Log().find("must not have any spaces"), std::string::npos) << Log();
         },
         {}},
        {"more than five SCANFILE lines", Lines("SCANFILE2 s", 7),
         [&] { EXPECT_EQ(s().scannerCount, 5); }, {"WARNING: More than 5 SCANFILE lines"}},
        {"virus codes by slot", "VIRUSCODE2 0\r\nVIRUSCODE2 x\r\nVIRUSCODE 5\r\nVIRUSCODE1 6\r\nVIRUSCODE3 -2\r\n",
         [&] {
             // Zero is a valid virus code and is kept, while the line with x adds nothing.
             EXPECT_EQ(slot(2).virusCodes, V{0});
             // A VIRUSCODE line without a number belongs to slot 1 and adds to the list in file
             // order. As soon as slot 1 has a code of its own, the default 13 is not added.
             EXPECT_EQ(slot(1).virusCodes, (V{5, 6}));
             EXPECT_EQ(slot(3).virusCodes, V{-2});
         },
         {"WARNING: BOGUS VIRUSCODE LINE [x]"}},
        {"no VIRUSCODE gives slot 1 the code 13", "OKCODE2 1\r\n",
         [&] {
             EXPECT_EQ(slot(1).virusCodes, V{13});
             // The default is given to slot 1 alone; a slot that has only an OKCODE keeps an empty
             // list of virus codes.
             EXPECT_TRUE(slot(2).virusCodes.empty());
             EXPECT_EQ(slot(2).okCodes, V{1});
         },
         {}},
        {"codes past the table", Lines("VIRUSCODE4 1", 22),
         [&] { EXPECT_EQ(slot(4).virusCodes.size(), kMaxScannerCodes); }, {"WARNING: Scanner 4 already has 20"}},
        {"report text cut to 63", "REPORT2 " + std::string(80, 'r') + "\r\n",
         [&] { EXPECT_EQ(slot(2).report, std::string(63, 'r')); }, {"CFG: Setting report parse 2 to rrr"}},
        {"scanner code summary", "SCANFILE a.exe\r\nVIRUSCODE 1\r\nVIRUSCODE 2\r\nOKCODE 0\r\n", [] {},
         {"Scanner 0 Virus Codes: 1 2 .  OK Codes: 0 "}},
    };
    RunCases(cases);
}

TEST_F(VirusCfgTest, LogFileDatesAndLevels) {
    // Month 3, day 7 and year 2024 have different digits, so a swapped order or a missing leading
    // zero would show in the file name.
    platform::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 7;
    platform::SetFakeClock(t);
    const std::string install = dir.path();
    auto logPath = [] { return Core().log.virusLogPath; };
    std::vector<Case> cases = {
        {"four # under the install folder", "LOGFILE logs\\virus####.log\r\n",
         [&] { EXPECT_EQ(logPath(), install + "/logs/virus0307.log"); }, {}},
        {"eight # give the whole year", "LOGFILE " + install + "/v########.log\r\n",
         [&] { EXPECT_EQ(logPath(), install + "/v03072024.log"); }, {}},
        {"six # give MMDD and two year digits", "LOGFILE /x/v######.log\r\n",
         [&] { EXPECT_EQ(logPath(), "/x/v030720.log"); }, {}},
        {"only the first run is replaced", "LOGFILE /x/a####b####.log\r\n",
         [&] { EXPECT_EQ(logPath(), "/x/a0307b####.log"); }, {}},
        {"no date", "LOGFILE /x/v.log\r\n", [&] { EXPECT_EQ(logPath(), "/x/v.log"); }, {}},
    };
    RunCases(cases);
    // The fake clock is process-wide, so it is removed here before it can affect the tests that
    // follow.
    platform::SetFakeClock(std::nullopt);

    // Words are accepted in any case, MID and MEDIUM mean the same level, and an unknown word such
    // as NONE falls back to HIGH, which is 50.
    struct Level {
        const char* word;
        int level;
        const char* line;
    } levels[] = {
        {"ERROR", 10, "Log Level set to ERROR"},      {"warning", 20, "Log Level set to WARNING"},
        {"LOW", 30, "Log Level set to LOW"},          {"MID", 40, "Log Level set to MID"},
        {"MEDIUM", 40, "Log Level set to MEDIUM"},    {"HIGH", 50, "Log Level set to HIGH"},
        {"DEBUG", 100, "Log Level set to DEBUG"},
        {"NONE", 50, "Warning: Log Level in CFG file invalid; setting to HIGH level."},
    };
    for (const auto& l : levels) {
        SCOPED_TRACE(l.word);
        ResetMessage();
        // Each word gets its own log file, because the notice is written only when the file does
        // not exist yet; with a shared file only the first word would produce one.
        std::string log = dir / (std::string("level-") + l.word + ".log");
        // LOGFILE has to come before LOGLEVEL, since log settings act on the lines that follow
        // them and the notice must land in this row's file.
        Load("LOGFILE " + log + "\r\nLOGLEVEL " + l.word + "\r\n");
        EXPECT_EQ(Core().log.virusLevel, l.level);
        // The notice is a warning-level line: a log set to ERROR leaves it out.
        EXPECT_EQ(TempDir::Slurp(log).find(l.line) != std::string::npos, l.level >= LOG_WARNING);
        // Written only while the log file does not exist yet.
        ResetMessage();
        Load("LOGFILE " + log + "\r\nLOGLEVEL " + l.word + "\r\n");
        std::string text = TempDir::Slurp(log);
        // Equal first and last positions mean the notice occurs at most once after the second
        // load. For ERROR both searches find nothing, and the comparison holds as well.
        EXPECT_EQ(text.find(l.line), text.rfind(l.line));
    }
}

// The caps do not all act alike. Most lists drop what comes after the limit, but the forging virus
// list is emptied when it is full: of 201 lines, Klez0 to Klez199 are discarded and Klez200 is
// left alone.
TEST_F(VirusCfgTest, ListsAndTheirCaps) {
    auto s = [this]() -> VirusSettings& { return virus.settings; };
    using S = std::vector<std::string>;
    // Text settings have limits too. Three SUBJECT lines of 201 characters make 603 and are cut to
    // 511. A long FOOTERIN line counts 1000 letters, one digit and CR LF, 1003 in all; four make
    // 4012, and the fifth would pass 4095, so it is left out whole.
    std::vector<Case> cases = {
        {"SKIPEXT cut to 9, at most 199", "SKIPEXT abcdefghijkl\r\n" + Lines("SKIPEXT e", 250),
         [&] {
             // The first line and e0 to e197 make up the 199 entries, so e198 and later are the
             // ones dropped. The size is asserted because the first and last elements are read
             // next.
             ASSERT_EQ(s().skipExtensions.size(), kMaxListedExtensions);
             EXPECT_EQ(s().skipExtensions[0], "abcdefghi");
             EXPECT_EQ(s().skipExtensions.back(), "e197");
         },
         {"Skip Extensions: abcdefghi e0 "}},
        {"BANEXT EZIP is listed and bans encrypted archives", "BANEXT exe\r\nBANEXT ezip\r\n",
         [&] {
             // The word ezip does two things: it stays in the list like any other extension and
             // also sets the flag for encrypted archives.
             EXPECT_EQ(s().banExtensions, (S{"exe", "ezip"}));
             EXPECT_EQ(s().banEncryptedArchives, 1);
         },
         {"2 Ban Extensions: exe ezip "}},
        {"BANNAME to the end of the line, at most 99", "BANNAME my file.exe\r\n" + Lines("BANNAME n", 120),
         [&] {
             // The table holds 121 names against a limit of 99. The first one contains a blank and
             // must survive as a single entry, as the value runs to the end of the line.
             ASSERT_EQ(s().banNames.size(), kMaxBanNames);
             EXPECT_EQ(s().banNames[0], "my file.exe");
         },
         {}},
        {"AAV_BOUNCEEXT takes every token", "AAV_BOUNCEEXT exe com pif scr bat\r\n",
         [&] { EXPECT_EQ(s().bounceExtensions, (S{"exe", "com", "pif", "scr", "bat"})); },
         {"Got BOUNCEEXT", "Token=exe.", "Token=bat."}},
        {"FORGINGVIRUS list is emptied at 200", Lines("FORGINGVIRUS Klez", 201),
         [&] { EXPECT_EQ(s().forgingViruses, S{"Klez200"}); }, {"Too many forging viruses listed"}},
        {"FORGINGVIRUS cut to 29", "FORGINGVIRUS " + std::string(40, 'v') + "\r\n",
         [&] { EXPECT_EQ(s().forgingViruses, S{std::string(29, 'v')}); }, {}},
        {"ALLOWVULNERABILITIESFROM keeps 99", Lines("ALLOWVULNERABILITIESFROM a", 100),
         [&] { EXPECT_EQ(s().exemptSenders.size(), kMaxExemptSenders); }, {"Allowing vulnerabilities from a99."}},
        {"ALLOWVULNERABILITIESTO keeps 100 and drops the next", Lines("ALLOWVULNERABILITIESTO b", 101),
         [&] { EXPECT_EQ(s().exemptRecipients.size(), kMaxExemptRecipients); },
         {"Maximum number of ALLOWVULNERABILITIESTO lines reached.", "[ b100 ] will not be allow Vulnerabilities."}},
        {"SUBJECT lines join, capped at 511", "SUBJECT [VIRUS]\r\nSUBJECT  found\r\n",
         [&] { EXPECT_EQ(s().subjectText, "[VIRUS]found"); }, {"Setting SUBJECT to [VIRUS]."}},
        {"SUBJECT total cap", Lines("SUBJECT " + std::string(200, 's'), 3),
         [&] { EXPECT_EQ(s().subjectText.size(), kSubjectTextMax); }, {}},
        {"FOOTERIN and FOOTEROUT lines end in CR LF", "FOOTERIN Scanned by Mailvet\r\nFOOTERIN Line 2\r\nFOOTEROUT out\r\n",
         [&] {
             // Each FOOTERIN line adds its text and its own CR LF to what is already there, so the
             // footer keeps the order of the file.
             EXPECT_EQ(s().footerIn, "Scanned by Mailvet\r\nLine 2\r\n");
             EXPECT_EQ(s().footerOut, "out\r\n");
         },
         {"Scanned by Mailvet"}},
        {"text to the end of the line stops at a non-ASCII byte", "FOOTERIN caf\xc3\xa9 ok\r\n",
         [&] { EXPECT_EQ(s().footerIn, "caf\r\n"); }, {}},
        {"FOOTERIN total cap", Lines("FOOTERIN " + std::string(1000, 'f'), 5),
         [&] { EXPECT_EQ(s().footerIn.size(), 4 * 1003u); }, {"WARNING: FOOTERIN text longer than 4095"}},
    };
    RunCases(cases);
}

TEST_F(VirusCfgTest, SwitchesAndValues) {
    auto s = [this]() -> VirusSettings& { return virus.settings; };
    const std::string install = dir.path();
    // The time-out of 4294968 seconds is chosen for its product: 4294968000 milliseconds is 704
    // more than 2 to the power of 32, so unlimited 32-bit arithmetic would leave a time-out of 704
    // milliseconds. Values below 10 are refused and leave the default of 30000, whereas values
    // above 3600 are replaced by 3600.
    std::vector<Case> cases = {
        {"directions",
         "INCOMING OFF\r\nOUTGOING off\r\n",
         [&] { EXPECT_EQ(virus.scan.scanSwitches, kScanNoIncoming | kScanNoOutgoing); },
         {"Incoming E-mail scanning turned OFF", "Outgoing E-mail scanning turned OFF"}},
        {"direction back on",
         "INCOMING OFF\r\nINCOMING ON\r\n",
         [&] { EXPECT_EQ(virus.scan.scanSwitches, 0); },
         {"Incoming E-mail scanning turned ON"}},
        {"ONACCESS",
         "ONACCESS ON\r\nONACCESS maybe\r\n",
         [&] { EXPECT_EQ(s().ONACCESS, 1); },
         {"WARNING: ONACCESS should be ON or OFF; not maybe."}},
        {"SCANNERTIMEOUT below 10 leaves it",
         "SCANNERTIMEOUT 5\r\n",
         [&] { EXPECT_EQ(s().scannerTimeoutMs, 30000); },
         {"WARNING: Not Setting scanner timeout to 5 seconds; 10 is minimum"}},
        {"SCANNERTIMEOUT 60",
         "SCANNERTIMEOUT 60\r\n",
         [&] { EXPECT_EQ(s().scannerTimeoutMs, 60000); },
         {"Setting scanner timeout to 60 seconds"}},
        // Past an hour the hour is used, so the time-out in milliseconds never wraps.
        {"SCANNERTIMEOUT above an hour",
         "SCANNERTIMEOUT 4294968\r\n",
         [&] { EXPECT_EQ(s().scannerTimeoutMs, 3600000); },
         {"SCANNERTIMEOUT 4294968 is above 3600 seconds; 3600 used (Mailvet/Virus.CFG line 1: SCANNERTIMEOUT 4294968)",
          "Setting scanner timeout to 3600 seconds"}},
        {"SCANNERTIMEOUT of an hour",
         "SCANNERTIMEOUT 3600\r\n",
         [&] { EXPECT_EQ(s().scannerTimeoutMs, 3600000); },
         {"Setting scanner timeout to 3600 seconds"}},
        {"SLEEP in seconds", "SLEEP 2\r\n", [&] { EXPECT_EQ(s().sleepMs, 2000); }, {}},
        {"negative SLEEP is 0", "SLEEP -3\r\n", [&] { EXPECT_EQ(s().sleepMs, 0); }, {}},
        {"MAXATONCE", "MAXATONCE 3\r\n", [&] { EXPECT_EQ(s().MAXATONCE, 3); }, {"Setting MAXATONCE to 3."}},
        {"on-only switches",
         "EXITSCANONVIRUSDETECT ON\r\nPRESCAN on\r\nBANCLSID ON\r\nDELETEVIRUSES ON\r\n"
         "DELETEVULNERABILITIES ON\r\nDELIVERERRORS ON\r\nBANZIPEXTS ON\r\nBANEZIPEXTS ON\r\n",
         [&] {
             // Each switch is 1 when on, so the sum of 8 shows that all eight lines were taken,
             // including the one written in lower case.
             EXPECT_EQ(s().EXITSCANONVIRUSDETECT + s().PRESCAN + s().BANCLSID + s().DELETEVIRUSES +
                           s().DELETEVULNERABILITIES + s().DELIVERERRORS + s().BANZIPEXTS + s().BANEZIPEXTS,
                       8);
         },
         {}},
        {"ON-only switches ignore OFF",
         "PRESCAN OFF\r\nBANCRVIRUSES ON\r\n",
         [&] {
             // These two start from opposite defaults, PRESCAN at 0 and BANCRVIRUSES at 1, and
             // each line asks for the value already in force, so neither setting moves.
             EXPECT_EQ(s().PRESCAN, 0);
             EXPECT_EQ(s().BANCRVIRUSES, 1);
         },
         {}},
        {"off-only switches",
         "BANCRVIRUSES OFF\r\nBANPARTIAL OFF\r\nAUTOFORGE OFF\r\n",
         [&] {
             EXPECT_EQ(s().BANCRVIRUSES, 0);
             EXPECT_EQ(s().BANPARTIAL, 0);
             EXPECT_EQ(s().AUTOFORGE, 0);
             // AUTOFORGE OFF reaches beyond the settings: it also sets this field of the virus
             // state to 0, which is -1 as long as no file has been stored.
             EXPECT_EQ(virus.SenderPresumedForged, 0);
         },
         {"Setting BANPARTIAL to OFF.", "Setting AUTOFORGE to OFF."}},
        {"AAV options",
         "AAV_BOGUSEXT BOUNCE\r\nAAV_HIDDENEXE virus\r\nAAV_HIDDENEXE sometimes\r\n",
         [&] {
             EXPECT_EQ(s().AAV_BOGUSEXT, kAavBounce);
             // The second AAV_HIDDENEXE line has an unknown word. It is logged and the value of
             // the earlier valid line stays.
             EXPECT_EQ(s().AAV_HIDDENEXE, kAavVirus);
         },
         {"Invalid AAV_HIDDENEXE option"}},
        {"added headers",
         "XSENDER ON\r\nXSPOOLNAME ON\r\n",
         [&] { EXPECT_EQ(spam.addedHeaders, kAddXSender | kAddXSpoolname); },
         {"CFG: Setting XSENDER to ON", "CFG: Setting XSPOOLNAME to ON"}},
        {"AVAFTERSW", "AVAFTERSW ON\r\n", [&] { EXPECT_EQ(Core().worker.virusFirst, 0); }, {"Setting AVAFTERSW to ON."}},
        {"MISMATCHEDEXT with two words", "MISMATCHEDEXT OFF\r\n", [&] { EXPECT_EQ(s().MISMATCHEDEXT, 0); }, {}},
        {"MISMATCHEDEXT with three words changes nothing",
         "MISMATCHEDEXT OFF now\r\n",
         [&] { EXPECT_EQ(s().MISMATCHEDEXT, 1); },
         {}},
        {"ALLOWVULNERABILITY by name, any case",
         "ALLOWVULNERABILITY olcr\r\nALLOWVULNERABILITY NONSTANDARDHDR\r\n"
         "ALLOWVULNERABILITY nothing\r\n",
         [&] { EXPECT_EQ(s().allowedVulnerabilities, (1u << 2) | (1u << 10)); },
         {"Allowing OLCR vulnerability", "Allowing NONSTANDARDHDR vulnerability"}},
        {"LOG_OK NONE",
         "LOG_OK NONE\r\n",
         [&] { EXPECT_EQ(Core().log.virusLogOk, 0); },
         {"CFG: Setting LOG_OK level to NONE"}},
        {"VIRDIR under the install folder, created",
         "VIRDIR spool\\virus\r\n",
         [&] {
             EXPECT_EQ(Core().paths.VIRDIR, install + "/spool/virus");
             // Naming the folder is enough to have it made; the test does not create it.
             EXPECT_TRUE(platform::IsDir(install + "/spool/virus"));
         },
         {"Setting virus directory to: " + install + "/spool/virus"}},
        {"TEMPDIR loses one trailing separator",
         "TEMPDIR scan\\\r\n",
         [&] { EXPECT_EQ(virus.scan.scanFolder, install + "/scan"); },
         {"TD set to " + install + "/scan."}},
        {"path keywords without a value change nothing",
         "VIRDIR\r\nTEMPDIR\r\nLOGFILE\r\nBANEXT\r\n",
         [&] {
             // A keyword without a value must not store an empty path, which would otherwise
             // resolve to some folder, nor add an empty list entry.
             EXPECT_TRUE(Core().paths.VIRDIR.empty());
             EXPECT_TRUE(virus.scan.scanFolder.empty());
             EXPECT_TRUE(s().banExtensions.empty());
         },
         {}},
        {"process-wide values",
         "BUILTINSCANNER OFF\r\nDAISYCHAIN next.example\r\nCONSOLE ON\r\n",
         [&] {
             EXPECT_EQ(VirusProcess().BUILTINSCANNER.load(), 0);
             EXPECT_EQ(VirusProcess().DAISYCHAIN.Get(), "next.example");
             EXPECT_EQ(Dispatch().StatisticsOn.load(), 1);
         },
         {"Setting daisychain to next.example.", "Console turned ON"}},
    };
    RunCases(cases);
    // These values survive the change to a new message, so they are put back here for the tests
    // that run later in the same process.
    VirusProcess().BUILTINSCANNER = 1;
    Dispatch().StatisticsOn = 0;
    VirusProcess().DAISYCHAIN.Set("");
}

TEST_F(VirusCfgTest, LinesAreNormalisedAndALongLineIsIgnoredWhole) {
    // Tabs and runs of blanks, a comment, and a line over 1023 characters
    // whose tail is never read as a line of its own.
    std::string cfg = "\tSCANFILE2   a.exe\t/x\r\n# SCANFILE3 no.exe\r\nREPORT2 " + std::string(1015, 'x') +
                      "SKIPEXT zz\r\nSKIPEXT yy\r\n";
    // The long line is built so that "REPORT2 " and its 1015 letters fill exactly 1023 characters
    // and "SKIPEXT zz" begins right behind them. A reader that split lines at 1023 would take that
    // tail as a valid line and put zz in the list.
    ASSERT_EQ(Load(cfg), 1);
    // The leading tab is gone, and the three blanks and the inner tab have each become a single
    // blank.
    EXPECT_EQ(virus.settings.scanners[1].command, "a.exe /x");
    EXPECT_TRUE(virus.settings.scanners[2].command.empty());
    // The report stays empty, which shows that the long line was dropped and not just cut to the
    // report's limit.
    EXPECT_TRUE(virus.settings.scanners[1].report.empty());
    EXPECT_EQ(virus.settings.skipExtensions, std::vector<std::string>{"yy"});
}

namespace {

// A comma follows every item, the last included, so the lists {a, b} and {ab} give different
// texts, "a,b," and "ab,".
std::string Join(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += item + ",";
    return text;
}

std::string Join(const std::vector<int>& list) {
    std::string text;
    for (int item : list) text += std::to_string(item) + ",";
    return text;
}

// Every value Virus.CFG sets, as one text.
std::string VirusSnapshot(const MessageCore& c, const VirusState& virus, const SpamTestSettings& spam) {
    // The comparison of two snapshots can only notice a setting that is written into this text. A
    // new keyword's value has to be added here, or a mistaken line that changes it goes
    // undetected.
    const auto& s = virus.settings;
    std::string text;
    for (const ScannerSlot& slot : s.scanners)
        text += "[" + slot.command + "|" + Join(slot.virusCodes) + "|" + Join(slot.okCodes) + "|" + slot.report + "]";
    // The values have different integer types and are widened to one 64-bit type so that a single
    // loop can print them. The blank after each keeps 1 and 23 apart from 12 and 3.
    for (std::int64_t v : std::initializer_list<std::int64_t>{s.scannerCount,
                                                              s.MAXATONCE,
                                                              s.allowedVulnerabilities,
                                                              s.banEncryptedArchives,
                                                              s.ONACCESS,
                                                              s.EXITSCANONVIRUSDETECT,
                                                              s.PRESCAN,
                                                              s.BANCLSID,
                                                              s.BANCRVIRUSES,
                                                              s.DELETEVIRUSES,
                                                              s.DELETEVULNERABILITIES,
                                                              s.DELIVERERRORS,
                                                              s.scannerTimeoutMs,
                                                              s.sleepMs,
                                                              s.AAV_BOGUSEXT,
                                                              s.AAV_HIDDENEXE,
                                                              s.MISMATCHEDEXT,
                                                              s.BANPARTIAL,
                                                              s.AUTOFORGE,
                                                              s.BANZIPEXTS,
                                                              s.BANEZIPEXTS,
                                                              virus.scan.scanSwitches,
                                                              c.log.virusLevel,
                                                              c.log.virusLogOk,
                                                              c.worker.virusFirst,
                                                              spam.addedHeaders,
                                                              VirusProcess().BUILTINSCANNER.load()})
        text += std::to_string(v) + " ";
    // The loop goes over pointers, so the seven lists are read in place and not copied. Brackets
    // around each list show which one an entry belongs to.
    for (const auto* list : {&s.skipExtensions, &s.banExtensions, &s.bounceExtensions, &s.banNames, &s.forgingViruses,
                             &s.exemptSenders, &s.exemptRecipients})
        text += "[" + Join(*list) + "]";
    return text + "[" + s.subjectText + "][" + s.footerIn + "][" + s.footerOut + "][" + c.log.virusLogPath + "][" +
           c.paths.VIRDIR + "][" + virus.scan.scanFolder + "][" + VirusProcess().DAISYCHAIN.Get() + "]";
}

}  // namespace

// A mistaken line gives one warning naming the file, the line and its text;
// the settings are those of the file without the line, unless the line's
// rule still gives it an effect.
TEST_F(VirusCfgTest, MistakenLinesAreNamedAndChangeNothingElse) {
    auto s = [this]() -> VirusSettings& { return virus.settings; };
    // The line is 2019 characters long and starts as a comment. It must still be reported for its
    // length, and the keyword at its end must not take effect.
    const std::string longLine = "# " + std::string(2000, 'x') + " DELETEVIRUSES ON";
    // Lines that look alike can differ in what they do. SCANNERTIMEOUT 5 is refused but 99999
    // becomes 3600; VIRUSCODE2 x adds no code but OKCODE3 x adds 0. Rows of the first kind leave
    // effect null, the others state the one value that must result.
    const struct {
        std::string line;
        std::string warning;
        std::function<bool()> effect;  // null: as without the line
    } cases[] = {
        {"BUILTINSCANER OFF", "Unknown keyword BUILTINSCANER; line ignored", nullptr},
        {"PRESCAN maybe", "PRESCAN takes ON or OFF, not maybe; the line changes nothing", nullptr},
        {"BANCRVIRUSES", "BANCRVIRUSES takes OFF or ON; the line changes nothing", nullptr},
        {"LOG_OK ALL", "LOG_OK takes NONE or ON, not ALL; the line changes nothing", nullptr},
        {"SKIPEXT", "SKIPEXT needs a value; line ignored", nullptr},
        {"MISMATCHEDEXT OFF now", "MISMATCHEDEXT takes one value; line ignored", nullptr},
        {"ONACCESS maybe", "WARNING: ONACCESS should be ON or OFF; not maybe.", nullptr},
        {"VIRUSCODE2 x", "WARNING: BOGUS VIRUSCODE LINE [x]", nullptr},
        {"SCANFILE6 x.exe", "WARNING: SCANFILE6 names no scanner slot (1 to 5); line ignored.", nullptr},
        {"SCANNERTIMEOUT 5", "WARNING: Not Setting scanner timeout to 5 seconds; 10 is minimum", nullptr},
        {"AAV_BOGUSEXT sometimes", "Invalid AAV_BOGUSEXT option", nullptr},
        {"ALLOWVULNERABILITY nothing", "ALLOWVULNERABILITY nothing names no vulnerability; the line changes nothing",
         nullptr},
        {longLine, "Line longer than 1023 characters; ignored", nullptr},
        {"LOGLEVEL NONE", "Warning: Log Level in CFG file invalid; setting to HIGH level.",
         [] { return Core().log.virusLevel == LOG_HIGH; }},
        {"OKCODE3 x", "OKCODE3 takes an exit code, not x; 0 used",
         [&] { return s().scanners[2].okCodes == std::vector<int>{0}; }},
        {"SCANNERTIMEOUT 99999", "SCANNERTIMEOUT 99999 is above 3600 seconds; 3600 used",
         [&] { return s().scannerTimeoutMs == 3600000; }},
        {"SLEEP 99999999", "SLEEP 99999999 is outside 0 to 60; 60 used", [&] { return s().sleepMs == 60000; }},
        {"SLEEP -3", "SLEEP -3 is outside 0 to 60; 0 used", [&] { return s().sleepMs == 0; }},
        {"MAXATONCE 5000", "MAXATONCE 5000 is outside 0 to 1000; 1000 used", [&] { return s().MAXATONCE == 1000; }},
    };
    // One good line stands before the mistaken line and one after it. The first makes the mistaken
    // line number 2 in every warning; the second shows that reading goes on.
    const std::string before = "SKIPEXT aa\r\n", after = "\r\nBANEXT exe\r\n";
    auto load = [&](const std::string& text, std::vector<std::string>* warnings) {
        ResetMessage();
        // The message reset does not cover this process-wide value, and the snapshot includes it,
        // so it is set to the same start before every load.
        VirusProcess().BUILTINSCANNER = 1;
        // The collector lives until the lambda returns, so it covers the whole load and gathers
        // the warnings in the caller's list.
        ConfigWarningCollector collect(*warnings);
        EXPECT_EQ(Load(text), 1);
    };
    std::vector<std::string> none;
    load(before + after, &none);
    // The file must be free of warnings without the mistaken line, or the later comparison with
    // exactly one warning would not tell where a second came from.
    ASSERT_EQ(none, std::vector<std::string>{});
    const std::string without = VirusSnapshot(Core(), virus, spam);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::vector<std::string> warnings;
        load(before + c.line + after, &warnings);
        // A warning quotes at most 100 characters of the line and then adds three dots; here only
        // the overlong row is affected.
        const std::string shown = c.line.size() > 100 ? c.line.substr(0, 100) + "..." : c.line;
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning + " (Mailvet/Virus.CFG line 2: " + shown + ")"});
        EXPECT_EQ(s().banExtensions, std::vector<std::string>{"exe"});  // the lines after it are read
        // A row with an effect changes the snapshot by design, so only the value it names is
        // checked; the other rows must match the baseline in full.
        if (c.effect)
            EXPECT_TRUE(c.effect()) << VirusSnapshot(Core(), virus, spam);
        else
            EXPECT_EQ(VirusSnapshot(Core(), virus, spam), without);
    }
    VirusProcess().BUILTINSCANNER = 1;
}

// A read changes nothing of the message, its log settings included (they
// hold only for the file's later lines); storing puts each value where the
// message keeps it, and leaves what the file did not name as it was.
TEST_F(VirusCfgTest, AReadReturnsItsValuesAndTheStoreSetsThem) {
    auto& c = Core();
    dir.Write("Mailvet/Virus.CFG",
              "SCANFILE /bin/true\r\nTEMPDIR /tmp/scan/\r\nVIRDIR held\r\nINCOMING OFF\r\nOUTGOING OFF\r\n"
              "OUTGOING ON\r\nXSENDER ON\r\nAVAFTERSW ON\r\nAUTOFORGE OFF\r\nLOGLEVEL HIGH\r\n");
    // The level is remembered because the file contains LOGLEVEL HIGH, which must have no lasting
    // effect on the message's log until the values are stored.
    const int levelBefore = c.log.virusLevel;
    VirusCfgValues values = ReadVirusConfig(ProductPath("Virus.CFG"), c.log);
    EXPECT_TRUE(values.read);
    EXPECT_EQ(c.log.virusLevel, levelBefore);
    // From here to the store, the message must still show its starting values, although the file
    // names a different one for each of these fields.
    EXPECT_EQ(virus.settings.scannerCount, 0);
    EXPECT_EQ(virus.scan.scanFolder, "");
    EXPECT_EQ(virus.scan.scanSwitches, 0);
    EXPECT_EQ(c.paths.VIRDIR, "");
    EXPECT_EQ(spam.addedHeaders, 0);
    EXPECT_EQ(c.worker.virusFirst, 1);
    EXPECT_EQ(virus.SenderPresumedForged, -1);

    // The switches are given bits before the store to show how it merges. INCOMING OFF sets its
    // bit, the final OUTGOING ON clears the one set here, and kScanMimeSeen, which the file does
    // not mention, remains.
    virus.scan.scanSwitches = kScanMimeSeen | kScanNoOutgoing;
    // The header bits are merged in the same way: the existing 4 stays and XSENDER ON adds its own
    // bit.
    spam.addedHeaders = 4;
    // The values are handed over by move, so they must not be read again after this call.
    EXPECT_EQ(StoreVirusConfig(std::move(values), c, virus, spam), 1);
    EXPECT_EQ(c.log.virusLevel, LOG_HIGH);
    EXPECT_EQ(virus.settings.scannerCount, 1);
    EXPECT_EQ(virus.settings.scanners[0].command, "/bin/true");
    // The file has no VIRUSCODE line, so the default code for the first slot is part of what gets
    // stored.
    EXPECT_EQ(virus.settings.scanners[0].virusCodes, std::vector<int>{13});
    EXPECT_EQ(virus.scan.scanFolder, "/tmp/scan");
    EXPECT_EQ(virus.scan.scanSwitches, kScanMimeSeen | kScanNoIncoming);
    // The relative name is taken from the install folder, and the expected path is resolved first
    // so that both sides have the same form.
    EXPECT_EQ(c.paths.VIRDIR, platform::Resolve(dir / "held"));
    EXPECT_EQ(spam.addedHeaders, 4 | kAddXSender);
    EXPECT_EQ(c.worker.virusFirst, 0);
    EXPECT_EQ(virus.SenderPresumedForged, 0);

    // A file that cannot be opened turns the virus component off and sets nothing.
    ResetMessage();
    // The file is deleted only after the reset, so that the second read works on a message without
    // the values stored above; an empty VIRDIR at the end then shows that nothing was set.
    platform::DeleteFile(dir / "Mailvet/Virus.CFG");
    VirusCfgValues none = ReadVirusConfig(ProductPath("Virus.CFG"), Core().log);
    EXPECT_FALSE(none.read);
    // Storing values that were never read returns 0 and clears the component's bit, the same
    // outcome LoadConfig gives for a missing file.
    EXPECT_EQ(StoreVirusConfig(std::move(none), Core(), virus, spam), 0);
    EXPECT_EQ(Core().worker.installed & kVirusScan, 0);
    EXPECT_EQ(Core().paths.VIRDIR, "");
}
