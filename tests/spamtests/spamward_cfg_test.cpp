/*
 * Writes small global.CFG files into the fixture's temp install folder, has them read for a fresh
 * message and checks where each value lands. Results are looked for in the thread's core, in the
 * fixture's own spam-test state and in the process-wide settings, and often in the flushed spam
 * log too. Most tests go through Load, which puts a LOGFILE and a LOGLEVEL DEBUG line in front of
 * the given text; tests that depend on the log name, on line numbers or on the start level write
 * the file themselves. Load resets the message but not the process-wide values, so a second Load
 * in one test sees what the first one published.
 */
#include <gtest/gtest.h>

#include <functional>

#include "message/config_file.h"
#include "message/state/action_codes.h"
#include "spam_fixture.h"

namespace {

using SpamWardCfgTest = SpamFixture;

// Numbers start at 0 and are glued to the prefix: Lines("T", 3) gives T0, T1 and T2, so the last
// number is count - 1. The limit tests below rely on this to tell which line was the last one
// kept.
std::string Lines(const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
}

}  // namespace

// SetUp creates the product folder but no global.CFG. The read then returns 0, the spam-test bit
// in worker.installed is clear and no table is allocated, which is why even the capacity is 0.
TEST_F(SpamWardCfgTest, MissingFileTurnsTheSpamTestsOff) {
    ResetMessage();
    EXPECT_EQ(LoadSpamWardConfig(MessageRun()), 0);
    EXPECT_EQ(Core().worker.installed & kSpamWard, 0);
    EXPECT_EQ(Table().capacity, 0);
    EXPECT_TRUE(Table().tests.empty());
}

TEST_F(SpamWardCfgTest, KeywordSettings) {
    // HOP and HOPHIGH are stored one higher than written, and the rows fold both into one number.
    // "HOP 2" gives 3 * 100 + 3 = 303, because HOPHIGH follows HOP when it has no line of its own;
    // adding "HOPHIGH 4" gives 3 * 100 + 5 = 305. A bare HOP leaves the start values 1 and 1, read
    // as 101.
    struct Case {
        const char* lines;
        // Called after the load, so it sees the new state through the captured fixture. Two of the
        // fields are bit sets. scanDirections starts at 3, where OUTBOUNDSCANNINGSPAM OFF clears 1
        // and INBOUNDSCANNINGSPAM OFF clears 2. In addedHeaders XSENDER is 1, XSPOOLNAME 2 and
        // XWHITELIST 4, so XSENDER with XWHITELIST reads 5.
        std::function<int()> read;
        int expected;
    } cases[] = {
        {"LOGLEVEL medium", [&] { return Core().log.spamLevel; }, 40},
        {"LOGLEVEL none", [&] { return Core().log.spamLevel; }, 0},
        {"LOGLEVEL loud", [&] { return Core().log.spamLevel; }, 50},
        {"LOGLEVEL", [&] { return Core().log.spamLevel; }, 100},  // no value: the DEBUG before stays
        {"LOGLEVEL LOW extra", [&] { return Core().log.spamLevel; }, 100},
        {"HOP 2", [&] { return hops.HOP * 100 + hops.HOPHIGH; }, 303},
        {"HOP 2\nHOPHIGH 4", [&] { return hops.HOP * 100 + hops.HOPHIGH; }, 305},
        {"HOP", [&] { return hops.HOP * 100 + hops.HOPHIGH; }, 101},
        {"COPYFILEACTIONWITHHEADERS ON and more", [&] { return spam.COPYFILEACTIONWITHHEADERS; }, 1},
        {"ACTIONSONCOPYALL on", [&] { return spam.ACTIONSONCOPYALL; }, 1},
        {"STOPPROCESSINGONFIRSTDELETE ON", [&] { return spam.STOPPROCESSINGONFIRSTDELETE; }, 1},
        {"NOACTIONSONCOPYALLWHENWHITELISTED ON", [&] { return spam.NOACTIONSONCOPYALLWHENWHITELISTED; }, 1},
        {"LOG_OK none", [&] { return Core().log.spamLogOk; }, 0},
        {"LOG_OK all", [&] { return Core().log.spamLogOk; }, 1},
        {"MINWEIGHTZERO ON", [&] { return spam.MINWEIGHTZERO; }, 1},
        {"OUTBOUNDSCANNINGSPAM OFF", [&] { return spam.scanDirections; }, 2},
        {"INBOUNDSCANNINGSPAM off", [&] { return spam.scanDirections; }, 1},
        {"INBOUNDSCANNINGSPAM OFF\nINBOUNDSCANNINGSPAM ON", [&] { return spam.scanDirections; }, 3},
        {"XSENDER ON\nXWHITELIST on", [&] { return spam.addedHeaders; }, 5},
        {"XSPOOLNAME ON", [&] { return spam.addedHeaders; }, 2},
        {"SMDOMAINFWD incoming", [&] { return Core().mailServer.SMDOMAINFWD; }, 1},
        {"SMDOMAINFWD ON", [&] { return Core().mailServer.SMDOMAINFWD; }, 0},
        {"SWITCHRECIPIENTS ON", [&] { return spam.SWITCHRECIP; }, 1},
        {"AUTOWHITELIST ON", [&] { return Core().mailServer.AUTOWHITELIST; }, 1},
        {"DECODE OFF", [&] { return spam.DECODE; }, 0},
        {"DECODE ON", [&] { return spam.DECODE; }, 1},
        {"DOSENDERACTIONS ON", [&] { return spam.DOSENDERACTIONS; }, 1},
        {"PREWHITELIST ON", [&] { return spam.PREWHITELIST; }, 1},
        {"DOMAINWHITELISTS ON", [&] { return spam.DOMAINWHITELISTS; }, 1},
        // A keyword line that misses its conditions is ignored and never becomes a test.
        {"MINWEIGHTZERO ON OFF", [&] { return spam.MINWEIGHTZERO * 10 + testRun.table.count; }, 0},
        {"SPAMID ON", [&] { return testRun.table.count; }, 0},
    };
    for (const Case& k : cases) {
        // Starts at 0, the value of a failed read, so the check for 1 passes only if the load
        // reported success. An ignored line does not make the read fail.
        int result = 0;
        Load(std::string(k.lines) + "\n", &result);
        EXPECT_EQ(result, 1) << k.lines;
        EXPECT_EQ(k.read(), k.expected) << k.lines;
    }
}

