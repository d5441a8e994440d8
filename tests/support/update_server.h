#pragma once
// A scripted virus-database update server on 127.0.0.1 (an ephemeral port):
// a thread that answers the list request with the reply text the test set
// and each file request with the file offered under that name. It records
// the request blocks and the names asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct OfferedFile {
    std::string content;
    // The size sent; the content's size when not set.
    std::optional<std::int32_t> announcedSize;
    // Answer the name with 200.
    bool refuse = false;
    // Close the connection after this many data bytes.
    std::optional<std::size_t> closeAfter;
};

class FakeUpdateServer {
public:
    FakeUpdateServer();
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    ::testing::AssertionResult Ready() const;
    std::uint16_t port() const { return port_; }

    // The reply block's text (zero-filled to 512 bytes when sent).
    void SetReply(const std::string& text);
    void Offer(const std::string& name, OfferedFile file);
    // Answer the list request with 7.
    void SetNothingToDo(bool on);
    // Accept connections and say nothing until the client gives up.
    void SetSilent(bool on);

    // The request blocks received, without their zero fill.
    std::vector<std::string> Requests();
    // The names of the file requests, in order.
    std::vector<std::string> NamesAsked();
    // Connections that ended, whatever their outcome.
    int ConnectionsDone();

private:
    void Serve();
    void Handle(int fd);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string reply_ = ".\n";
    std::map<std::string, OfferedFile> files_;
    bool nothingToDo_ = false;
    bool silent_ = false;
    std::vector<std::string> requests_;
    std::vector<std::string> names_;
    int done_ = 0;
    std::thread thread_;
};
