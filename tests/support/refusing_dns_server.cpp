/*
 * A worker thread, started only when the socket is ready, turns a query into its own reply in
 * place; the 50 ms receive limit lets it notice the stop flag.
 */
#include "support/refusing_dns_server.h"

#include <cstdint>

namespace {

constexpr int kPollMs = 50;
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kQr = 0x80, kRd = 0x01, kRcodeRefused = 5;

}  // namespace

RefusingDnsServer::RefusingDnsServer() {
    if (!server_.Ready()) return;
    thread_ = std::thread([this] {
        std::string query;
        while (!stop_) {
            if (!server_.ReceiveQuery(&query, kPollMs) || query.size() < kHeaderSize) continue;
            // The query itself, turned into a reply without records.
            query[2] = static_cast<char>(kQr | (static_cast<std::uint8_t>(query[2]) & kRd));
            query[3] = static_cast<char>(kRcodeRefused);
            // Bytes 6 to 11 are the answer, authority and additional counts; the question count
            // stays.
            for (std::size_t i = 6; i < kHeaderSize; ++i) query[i] = 0;
            server_.Send(query);
        }
    });
}

RefusingDnsServer::~RefusingDnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}