// The log shows numbers as the file has them, not as they are stored: "HOP 2" is logged as 2 while
// hops.HOP becomes 3.
TEST_F(SpamWardCfgTest, KeywordLogLines) {
    std::string log = Load(
        "LOGLEVEL medium\nLOGLEVEL DEBUG\nHOP 2\nHOPHIGH 4\nDNS 127.0.0.53\nMINWEIGHTZERO ON\n"
        "OUTBOUNDSCANNINGSPAM OFF\nXSENDER ON\nDAISYCHAIN relay.example.test\nDOSENDERACTIONS ON\n");
    for (const char* line : {"Log Level set to DEBUG", "CFG: Set hop to 2.", "CFG: Set hophigh to 4",
                             "DNS: Set DNS server to 127.0.0.53", "CFG: Setting MINWEIGHTZERO to ON",
                             "CFG: Setting OUTBOUNDSCANNINGSPAM to OFF", "CFG: Setting XSENDER to ON",
                             "Setting daisychain to relay.example.test.", "DOSENDERACTIONS ON"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;

    // The invalid-level warning goes only to a log file that does not exist yet.
    log = Load("LOGLEVEL loud\n");
    // Load deletes spam.log before it reads, which meets the condition for the warning. The level
    // itself changes whether or not the warning is written.
    EXPECT_EQ(Core().log.spamLevel, 50);
    EXPECT_TRUE(Has(log, "Warning: Log Level in CFG file invalid; setting to high level.")) << log;
}

TEST_F(SpamWardCfgTest, LogFileNames) {
    // Has two runs of # signs: the first becomes 0307 and the second stays as it is. Being
    // absolute, the path is not put below the install folder, unlike the relative names in the
    // other rows.
    const std::string absolute = dir / "abs/x####y####.log";
    // A run of # signs takes as many characters of the month-day-year text 03072024 as it is long.
    // Four give 0307, six give 030720, which is the start of the year and not its last two digits,
    // and eight give the whole text. With nine, the last # is left in the name.
    struct Case {
        std::string value;
        // Has to lie below the temp folder: the loop cuts that folder and the slash after it off
        // to get the relative name for dir.Write.
        std::string expected;
    } cases[] = {
        {"logs\\mvt####.log", dir / "logs/mvt0307.log"},
        {"logs\\mvt######.log", dir / "logs/mvt030720.log"},
        {"logs\\mvt########.log", dir / "logs/mvt03072024.log"},
        {"logs\\mvt#########.log", dir / "logs/mvt03072024#.log"},
        {absolute, dir / "abs/x0307y####.log"},
    };
    for (const Case& k : cases) {
        // The files exist already, so no line is written to them: the crash
        // notes keep a copy of every spam-log path a process writes to.
        dir.Write(k.expected.substr(dir.path().size() + 1), "");
        // Written directly because Load would put its own LOGFILE line in front and read the log
        // back from logs/spam.log.
        dir.Write("Mailvet/global.CFG", "LOGFILE " + k.value + "\r\n");
        ResetMessage();
        ASSERT_EQ(LoadSpamWardConfig(MessageRun()), 1);
        EXPECT_EQ(LogSettings().spamLogPath.Get(), k.expected) << k.value;
    }
}

// The keyword alone still adds an entry, an empty one, so it takes up one of the places. Words
// after the address are dropped.
TEST_F(SpamWardCfgTest, IpBypassEntries) {
    std::string log = Load("IPBYPASS\nIPBYPASS 10.0.0.0/8 trailing words\nIPBYPASS 123.123.123.123/32xyz\n");
    const auto& list = hops.IPBYPASS;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "");
    EXPECT_EQ(list[1], "10.0.0.0/8");
    EXPECT_EQ(list[2], "123.123.123.123/32");  // cut at 18 characters
    EXPECT_TRUE(Has(log, "CFG: Bypassing IP 10.0.0.0/8.")) << log;

    log = Load(Lines("IPBYPASS 10.0.0.", 101));
    ASSERT_EQ(hops.IPBYPASS.size(), 99u);
    EXPECT_EQ(hops.IPBYPASS.back(), "10.0.0.98");
    EXPECT_EQ(Table().count, 0);
    // The hundredth and the hundred-and-first line are refused.
    std::size_t first = log.find("Maximum number of IPBYPASS lines reached");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Maximum number of IPBYPASS lines reached", first + 1), std::string::npos);
}

// Four of the five lines are kept: the unknown type "nowhere" is refused, while the keyword alone
// is stored with kWhitelistNone. The type word is matched without regard to case but kept as
// written, and the value is cut at 64 characters.
TEST_F(SpamWardCfgTest, WhitelistEntries) {
    std::string log = Load(
        "WHITELIST From friend@example.test\nWHITELIST nowhere x\nWHITELIST subject Weekly   report\n"
        "WHITELIST anywhere " + std::string(80, 'a') + "\nWHITELIST\n");
    auto& list = testRun.whitelist;
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].type, kWhitelistFrom);
    EXPECT_EQ(list[0].typeWord, "From");
    EXPECT_EQ(list[0].value, "friend@example.test");
    EXPECT_EQ(list[1].type, kWhitelistSubject);
    EXPECT_EQ(list[1].value, "Weekly report");  // the line's blanks were normalised
    EXPECT_EQ(list[2].value, std::string(64, 'a'));
    EXPECT_EQ(list[3].type, kWhitelistNone);  // the keyword alone matches nothing
    EXPECT_TRUE(Has(log, "Invalid WHITELIST type: nowhere")) << log;
    EXPECT_TRUE(Has(log, "CFG: Whitelisting From friend@example.test.")) << log;

    log = Load(Lines("WHITELIST ip 10.1.1.", 201));
    ASSERT_EQ(testRun.whitelist.size(), 199u);
    EXPECT_EQ(testRun.whitelist.back().value, "10.1.1.198");
    std::size_t first = log.find("WARNING: Max whitelists hit.  Some whitelists will not be processed!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("WARNING: Max whitelists hit.", first + 1), std::string::npos);
    EXPECT_EQ(Table().count, 0);
}

