#pragma once
// An in-process DNS server on a thread of its own, for answers nsd cannot be
// made to give: an alias chain answered one link per reply, or questions that
// are never answered. It answers from a table of (name, type) entries; a
// question without an entry gets NXDOMAIN. Needs no GoogleTest, so fuzz
// targets use it too.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "support/loopback_lease.h"

class ScriptedDnsServer {
public:
    // One answer record: its type and its record data in wire form. Its owner
    // is the question's name.
    struct Record {
        int type = 0;
        std::string data;
    };
    struct Entry {
        int rcode = 0;
        std::vector<Record> answers;
        bool silent = false;  // the question is never answered
    };

    ScriptedDnsServer() = default;
    ~ScriptedDnsServer() { Stop(); }
    ScriptedDnsServer(const ScriptedDnsServer&) = delete;
    ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

    // Binds port 53 of a leased loopback address and starts answering.
    bool Start(std::string* error);
    void Stop();
    const std::string& address() const { return lease_.address(); }

    // Names are matched without regard to case and without a final dot; the
    // type is the number (1 A, 5 CNAME, 12 PTR, 15 MX, 16 TXT).
    void Set(const std::string& name, int type, Entry entry);
    void Answer(const std::string& name, int type, std::vector<Record> answers) {
        Set(name, type, Entry{0, std::move(answers), false});
    }
    void Silence(const std::string& name, int type) { Set(name, type, Entry{0, {}, true}); }
    void Clear();
    // Questions received since the start or the last Clear.
    int questions() const { return questions_.load(); }

    static Record A(const std::string& dotted);
    static Record Cname(const std::string& target);
    static Record Ptr(const std::string& target);
    static Record Mx(unsigned preference, const std::string& exchange);
    // One TXT record; a text over 255 bytes becomes several strings.
    static Record Txt(const std::string& text);

private:
    void Serve();
    std::string Reply(const std::string& query, bool* silent);

    LoopbackLease lease_;
    platform::UdpSocket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> questions_{0};
    std::mutex mutex_;
    std::map<std::pair<std::string, int>, Entry> entries_;
};
