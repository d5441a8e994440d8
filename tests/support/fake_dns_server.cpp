/*
 * Binds a UDP socket to port 53 of the leased loopback address and keeps a failure as text, which
 * Ready() turns into a test result. ReceiveQuery stores the sender's address and port, and the
 * three send methods aim at that stored pair, so a query must be received before the first send.
 */
#include "support/fake_dns_server.h"

FakeDnsServer::FakeDnsServer() {
    if (!lease_.ok()) {
        error_ = lease_.error();
        return;
    }
    int error = 0;
    if (!socket_.Open(&error) || !socket_.Bind(lease_.number(), 53, &error)) {
        error_ = "cannot bind " + address() + ":53, error " + std::to_string(error);
        socket_.Close();
    }
}

::testing::AssertionResult FakeDnsServer::Ready() const {
    if (socket_.IsOpen()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "fake DNS server not listening: " << error_;
}

bool FakeDnsServer::ReceiveQuery(std::string* query, int timeoutMs) {
    if (!socket_.IsOpen()) return false;
    // The wait gives up on its own; the socket itself stays blocking.
    if (!socket_.WaitReadable(timeoutMs)) return false;
    // Larger than the biggest UDP payload, so no datagram is cut short; the resize below trims it
    // to the received length.
    std::string buffer(65536, '\0');
    std::size_t length = 0;
    int error = 0;
    if (socket_.ReceiveFrom(buffer.data(), buffer.size(), &length, &clientAddress_, &clientPort_, &error) !=
        platform::UdpSocket::Received::kData)
        return false;
    buffer.resize(length);
    *query = std::move(buffer);
    return true;
}

bool FakeDnsServer::Send(std::string_view datagram) {
    int error = 0;
    return socket_.SendTo(datagram.data(), datagram.size(), clientAddress_, clientPort_, &error);
}

bool FakeDnsServer::SendFromOtherPort(std::string_view datagram) {
    platform::UdpSocket other;
    int error = 0;
    // Port 0 lets the system choose a free port, so only the port differs from a proper reply.
    return other.Open(&error) && other.Bind(lease_.number(), 0, &error) &&
           other.SendTo(datagram.data(), datagram.size(), clientAddress_, clientPort_, &error);
}

bool FakeDnsServer::SendFromOtherAddress(std::string_view datagram) {
    // Created on first use and then kept, so later calls send from the same second address.
    if (!otherLease_) otherLease_ = std::make_unique<LoopbackLease>();
    if (!otherLease_->ok()) return false;
    platform::UdpSocket other;
    int error = 0;
    return other.Open(&error) && other.Bind(otherLease_->number(), 53, &error) &&
           other.SendTo(datagram.data(), datagram.size(), clientAddress_, clientPort_, &error);
}