TEST_F(SpamWardCfgTest, WhitelistTypeWordsAndActionWords) {
    EXPECT_EQ(WhitelistTypeCode("FROM"), 1);
    EXPECT_EQ(WhitelistTypeCode("local"), 11);
    EXPECT_EQ(WhitelistTypeCode("toDomain"), 5);
    EXPECT_EQ(WhitelistTypeCode("froms"), 0);
    // The index counts from 1, which leaves 0 free to mean "not listed". "deletes" below gives 0
    // because the whole word has to match, not just its start.
    EXPECT_EQ(ActionWordIndex("IGNORE"), 1);
    EXPECT_EQ(ActionWordIndex("delete"), 17);
    for (const char* notListed : {"popup", "whitelist", "digest", "confirm", "deletes"})
        EXPECT_EQ(ActionWordIndex(notListed), 0) << notListed;
    // Takes each name in the action table through its lower-case form and expects its own code
    // back, so a name added to the table without a matching parser entry shows up here.
    for (int code = 0; code < kActionCodeCount; ++code)
        EXPECT_EQ(ParseActionWord(ToLowerAscii(kActionNames[code])), code);
    // No file is loaded in this test and the fixture starts with an empty log path, so the log has
    // to be set up before the warning can be read back. An unknown word does not fail: it gives
    // LOG and a warning.
    UseLog();
    EXPECT_EQ(ParseActionWord("spam"), LOG);
    EXPECT_TRUE(Has(FlushedLog(),
                    "Warning: misconfiguration in following line in configuration file ('spam' is not an ACTION). "
                    "May be a duplicate test definition?"));
}

TEST_F(SpamWardCfgTest, HeaderTexts) {
    std::string log = Load(
        "XINHEADER X-Scanned: yes\nXINHEADER no colon here\nXINHEADER X-Second:   two   words\n"
        "XOUTHEADER X-Out: %REVDNS%\n");
    // Accepted lines are joined in file order, each ended by CR LF, and the one without a colon
    // leaves no gap. Runs of blanks shrink to one, and %REVDNS% is still unexpanded after the
    // read.
    EXPECT_EQ(spam.XINHEADER, "X-Scanned: yes\r\nX-Second: two words\r\n");
    EXPECT_EQ(spam.XOUTHEADER, "X-Out: %REVDNS%\r\n");
    EXPECT_TRUE(Has(log, "Invalid XINHEADER: no colon here")) << log;

    // A line that would pass the cap is refused whole; a later short line still fits.
    const std::string line = "X-A: " + std::string(990, 'a');
    // Each long line is 995 characters, 997 with its CR LF. Four come to 3988 and are kept, the
    // fifth would make 4985 and is refused, and the 8 characters of the X-C line bring the text to
    // 3996. With the keyword in front a line has 1005 characters, so it stays under the limit of
    // 1023 for a line of the file.
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += "XINHEADER " + line + "\n";
    log = Load(lines + "XINHEADER X-C: c\n");
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += line + "\r\n";
    EXPECT_EQ(spam.XINHEADER, expected + "X-C: c\r\n");
    EXPECT_TRUE(Has(log, "XINHEADER text is full; line refused: X-A: aaa")) << log.substr(0, 400);
}

