// A .CFG read returns what it read and changes nothing else: no value of the
// process, no log setting of the thread, no folder, no registry key. Its
// store sets what the read left alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/event_text.h"
#include "message/mailvet_cfg.h"
#include "pipeline/confirm.h"
#include "pipeline/hijack.h"
#include "platform/registry.h"
#include "spamtests/actions_fixture.h"
#include "support/mailvet_settings.h"
#include "virus/virus_cfg.h"

namespace {

// Every value a reader could set beyond the message it reads for, and the
// thread's log settings, as one text to compare.
std::string ProcessSnapshot(const std::string& folder) {
    // The thread keeps log settings of its own in Core().log, apart from the process-wide
    // LogSettings(). Both go into the text, because a read could leak into either of them.
    const auto& log = Core().log;
    const auto& g = MailvetSettings();
    // These are the process-wide values that the global.CFG, Virus.CFG, Hijack.CFG and Confirm.CFG
    // stores set. Each has its label, so that a failed comparison shows which one moved.
    std::string text = "spamLog=" + LogSettings().spamLogPath.Get() + " hijackLog=" +
                       LogSettings().hijackLogPath.Get() + " hijackLevel=" +
                       std::to_string(LogSettings().hijackLevel.load()) + " confirmLog=" +
                       LogSettings().confirmLogPath.Get() + " confirmLevel=" +
                       std::to_string(LogSettings().confirmLevel.load()) +
                       " EVENTLOG=" + std::to_string(LogSettings().EVENTLOG.load()) +
                       " dns=" + MailServer().DnsServer.Get() + " spamDaisy=" + SpamWardProcess().DAISYCHAIN.Get() +
                       " loose=" + std::to_string(SpamWardProcess().LOOSENSPAMHEADERS.load()) +
                       " builtin=" + std::to_string(VirusProcess().BUILTINSCANNER.load()) +
                       " virusDaisy=" + VirusProcess().DAISYCHAIN.Get() +
                       " statistics=" + std::to_string(Dispatch().StatisticsOn.load());
    // The numeric values of Mailvet.CFG follow without labels, so a difference is found by its
    // position in this list. A new numeric setting that outlives the message belongs here too;
    // otherwise a read that changes it goes unnoticed.
    for (int v : {g.WAITFORMAIL.load(), g.WAITFORTHREADS.load(), g.WAITBETWEENTHREADS.load(),
                  g.updateIntervalSeconds.load(), g.AVGUPDATE.load(), g.INVITEFIX.load(), g.POSTINIFIX.load(),
                  g.AUTOREVIEW.load(), g.WINSOCKCLEANUP.load(), g.HomeRegion.load(), g.ENVELOPEWAIT.load(),
                  g.AVGUPDATEPORT.load()})
        text += " " + std::to_string(v);
    text += " server=" + g.AVGUPDATESERVER.Get() + " charsets=";
    // The names are joined in list order with a comma after each, so an added, lost or reordered
    // charset changes the text.
    for (const std::string& name : g.BanCharsets()) text += name + ",";
    // The event text counts just as present or not, so a change in its wording does not show. The
    // reading flags tell whether a value meant for the duration of a read is still set: a reader
    // that forgets to clear one turns its 0 into 1.
    text += " thread: spam " + std::to_string(log.spamLevel) + "/" + std::to_string(log.spamLogOk) + " virus " +
            std::to_string(log.virusLevel) + "/" + std::to_string(log.virusLogOk) + " " + log.virusLogPath +
            " eventText=" + std::to_string(log.eventText != nullptr) +
            " reading=" + std::to_string(log.reading.spamLogPath.has_value()) +
            std::to_string(log.reading.hijackLogPath.has_value()) + std::to_string(log.reading.hijackLevel.has_value()) +
            std::to_string(log.reading.confirmLogPath.has_value()) +
            std::to_string(log.reading.confirmLevel.has_value()) + std::to_string(log.reading.eventLog);
    // The folder and the registry key are traces outside memory. Creating either during a read
    // would change the text even if all the settings stayed the same.
    text += " folder=" + std::to_string(platform::Exists(folder));
    text += " eventSource=" + std::to_string(platform::registry::KeyExists(kEventSourceKey));
    return text;
}

// Puts the process-wide values back before and after each test, since they outlive a test and
// would otherwise decide the next one's starting point.
class ConfigReadTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        PutBack();
    }
    void TearDown() override {
        // Runs before the base class takes its fixture down, the reverse of the order in SetUp.
        PutBack();
        ActionsFixture::TearDown();
    }
    // The values every case starts from.
    static void PutBack() {
        auto& log = LogSettings();
        log.hijackLogPath.Set("");
        log.hijackLevel = LOG_LOW;
        log.confirmLogPath.Set("");
        log.confirmLevel = LOG_LOW;
        log.EVENTLOG = 0;
        MailServer().DnsServer.Set("");
        SpamWardProcess().DAISYCHAIN.Set("");
        SpamWardProcess().LOOSENSPAMHEADERS = 0;
        // Starts at 1 so that BUILTINSCANNER OFF in the Virus.CFG case is a visible change; the
        // switches set to 0 here are turned on by their cases for the same reason.
        VirusProcess().BUILTINSCANNER = 1;
        VirusProcess().DAISYCHAIN.Set("");
        Dispatch().StatisticsOn = 0;
        ResetMailvetSettings();
        // A key left by an earlier store would let the KeyExists check pass even if the store
        // under test did not create it.
        platform::registry::DeleteKey(kEventSourceKey);
    }
};

}  // namespace

