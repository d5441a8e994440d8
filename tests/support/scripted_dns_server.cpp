/*
 * One thread takes UDP datagrams in turn, looks up the question in a table and sends the entry
 * back as a DNS reply. The table is guarded by a mutex, so a test can change entries while the
 * server runs; the stop flag and the question counter are atomic. The socket is bound before the
 * thread starts and closed after it is joined, so the thread never sees it half open.
 */
#include "support/scripted_dns_server.h"

#include <cctype>

#include "support/dns_wire.h"

namespace {

// Stored names and asked names both pass through here, so "Example.TEST." and "example.test" meet
// at one key.
std::string Key(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The question's name (dotted, without a final dot) and type; false for a
// datagram that holds no readable question.
bool ReadQuestion(const std::string& query, std::string* name, int* type, std::size_t* end) {
    if (query.size() < 12) return false;
    std::size_t pos = 12;
    name->clear();
    for (;;) {
        if (pos >= query.size()) return false;
        std::size_t length = static_cast<unsigned char>(query[pos]);
        if (length == 0) break;
        // A label has at most 63 bytes; larger values mark compression pointers or reserved forms,
        // which are not followed here.
        if (length > 63 || pos + 1 + length > query.size()) return false;
        if (!name->empty()) *name += '.';
        name->append(query, pos + 1, length);
        pos += 1 + length;
    }
    // The zero byte, two type bytes and two class bytes must still fit. For "a.b" the zero is at
    // 16, so the question ends at 21. The class is not checked.
    if (pos + 5 > query.size()) return false;
    *type = (static_cast<unsigned char>(query[pos + 1]) << 8) | static_cast<unsigned char>(query[pos + 2]);
    *end = pos + 5;
    return true;
}

}  // namespace

bool ScriptedDnsServer::Start(std::string* error) {
    if (!lease_.ok()) {
        *error = "no loopback address: " + lease_.error();
        return false;
    }
    int code = 0;
    if (!socket_.Open(&code) || !socket_.Bind(lease_.number(), 53, &code)) {
        *error = "cannot bind " + address() + ":53, error " + std::to_string(code);
        socket_.Close();
        return false;
    }
    // Stop leaves the flag set, so it is cleared before a new thread can read it.
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void ScriptedDnsServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    socket_.Close();
}

void ScriptedDnsServer::Set(const std::string& name, int type, Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[{Key(name), type}] = std::move(entry);
}

void ScriptedDnsServer::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    questions_ = 0;
}

ScriptedDnsServer::Record ScriptedDnsServer::A(const std::string& dotted) {
    std::uint32_t address = 0;
    platform::ParseIpv4(dotted, &address);
    return {1, dnswire::U32(address)};
}

ScriptedDnsServer::Record ScriptedDnsServer::Cname(const std::string& target) {
    return {5, dnswire::Name(Key(target))};
}

ScriptedDnsServer::Record ScriptedDnsServer::Ptr(const std::string& target) {
    return {12, dnswire::Name(Key(target))};
}

ScriptedDnsServer::Record ScriptedDnsServer::Mx(unsigned preference, const std::string& exchange) {
    return {15, dnswire::U16(preference) + dnswire::Name(Key(exchange))};
}

ScriptedDnsServer::Record ScriptedDnsServer::Txt(const std::string& text) {
    std::string data;
    std::size_t pos = 0;
    // The body runs at least once, so an empty text still gives one string of length 0. A text of
    // 300 bytes gives strings of 255 and 45.
    do {
        std::string piece = text.substr(pos, 255);
        data += static_cast<char>(piece.size());
        data += piece;
        pos += 255;
    } while (pos < text.size());
    return {16, data};
}

std::string ScriptedDnsServer::Reply(const std::string& query, bool* silent) {
    *silent = false;
    std::string name;
    int type = 0;
    std::size_t end = 0;
    if (!ReadQuestion(query, &name, &type, &end)) {
        *silent = true;
        return {};
    }
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The type must match too: a name entered for A alone gets NXDOMAIN when asked for MX. For
        // an empty reply without an error, enter the pair with no answers.
        auto it = entries_.find({Key(name), type});
        if (it == entries_.end())
            entry.rcode = 3;
        else
            entry = it->second;
    }
    if (entry.silent) {
        *silent = true;
        return {};
    }
    // The question as asked, then the answers, each owned by the question's
    // name (a pointer to byte 12).
    std::string question = query.substr(12, end - 12);
    std::string reply = dnswire::Header(dnswire::QueryId(query), dnswire::kAnswerFlags | (entry.rcode & 0xF), 1,
                                        static_cast<unsigned>(entry.answers.size()), 0, 0) +
                        question;
    for (const Record& r : entry.answers) reply += dnswire::Record(dnswire::Pointer(12), r.type, 300, r.data);
    return reply;
}

void ScriptedDnsServer::Serve() {
    std::string buffer(4096, '\0');
    while (!stop_) {
        // The short wait bounds how long Stop blocks in its join.
        if (!socket_.WaitReadable(20)) continue;
        std::size_t length = 0;
        std::uint32_t from = 0;
        std::uint16_t port = 0;
        int error = 0;
        if (socket_.ReceiveFrom(buffer.data(), buffer.size(), &length, &from, &port, &error) !=
            platform::UdpSocket::Received::kData)
            continue;
        // Counted before the lookup, so silenced and unreadable questions count as well.
        ++questions_;
        bool silent = false;
        std::string reply = Reply(buffer.substr(0, length), &silent);
        if (!silent) socket_.SendTo(reply.data(), reply.size(), from, port, &error);
    }
}