TEST_F(SpamWardCfgTest, HideTestsAndDaisyChain) {
    Load("HIDETESTS RBL1 rbl2\nDAISYCHAIN " + std::string(300, 'd') + "\n");
    EXPECT_EQ(spam.HIDETESTS, "RBL1 rbl2");
    // The 300 characters are cut to 259. This value is process-wide, unlike HIDETESTS, which
    // belongs to the message and keeps its words and their case as written.
    EXPECT_EQ(DaisyChainValue(), std::string(259, 'd'));
    Load("HIDETESTS\n");
    EXPECT_EQ(spam.HIDETESTS, "");
}

// The usual order is name, type, argument, code, weight, antiweight. The external and bitmask
// lines put the code before a quoted argument instead. A bitmask line with code 0 carries the
// command line, and one with another code names its master in the quotes.
TEST_F(SpamWardCfgTest, TestDefinitions) {
    std::string log = Load(
        "RBL1 dnsbl bl.example.test 127.0.0.2 5 -1\n"
        "Short fromfile lists\\senders.txt\n"
        "Nums weight 10 x abc 7z\n"
        "EXT1 external 0 \"C:\\tools\\check msg.exe %FILE%\" 7 -2\n"
        "EXT2 externalplus >0 \"run\"\n"
        "MASTER bitmask 0 \"prog --flag a\"\n"
        "MEMBER bitmask 4 \"MASTER\" 3 -1\n"
        "Lonely\n");
    ASSERT_EQ(Table().count, 8);
    // The definitions and the two action lists run in parallel: one index stands for the same test
    // in all three, so they must keep the same length.
    EXPECT_EQ(Table().tests.size(), 8u);
    EXPECT_EQ(Table().globalActions.size(), 8u);
    EXPECT_EQ(Table().recipientActions.size(), 8u);
    const TestDefinition& rbl = Test(0);
    EXPECT_EQ(rbl.name, "RBL1");
    EXPECT_EQ(rbl.type, "dnsbl");
    EXPECT_EQ(rbl.argument, "bl.example.test");
    EXPECT_EQ(rbl.code, "127.0.0.2");
    EXPECT_EQ(rbl.weight, 5);
    EXPECT_EQ(rbl.antiweight, -1);
    EXPECT_EQ(rbl.triggered, 0);
    EXPECT_EQ(Test(1).code, "");
    EXPECT_EQ(Test(1).weight, 0);
    // A weight is read from its leading digits: "abc" has none and gives 0, while "7z" gives 7.
    // Missing weights are 0 too.
    EXPECT_EQ(Test(2).weight, 0);  // "abc"
    EXPECT_EQ(Test(2).antiweight, 7);
    // The quotes are removed, the blank inside them does not end the argument, and %FILE% is left
    // for later.
    EXPECT_EQ(Test(3).argument, "C:\\tools\\check msg.exe %FILE%");
    EXPECT_EQ(Test(3).code, "0");
    EXPECT_EQ(Test(3).weight, 7);
    EXPECT_EQ(Test(3).antiweight, -2);
    EXPECT_EQ(Test(4).argument, "run");
    EXPECT_EQ(Test(4).weight, 0);
    EXPECT_EQ(Test(5).argument, "prog --flag a");
    EXPECT_EQ(Test(5).code, "0");
    EXPECT_EQ(Test(6).argument, "MASTER");
    EXPECT_EQ(Test(6).code, "4");
    EXPECT_EQ(Test(6).weight, 3);
    EXPECT_EQ(Test(6).antiweight, -1);
    EXPECT_EQ(Test(7).type, "");
    for (const char* line : {"External test weighting set to 7 (antiweight -2)",
                             "Bitmask command line is prog --flag a", "Bitmask master test MASTER defined",
                             "Bitmask test MEMBER weighting set to 3 (antiweight -1)"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
}

// Names and codes keep 63 characters, a plain argument 128 and a quoted command 254. Only the
// stored text is cut: the weight 2 after the overlong command is still read from its proper place.
TEST_F(SpamWardCfgTest, LongFieldsAreCut) {
    const std::string name(70, 'N');
    const std::string code(70, 'C');
    const std::string argument(140, 'a');
    const std::string command(300, 'x');
    Load(name + " dnsbl " + argument + " " + code + " 1 2\nX externalplus 1 \"" + command + "\" 2\n");
    EXPECT_EQ(Test(0).name, std::string(63, 'N'));
    EXPECT_EQ(Test(0).argument, std::string(128, 'a'));
    EXPECT_EQ(Test(0).code, std::string(63, 'C'));
    EXPECT_EQ(Test(1).argument, std::string(254, 'x'));
    EXPECT_EQ(Test(1).weight, 2);
}

// A line whose first word names a test defined above it, in upper or lower case, is an action line
// for that test. "EARLY delete" comes too soon and adds nothing, so PopTest has index 0, EARLY 1,
// and each Tn has index n + 1.
TEST_F(SpamWardCfgTest, GlobalActions) {
    std::string log = Load(
        "EARLY delete\n"             // before its test: an ignored action line
        "PopTest popup\n"            // popup is no action word: a test of type popup
        "EARLY dnsbl z.test 127.0.0.2 5 0\n"
        "early warn\n"
        "T1 dnsbl a 1 1 0\nT1 SUBJECT\n"
        "T2 dnsbl a 1 1 0\nT2 Subject [Spam] %TESTNAME% and a very long tail beyond sixty-four characters here\n"
        "T3 dnsbl a 1 1 0\nT3 copyfile C:\\Copies\n"
        "T4 dnsbl a 1 1 0\nT4 copyfile copies\\spam\\\n"
        "T5 dnsbl a 1 1 0\nT5 copyfile\n"
        "T6 dnsbl a 1 1 0\nT6 delete_recipient\n"
        "T7 dnsbl a 1 1 0\nT7 beep 440,200 more\n"
        "T8 dnsbl a 1 1 0\nT8 header\nT8 footer Footer text\n"
        "T9 dnsbl a 1 1 0\nT9 routeto\nT9 routeto other@example.test\nT9 routeto\n"
        "T10 dnsbl a 1 1 0\nT10 hold held-%DATE%\n");
    auto action = [&](int i) { return Table().globalActions.at(static_cast<std::size_t>(i)); };
    EXPECT_EQ(Test(0).name, "PopTest");
    EXPECT_EQ(Test(0).type, "popup");
    EXPECT_EQ(Test(1).name, "EARLY");
    EXPECT_EQ(action(1).code, WARN);
    // An action without text gets a default here and for SUBJECT. The placeholders stay in it
    // unexpanded, unlike %DATE% in the HOLD line, which is already replaced when the file is read.
    EXPECT_EQ(action(1).argument, "X-RBL-Warning: %TESTNAME%: %WARNING%");
    EXPECT_EQ(action(2).code, SUBJECT);
    EXPECT_EQ(action(2).argument, "SPAM: ");
    // Cut to 64 characters, in the middle of the last word that fits.
    EXPECT_EQ(action(3).argument, "[Spam] %TESTNAME% and a very long tail beyond sixty-four charact");
    EXPECT_EQ(action(4).code, COPYFILE);
    EXPECT_EQ(action(4).argument, dir.path() + "\\C:\\Copies\\");
    // The written folder already ends in a backslash, so no second one is added.
    EXPECT_EQ(action(5).argument, dir.path() + "\\copies\\spam\\");
    EXPECT_EQ(action(6).code, COPYFILE);
    EXPECT_EQ(action(6).argument, "");
    // DELETE_RECIPIENT is valid only per user or domain; in global.CFG it is turned into IGNORE
    // and logged as an error.
    EXPECT_EQ(action(7).code, IGNORE);
    EXPECT_EQ(action(8).code, BEEP);
    EXPECT_EQ(action(8).argument, "440,200");
    // T8 has two action lines and a test holds one global action, so the later FOOTER replaces
    // HEADER.
    EXPECT_EQ(action(9).code, FOOTER);
    EXPECT_EQ(action(9).argument, "Footer text");
    EXPECT_EQ(action(10).code, ROUTETO);
    EXPECT_EQ(action(10).argument, "other@example.test");  // an empty rest keeps the text
    EXPECT_EQ(action(11).code, HOLD);
    EXPECT_EQ(action(11).argument, "held-07Mar2024");
    EXPECT_EQ(Table().count, 12);
    EXPECT_TRUE(Has(log, "COPYFILE action for test [T5] names no folder; nothing is copied")) << log;
    EXPECT_TRUE(Has(log, "ERROR ** DELETE_RECIPIENT action for test [T6] in global.CFG is not allowed. This is per "
                         "user/domain setting. The action is set to IGNORE "))
        << log;
    EXPECT_FALSE(Has(log, "'delete' is not an ACTION"));
}

// Once a name is defined, the word after it is read as an action. "dnsbl" is none, so the third
// line keeps the first definition and replaces the WARN action with LOG. The warning is followed
// by the whole line.
TEST_F(SpamWardCfgTest, SecondDefinitionBecomesLogAction) {
    std::string log = Load("RBL1 dnsbl z.test 127.0.0.2 5 0\nRBL1 warn\nRBL1 dnsbl other.test 127.0.0.3 9 0\n");
    ASSERT_EQ(Table().count, 1);
    EXPECT_EQ(Test(0).argument, "z.test");
    EXPECT_EQ(Table().globalActions[0].code, LOG);
    EXPECT_TRUE(Has(log, "('dnsbl' is not an ACTION)")) << log;
    EXPECT_TRUE(Has(log, " RBL1 dnsbl other.test 127.0.0.3 9 0\r\n")) << log;
}

// A single word is enough for a definition, so the lines are just names. 1001 tests need the
// capacity to go from 500 to 1000 and then to 1500; the first and last names show that the entries
// survive both moves.
TEST_F(SpamWardCfgTest, TableGrowsBy500) {
    std::string log = Load(Lines("T", 1001));
    EXPECT_EQ(Table().count, 1001);
    EXPECT_EQ(Table().capacity, 1500);
    EXPECT_EQ(Test(1000).name, "T1000");
    EXPECT_EQ(Test(0).name, "T0");
    EXPECT_TRUE(Has(log, "Maximum number of tests (500) reached; reallocating to 1000")) << log.substr(0, 300);
    EXPECT_TRUE(Has(log, "Maximum number of tests (1000) reached; reallocating to 1500"));
    // An action line after growth finds its test.
    Load(Lines("T", 600) + "T599 delete\nT0 hold\n");
    // T599 lies beyond the first 500 places and T0 within them, so both the old and the added part
    // are reachable by name.
    EXPECT_EQ(Table().globalActions[599].code, DELETE);
    EXPECT_EQ(Table().globalActions[0].code, HOLD);
}

TEST_F(SpamWardCfgTest, TableThatCannotBeHadSkipsTheMessage) {
    // Returning true makes the allocation fail. The first 500 places are granted and the growth
    // for 600 tests is refused, so the failure comes with a partly filled table, which must be
    // emptied. Further down the hook refuses the first allocation as well. ResetProcessValues
    // removes the hook in TearDown.
    SetTableAllocationFailHook([](int capacity) { return capacity > 500; });
    int result = -1;
    std::string log = Load(Lines("T", 600) + "MINWEIGHTZERO ON\n", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(testRun.tableFailed, 1);
    EXPECT_EQ(Core().worker.installed & kSpamWard, 0);
    EXPECT_TRUE(Table().tests.empty());
    EXPECT_EQ(spam.MINWEIGHTZERO, 0);  // the rest of the file is not read
    EXPECT_TRUE(Has(log, "ERROR: No memory for the test table; spam tests skipped for this message")) << log;

    SetTableAllocationFailHook([](int) { return true; });
    Load("T dnsbl x\n", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(testRun.tableFailed, 1);
}

TEST_F(SpamWardCfgTest, ProcessWideValues) {
    // A different server is published first, so the next checks show that the DNS line replaces it
    // both for the process and for the message.
    MailServer().DnsServer.Set("192.0.2.1");
    Load("MINWEIGHTZERO ON\nLOOSENSPAMHEADERS ON\nDNS 127.0.0.53\n");
    EXPECT_EQ(MailServer().DnsServer.Get(), "127.0.0.53");
    EXPECT_EQ(MessageDnsServer(spam), "127.0.0.53");
    EXPECT_EQ(spam.LOOSENSPAMHEADERS, 1);

    // The next message's file lacks them: its own settings start over, the
    // sticky switch stays on and the published server stays.
    Load("DNS " + std::string(130, 's') + "\n");
    EXPECT_EQ(spam.MINWEIGHTZERO, 0);
    EXPECT_EQ(spam.LOOSENSPAMHEADERS, 1);
    EXPECT_EQ(MessageDnsServer(spam), std::string(120, 's'));
    Load("");
    EXPECT_EQ(MessageDnsServer(spam), std::string(120, 's'));  // the mail server's value as published
    // The last file had no DNS line, so the message has no server of its own and follows the
    // published one. A change made after the read is therefore seen at once.
    MailServer().DnsServer.Set("192.0.2.9");
    EXPECT_EQ(MessageDnsServer(spam), "192.0.2.9");
}

TEST_F(SpamWardCfgTest, EventLogStaysOn) {
    Load("EVENTLOG ON\n");
    EXPECT_EQ(LogSettings().EVENTLOG.load(), 1);
    EXPECT_NE(Core().log.eventText, nullptr);
    Load("EVENTLOG OFF\n");
    // OFF does not clear the process-wide switch. The message's eventText is set separately: it is
    // non-null only after a file that says ON, so the two can differ.
    EXPECT_EQ(LogSettings().EVENTLOG.load(), 1);
    EXPECT_EQ(Core().log.eventText, nullptr);
}

namespace {

// Every value global.CFG sets for a message, and the process-wide ones, as one text.
std::string GlobalSnapshot(const SpamParts& own) {
    // The core belongs to the calling thread while the rest comes from own, so the snapshot has to
    // be taken on the thread that loaded the file.
    const auto& c = Core();
    const auto& s = own.spam;
    std::string text;
    for (int v : {s.COPYFILEACTIONWITHHEADERS,
                  s.ACTIONSONCOPYALL,
                  s.NOACTIONSONCOPYALLWHENWHITELISTED,
                  s.STOPPROCESSINGONFIRSTDELETE,
                  s.scanDirections,
                  s.addedHeaders,
                  s.SWITCHRECIP,
                  s.MINWEIGHTZERO,
                  s.DOSENDERACTIONS,
                  s.PREWHITELIST,
                  s.DOMAINWHITELISTS,
                  s.DECODE,
                  s.LOOSENSPAMHEADERS,
                  c.log.spamLevel,
                  c.log.spamLogOk,
                  own.hops.HOP,
                  own.hops.HOPHIGH,
                  c.mailServer.SMDOMAINFWD,
                  c.mailServer.AUTOWHITELIST,
                  LogSettings().EVENTLOG.load()})
        text += std::to_string(v) + " ";
    // The brackets keep an empty text visible and stop two neighbours from running together. Both
    // the message's own DNS value and the one in effect are included, as they differ when the file
    // has no DNS line.
    text += "[" + s.XINHEADER + "][" + s.XOUTHEADER + "][" + s.HIDETESTS + "][" + s.WHITELISTEVERYONE + "][" +
            s.DnsServer + "][" + MessageDnsServer(s) + "][" + DaisyChainValue() + "][" +
            LogSettings().spamLogPath.Get() + "]";
    for (const std::string& ip : own.hops.IPBYPASS) text += " bypass:" + ip;
    for (const WhitelistEntry& w : own.testRun.whitelist) text += " whitelist:" + w.typeWord + "=" + w.value;
    const TestTable& table = own.testRun.table;
    for (std::size_t i = 0; i < table.tests.size(); ++i) {
        const TestDefinition& t = table.tests[i];
        text += " test:" + t.name + "/" + t.type + "/" + t.argument + "/" + t.code + "/" + std::to_string(t.weight) +
                "/" + std::to_string(t.antiweight) + "/" + std::to_string(table.globalActions[i].code) + "/" +
                table.globalActions[i].argument;
    }
    return text;
}

}  // namespace

// A mistaken line gives one warning naming the file, the line and its text;
// the message's settings are those of the file without the line, unless
// the line's rule still gives it an effect (a test of an unknown type is
// defined, a misspelt action word gives LOG, a number is brought within its
// range).
TEST_F(SpamWardCfgTest, MistakenLinesAreNamedAndChangeNothingElse) {
    // The tail would be a valid action line for OFFER if an overlong line were split and its rest
    // read as a new line. The snapshot would then show the changed action.
    const std::string longLine = "# " + std::string(2000, 'x') + " OFFER DELETE";
    const struct {
        std::string line;
        std::string warning;
        std::function<bool()> effect;  // null: as without the line
    } cases[] = {
        {"MINWEIGHTZERO maybe", "MINWEIGHTZERO takes ON or OFF, not maybe; the line changes nothing", nullptr},
        {"MINWEIGHTZERO ON OFF", "MINWEIGHTZERO takes one value; line ignored", nullptr},
        {"SMDOMAINFWD ON", "SMDOMAINFWD takes INCOMING, not ON; the line changes nothing", nullptr},
        {"EVENTLOG OFF", "EVENTLOG takes ON, not OFF; the line changes nothing", nullptr},
        {"WHITELISTEVERYONE", "WHITELISTEVERYONE needs a value; line ignored", nullptr},
        {"WHITELIST nowhere x", "Invalid WHITELIST type: nowhere", nullptr},
        {"XINHEADER no colon", "Invalid XINHEADER: no colon", nullptr},
        {"EARLY delete", "No test named EARLY is defined above this line; the action is ignored", nullptr},
        {longLine, "Line longer than 1023 characters; ignored", nullptr},
        {"LOGLEVEL loud", "Warning: Log Level in CFG file invalid; setting to high level.",
         [] { return Core().log.spamLevel == LOG_HIGH; }},
        // A misspelt keyword is a test line: the test is defined, of a type
        // that never fires.
        {"LOGLEVLE MID", "Unknown test type MID: test LOGLEVLE never fires",
         [&] { return Table().count == 3 && Test(2).name == "LOGLEVLE" && Test(2).type == "MID"; }},
        {"IPBL ip4rr bl.example.test 127.0.0.2 5 0", "Unknown test type ip4rr: test IPBL never fires",
         [&] { return Table().count == 3 && Test(2).type == "ip4rr"; }},
        {"Lonely", "Test Lonely has no type word; it never fires", [&] { return Table().count == 3; }},
        {"T2 dnsbl zone.test 127.0.0.2 5x 0", "Weight 5x of test T2 is no whole number; 5 used",
         [&] { return Table().count == 3 && Test(2).weight == 5; }},
        {"T1 holdd",
         "Warning: misconfiguration in following line in configuration file ('holdd' is not an ACTION). May be a "
         "duplicate test definition?",
         [&] { return Table().globalActions[1].code == LOG; }},
        {"HOP 5000", "HOP 5000 is outside 0 to 1000; 1000 used", [&] { return hops.HOP == 1001; }},
        {"HOP -1", "HOP -1 is outside 0 to 1000; 0 used", [&] { return hops.HOP == 1; }},
        {"DNS " + std::string(130, 's'), "DNS value longer than 120 characters; cut",
         [&] { return spam.DnsServer == std::string(120, 's'); }},
    };
    // These two lines make the tested line number 3, as the warnings state. They also fix the
    // indexes used in the table: T1 is 1, and a test defined by the tested line is 2, with a count
    // of 3.
    const std::string before = "OFFER dnsbl offers.test 127.0.0.2 5 0\r\nT1 dnsbl z.test 127.0.0.2 1 0\r\n";
    // The leading CR LF ends the tested line. Without one it leaves an empty third line, so the
    // comparison file has the same layout.
    const std::string after = "\r\nXSENDER ON\r\n";
    auto load = [&](const std::string& text, std::vector<std::string>* warnings) {
        // Needed before every load because some switches outlast a message: EVENTLOG or a
        // published DNS server from one case would otherwise show up in the next snapshot.
        ResetProcessValues();
        ResetMessage();
        dir.Write("Mailvet/global.CFG", text);
        // Must exist before the read starts, so that the warnings given during it end up in the
        // caller's list.
        ConfigWarningCollector collect(*warnings);
        EXPECT_EQ(LoadSpamWardConfig(MessageRun()), 1);
    };
    std::vector<std::string> none;
    load(before + after, &none);
    ASSERT_EQ(none, std::vector<std::string>{});
    const std::string without = GlobalSnapshot(*this);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::vector<std::string> warnings;
        load(before + c.line + after, &warnings);
        // The warning quotes at most 100 characters of the line and then adds "...". This applies
        // to the overlong line and to the 134 characters of the DNS line.
        const std::string shown = c.line.size() > 100 ? c.line.substr(0, 100) + "..." : c.line;
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning + " (Mailvet/global.CFG line 3: " + shown + ")"});
        EXPECT_EQ(spam.addedHeaders, 1);  // the lines after it are read
        if (c.effect)
            EXPECT_TRUE(c.effect()) << GlobalSnapshot(*this);
        else
            EXPECT_EQ(GlobalSnapshot(*this), without);
        // Frees this round's table before the next load. After the last round TearDown calls
        // FreeTestTable again, so it has to accept a table that is already freed.
        FreeTestTable(testRun.table);
    }
}

// A read changes nothing of the message, its log settings included;
// storing puts each value where the message keeps it.
TEST_F(SpamWardCfgTest, AReadReturnsItsValuesAndTheStoreSetsThem) {
    ResetMessage();
    auto& c = Core();
    dir.Write(
        "Mailvet/global.CFG",
        platform::ToCrLf("LOGLEVEL MID\nLOG_OK NONE\nHOP 2\nWHITELIST from a@example.test\nIPBYPASS 10.1.\n"
                         "SMDOMAINFWD INCOMING\nAUTOWHITELIST ON\nMINWEIGHTZERO ON\nT1 dnsbl zone.test 127.0.0.2 5\n"
                         "T1 HOLD\n"));
    // Gets the message's log settings as an argument, yet the LOGLEVEL and LOG_OK lines must show
    // up only in the returned values. The checks up to the store compare with the start values of
    // a fresh message.
    GlobalCfgValues values = ReadSpamWardConfig(ProductPath("global.CFG"), c.log);
    EXPECT_TRUE(values.read);
    EXPECT_EQ(c.log.spamLevel, kDefaultLogLevel);
    EXPECT_EQ(c.log.spamLogOk, 1);
    EXPECT_EQ(hops.HOP, 1);
    EXPECT_TRUE(testRun.whitelist.empty());
    EXPECT_TRUE(hops.IPBYPASS.empty());
    EXPECT_EQ(c.mailServer.SMDOMAINFWD, 0);
    EXPECT_EQ(spam.MINWEIGHTZERO, 0);
    EXPECT_TRUE(Table().tests.empty());

    // The values are moved into the message, so they must not be used afterwards. Only now do the
    // table, the lists and the installed bit appear; "HOP 2" becomes 3 in both hop fields.
    EXPECT_EQ(StoreSpamWardConfig(std::move(values), MessageRun()), 1);
    EXPECT_EQ(c.log.spamLevel, LOG_MID);
    EXPECT_EQ(c.log.spamLogOk, 0);
    EXPECT_EQ(hops.HOP, 3);
    EXPECT_EQ(hops.HOPHIGH, 3);
    ASSERT_EQ(testRun.whitelist.size(), 1u);
    EXPECT_EQ(testRun.whitelist[0].value, "a@example.test");
    EXPECT_EQ(hops.IPBYPASS, std::vector<std::string>{"10.1."});
    EXPECT_EQ(c.mailServer.SMDOMAINFWD, 1);
    EXPECT_EQ(c.mailServer.AUTOWHITELIST, 1);
    EXPECT_EQ(spam.MINWEIGHTZERO, 1);
    ASSERT_EQ(Table().tests.size(), 1u);
    EXPECT_EQ(Test(0).name, "T1");
    EXPECT_EQ(Table().globalActions.at(0).code, HOLD);
    EXPECT_EQ(c.worker.installed & kSpamWard, kSpamWard);
}