// Each file sets every value of its own that outlives the message. Read
// twice, and once thrown away, it leaves them all as they were; its store
// sets each of them.
TEST_F(ConfigReadTest, AReadChangesNothingAndItsStoreSetsTheProcessValues) {
    // The Virus.CFG case names this folder as the relative VIRDIR held-viruses, which is taken
    // from the install folder.
    const std::string folder = dir / "install/held-viruses";
    using Store = std::function<void()>;
    // One configuration file with its two steps kept apart: read returns a function that has
    // changed nothing yet, and calling that function is the store. The loop below can therefore
    // drop one result and use another.
    const struct Case {
        const char* file;
        std::string text;
        std::function<Store()> read;  // reads the file; the result stores what it read
        std::function<void()> stored;  // checks what the store set
    } cases[] = {
        {"global.CFG",
         "LOGFILE " + (dir / "other-spam.log") +
             "\nLOG_OK NONE\nDNS 127.0.0.77\nDAISYCHAIN next.test\nLOOSENSPAMHEADERS ON\nEVENTLOG ON\n"
             "MINWEIGHTZERO ON\nLOGLEVEL HIGH\n",
         [] {
             // A std::function needs a callable that can be copied, so the values sit behind a
             // shared_ptr that the copies share. The store moves them out, which is why a returned
             // Store is to be called just once.
             auto values = std::make_shared<GlobalCfgValues>(ReadSpamWardConfig(ProductPath("global.CFG"), Core().log));
             return [values] { EXPECT_EQ(StoreSpamWardConfig(std::move(*values), ThreadSpamRun()), 1); };
         },
         [&] {
             EXPECT_EQ(LogSettings().spamLogPath.Get(), dir / "other-spam.log");
             EXPECT_EQ(Core().log.spamLevel, LOG_HIGH);
             // LOG_OK NONE is held as 0.
             EXPECT_EQ(Core().log.spamLogOk, 0);
             EXPECT_EQ(MailServer().DnsServer.Get(), "127.0.0.77");
             EXPECT_EQ(SpamWardProcess().DAISYCHAIN.Get(), "next.test");
             EXPECT_EQ(SpamWardProcess().LOOSENSPAMHEADERS.load(), 1);
             // The switch lands in two places: the process-wide value checked above and the
             // current message's own copy.
             EXPECT_EQ(Ctx().spam.LOOSENSPAMHEADERS, 1);
             EXPECT_EQ(LogSettings().EVENTLOG.load(), 1);
             EXPECT_TRUE(platform::registry::KeyExists(kEventSourceKey));
             // Fatal, because the next check dereferences the pointer.
             ASSERT_NE(Core().log.eventText, nullptr);
             // The lines logged after EVENTLOG begin the message's event text.
             EXPECT_NE(Core().log.eventText->find("MINWEIGHTZERO"), std::string::npos) << *Core().log.eventText;
         }},
        {"Virus.CFG",
         "LOGFILE " + (dir / "other-virus.log") +
             "\nLOGLEVEL HIGH\nLOG_OK NONE\nBUILTINSCANNER OFF\nDAISYCHAIN chain.test\nCONSOLE ON\n"
             "VIRDIR held-viruses\n",
         [] {
             auto values = std::make_shared<VirusCfgValues>(ReadVirusConfig(ProductPath("Virus.CFG"), Core().log));
             return [values] { EXPECT_EQ(StoreVirusConfig(std::move(*values), Ctx(), Ctx().virus, Ctx().spam), 1); };
         },
         [&] {
             // The virus log path belongs to the thread's log settings, unlike the hijack and
             // confirm paths, which are process-wide.
             EXPECT_EQ(Core().log.virusLogPath, dir / "other-virus.log");
             EXPECT_EQ(Core().log.virusLevel, LOG_HIGH);
             EXPECT_EQ(Core().log.virusLogOk, 0);
             EXPECT_EQ(VirusProcess().BUILTINSCANNER.load(), 0);
             EXPECT_EQ(VirusProcess().DAISYCHAIN.Get(), "chain.test");
             // CONSOLE ON is what turns the statistics on.
             EXPECT_EQ(Dispatch().StatisticsOn.load(), 1);
             // Creating the folder is part of the store. The snapshots after the two reads have
             // already shown that reading VIRDIR does not create it.
             EXPECT_TRUE(platform::IsDir(folder));
             EXPECT_EQ(Core().paths.VIRDIR, platform::Resolve(folder));
         }},
        {"Mailvet.CFG",
         "AVGUPDATEFREQHRS 2\nAVGUPDATE OFF\nAVGUPDATESERVER update.test\nAVGUPDATEPORT 2525\nINVITEFIX ON\n"
         "POSTINIFIX ON\nAUTOREVIEW ON\nWINSOCKCLEANUP ON\nWAITFORMAIL 700\nWAITFORTHREADS 800\n"
         "WAITBETWEENTHREADS 900\nENVELOPEWAIT 30\nBANCHARSET koi8-r\nBANCHARSET big5\nHOMEREGION RIPE_NCC\n",
         [] {
             auto values = std::make_shared<MailvetCfgValues>(ReadMailvetConfig(ProductPath("Mailvet.CFG")));
             // The values are handed over without a move here, unlike in the other cases.
             return [values] { EXPECT_EQ(StoreMailvetConfig(Ctx().settings, *values), 1); };
         },
         [] {
             const auto& g = MailvetSettings();
             // The file gives hours and the setting holds seconds: 2 * 3600 = 7200.
             EXPECT_EQ(g.updateIntervalSeconds.load(), 7200);
             EXPECT_EQ(g.AVGUPDATE.load(), 0);
             EXPECT_EQ(g.AVGUPDATESERVER.Get(), "update.test");
             EXPECT_EQ(g.AVGUPDATEPORT.load(), 2525);
             // Four switches in one sum: with each of them at 1 the total is 4.
             EXPECT_EQ(g.INVITEFIX.load() + g.POSTINIFIX.load() + g.AUTOREVIEW.load() + g.WINSOCKCLEANUP.load(), 4);
             EXPECT_EQ(g.WAITFORMAIL.load(), 700);
             EXPECT_EQ(g.WAITFORTHREADS.load(), 800);
             EXPECT_EQ(g.WAITBETWEENTHREADS.load(), 900);
             EXPECT_EQ(g.ENVELOPEWAIT.load(), 30);
             // Repeated BANCHARSET lines add to the list in file order; a later one does not
             // replace an earlier one.
             EXPECT_EQ(g.BanCharsets(), (std::vector<std::string>{"koi8-r", "big5"}));
             // The region is written as a name and kept as a number.
             EXPECT_EQ(g.HomeRegion.load(), 5);
         }},
        {"Hijack.CFG", "LOGFILE " + (dir / "other-hijack.log") + "\nLOGLEVEL HIGH\n",
         [] {
             auto values = std::make_shared<HijackCfgValues>(ReadHijackConfig(ProductPath("Hijack.CFG"), Core().log));
             return [values] { EXPECT_EQ(StoreHijackConfig(Ctx(), std::move(*values)), 1); };
         },
         [&] {
             EXPECT_EQ(LogSettings().hijackLogPath.Get(), dir / "other-hijack.log");
             EXPECT_EQ(LogSettings().hijackLevel.load(), LOG_HIGH);
         }},
        {"Confirm.CFG", "LOGFILE " + (dir / "other-confirm.log") + "\nLOGLEVEL DEBUG\n",
         [] {
             auto values = std::make_shared<ConfirmCfgValues>(ReadConfirmConfig(ProductPath("Confirm.CFG"), Core().log));
             return [values] { EXPECT_EQ(StoreConfirmConfig(Ctx().confirm, std::move(*values)), 1); };
         },
         [&] {
             EXPECT_EQ(LogSettings().confirmLogPath.Get(), dir / "other-confirm.log");
             EXPECT_EQ(LogSettings().confirmLevel.load(), LOG_DEBUG);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Context, logs and process values are set afresh for each case, so that one file's store
        // does not count as the next file's starting state.
        ResetContext();
        UseLogs();
        PutBack();
        WriteProduct(c.file, c.text);
        // Taken inside the loop and after the file is written, so that whatever an earlier case
        // left on disk belongs to the baseline.
        const std::string before = ProcessSnapshot(folder);
        // The returned Store is destroyed without being called, which must leave no mark.
        c.read();
        EXPECT_EQ(ProcessSnapshot(folder), before) << "a read thrown away";
        Store store = c.read();
        EXPECT_EQ(ProcessSnapshot(folder), before) << "a second read";
        store();
        // Guards the two comparisons above: if the snapshot did not react to a store, equal texts
        // after a read would prove nothing.
        EXPECT_NE(ProcessSnapshot(folder), before);
        c.stored();
        FreeTestTable(Ctx().testRun.table);
    }
}

// The file's log settings hold for its own later lines while it is read:
// a warning after LOGFILE and LOGLEVEL lands in the log they name.
TEST_F(ConfigReadTest, AFilesLaterLinesFollowItsOwnLogSettings) {
    // Each file names its log, raises the level and then has a faulty third line. The load
    // functions read and store in one call, and the warning for line three arises during the read,
    // before the store has set the process values.
    const struct {
        const char* file;
        std::string text;
        std::string log;
        std::function<void()> load;
    } cases[] = {
        {"global.CFG", "LOGFILE " + (dir / "g.log") + "\nLOGLEVEL DEBUG\nLOGLEVLE MID\n", dir / "g.log",
         [] { LoadSpamWardConfig(ThreadSpamRun()); }},
        {"Virus.CFG", "LOGFILE " + (dir / "v.log") + "\nLOGLEVEL DEBUG\nONACCESS MAYBE\n", dir / "v.log",
         [] { LoadVirusConfig(Ctx(), Ctx().virus, Ctx().spam); }},
        {"Hijack.CFG", "LOGFILE " + (dir / "h.log") + "\nLOGLEVEL DEBUG\nHIJNOTIFY MAYBE\n", dir / "h.log",
         [] { LoadHijackConfig(Ctx()); }},
        {"Confirm.CFG", "LOGFILE " + (dir / "c.log") + "\nLOGLEVEL DEBUG\nCONFIRM MAYBE\n", dir / "c.log",
         [] { LoadConfirmConfig(Ctx().confirm); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ResetContext();
        UseLogs();
        PutBack();
        WriteProduct(c.file, c.text);
        c.load();
        // Lines for the spam log may still wait in a buffer, so they are flushed before the file
        // is read back.
        FlushSpamLogBuffer();
        // A log that was not written gives an empty text, so the search below fails instead of the
        // test breaking off.
        const std::string text = platform::ReadFile(c.log).value_or("");
        // The warning ends with its place, which includes the configuration file's name, so
        // finding that name shows the warning arrived.
        EXPECT_NE(text.find(c.file), std::string::npos) << text;
        FreeTestTable(Ctx().testRun.table);
    }
}
