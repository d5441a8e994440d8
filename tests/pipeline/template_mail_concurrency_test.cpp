/*
 * Starts six threads that each build a message context, send a notification from one shared
 * template file and expand a short text, then looks for values that leaked from one worker to
 * another. The main thread writes the template and the message files before the first thread
 * starts, and reads results and spool only after the joins. In between, the threads meet in the
 * template, the spool folder and the result vectors, where each writes its own slot.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "templates_fixture.h"

namespace {

using TemplateMailConcurrencyTest = TemplatesFixture;

// Workers expand and send for their own messages at the same time: every
// notification carries its own message's values and lands under its own name.
TEST_F(TemplateMailConcurrencyTest, WorkersSendTheirOwnNotifications) {
    const std::string path = WriteTemplate(
        "recipient.eml",
        "From: postmaster@example.test\r\nTo: %MAILFROM%\r\nSubject: %QUEUENAME% %RANDOMSTRING%\r\n\r\n%SUBJECT%\r\n");
    constexpr int kWorkers = 6;
    for (int i = 0; i < kWorkers; ++i) {
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M" + std::to_string(i) + ".eml", "Subject: x\r\n\r\n"));
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M" + std::to_string(i) + ".hdr", "Written\r\n"));
    }
    // int rather than bool, because a vector of bool packs its flags into shared words and threads
    // writing neighbouring slots would race.
    std::vector<int> sent(kWorkers, 0);
    std::vector<std::string> expanded(kWorkers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&, i] {
            // Each worker's own message, built on its thread.
            ResetContext();
            auto c = std::make_unique<MessageContext>();
            const std::string n = std::to_string(i);
            c->log.virusLogPath = dir / ("virus" + n + ".log");
            c->log.virusLevel = LOG_DEBUG;
            // Returning early leaves 0 and an empty string in this worker's slots, so the checks
            // after the joins report it.
            if (SetMessagePaths(c->paths, tree.work + "/M" + n + ".eml") != 1) return;
            ShareWithThreadCore(*c);
            c->env.mailFrom = "user" + n + "@sender.test";
            c->env.subject = "subject " + n;
            sent[i] = SendTemplateMail(*c, path, 0, kLogVirus | kSortLine) ? 1 : 0;
            std::string text = "%QUEUENAME%|%RANDOMSTRING%|%MAILFROM%";
            expanded[i] = ExpandVariables(*c, text, "Confirm");
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWorkers; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        EXPECT_EQ(sent[i], 1);
        EXPECT_EQ(expanded[i], "M" + n + ".eml|SomeRandomStuffGoesHere|user" + n + "@sender.test");
        EXPECT_EQ(platform::ReadFile(tree.spool + "/X0M" + n + ".hdr").value_or(""),
                  "Written\r\npostmaster@example.test\r\nuser" + n + "@sender.test\r\n");
        const std::string mail = platform::ReadFile(tree.spool + "/X0M" + n + ".eml").value_or("");
        EXPECT_NE(mail.find("Subject: M" + n + ".eml SomeRandomStuffGoesHere\r\n\r\nsubject " + n + "\r\n"),
                  std::string::npos)
            << mail;
    }
}

}  // namespace
