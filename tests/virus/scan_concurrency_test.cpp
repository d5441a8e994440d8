// Several workers read Virus.CFG and scan their messages at once; the
// process-wide values they write and read are shared safely.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "message/context.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "spamtests/commtouch_state.h"
#include "spamtests/test_run_state.h"
#include "support/temp_dir.h"
#include "virus/message_scan.h"
#include "virus/virus_cfg.h"

TEST(VirusScanConcurrency, WorkersScanTheirOwnMessages) {
    TempDir dir;
    SetInstallDirectory(dir.path());
    dir.Write("Mailvet/Virus.CFG", "CONSOLE ON\r\nBUILTINSCANNER OFF\r\nDAISYCHAIN next.test\r\nSLEEP 0\r\n");
    MailvetSettings().AddBanCharset("koi8-r");
    constexpr int kWorkers = 4;
    constexpr int kMessages = 10;
    // Each worker counts its failures in its own element, so no lock is needed, and the assertions
    // wait until the threads have ended.
    std::vector<int> wrong(kWorkers, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        // The worker number is captured by value, because the loop changes w while earlier workers
        // are running.
        threads.emplace_back([&, w] {
            for (int m = 0; m < kMessages; ++m) {
                // Each message on a fresh core of the worker's thread, with
                // a virus state of its own.
                ResetContext();
                VirusState virus;
                SpamTestSettings spam;
                CommtouchState commtouch;
                // Every worker loads the same file for each message, so the process-wide values
                // are written while other workers may be reading them.
                if (LoadVirusConfig(Core(), virus, spam) != 1) ++wrong[w];
                // Workers with neighbouring numbers get opposite kinds at the same m: for m = 0,
                // workers 0 and 2 send koi8-r while 1 and 3 send utf-8. A result that leaked from
                // one to the other would be counted as wrong.
                const bool banned = (w + m) % 2 == 0;
                const std::string charset = banned ? "koi8-r" : "utf-8";
                std::string path = dir.Write(
                    "spool/m" + std::to_string(w) + "_" + std::to_string(m) + ".eml",
                    "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                    "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                    "TWFu\r\n--B\r\nContent-Type: text/plain; charset=" + charset + "\r\n\r\ntext\r\n--B--\r\n");
                int result = DoAv(Core(), virus, commtouch, path);
                if (result != (banned ? kVirusBannedCharset : kVirusClean)) ++wrong[w];
                if (platform::Exists(dir / ("spool/m" + std::to_string(w) + "_" + std::to_string(m) + ".vir")))
                    ++wrong[w];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(wrong[w], 0) << "worker " << w;
    EXPECT_EQ(VirusProcess().BUILTINSCANNER.load(), 0);
    EXPECT_EQ(VirusProcess().DAISYCHAIN.Get(), "next.test");
    // These values, the charset list and the install directory outlive the test, so they are set
    // back for whatever runs next in the process.
    VirusProcess().BUILTINSCANNER = 1;
    VirusProcess().DAISYCHAIN.Set("");
    MailvetSettings().ClearBanCharsets();
    SetInstallDirectory("");
}
