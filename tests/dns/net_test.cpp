// The platform's sockets: address parsing, UDP on loopback, and TCP with
// time-outs against nsd's TCP port.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/net.h"
#include "support/dns_wire.h"
#include "support/loopback_lease.h"
#include "support/nsd_server.h"

using namespace platform;

TEST(Net, ParseIpv4ReadsOnlyDottedQuads) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001u}, {"255.255.255.255", true, 0xFFFFFFFFu}, {"0.0.0.0", true, 0},
        {"1.2.3", false, 0},              {"1.2.3.4.", false, 0},                 {"1.2.3.256", false, 0},
        {"1..3.4", false, 0},             {" 1.2.3.4", false, 0},                 {"1.2.3.4x", false, 0},
        {"1.2.3.0004", false, 0},         {"localhost", false, 0},                {"", false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t address = 0;
        EXPECT_EQ(ParseIpv4(c.text, &address), c.ok) << c.text;
        // The address is compared on success alone; the 0 in the failing rows is a filler.
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
    std::uint32_t local = 0;
    int error = 0;
    ASSERT_TRUE(ResolveIpv4("localhost", &local, &error)) << error;
    EXPECT_EQ(local, 0x7F000001u);
}

TEST(Net, UdpNonBlockingSendAndReceive) {
    UdpSocket server, client;
    int error = 0;
    // Port 0 lets the system pick a free port, so the test can't clash with a port in use;
    // LocalPort() then tells the client where to send.
    ASSERT_TRUE(server.Open(&error) && server.Bind(0x7F000001u, 0, &error)) << error;
    ASSERT_NE(server.LocalPort(), 0);
    ASSERT_TRUE(client.Open(&error) && client.SetNonBlocking(&error)) << error;
    char buffer[16];
    std::size_t length = 0;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
    // Nothing has been sent yet, so the non-blocking socket must report this at once instead of
    // waiting.
    EXPECT_EQ(client.ReceiveFrom(buffer, sizeof buffer, &length, &from, &port, &error),
              UdpSocket::Received::kWouldBlock);

    ASSERT_TRUE(client.SendTo("ping", 4, 0x7F000001u, server.LocalPort(), &error)) << error;
    ASSERT_TRUE(server.WaitReadable(30000));
    // This fills from and port with the client's own address, which the server's answer below is
    // sent to.
    ASSERT_EQ(server.ReceiveFrom(buffer, sizeof buffer, &length, &from, &port, &error), UdpSocket::Received::kData);
    EXPECT_EQ(std::string(buffer, length), "ping");
    EXPECT_EQ(from, 0x7F000001u);
    ASSERT_NE(port, 0);
    // A datagram longer than the buffer is cut to it.
    ASSERT_TRUE(server.SendTo("0123456789abcdefXYZ", 19, from, port, &error));
    ASSERT_TRUE(client.WaitReadable(30000));
    // 19 bytes were sent into a 16-byte buffer: the result is still kData, length is 16 and "XYZ"
    // is lost.
    ASSERT_EQ(client.ReceiveFrom(buffer, sizeof buffer, &length, &from, &port, &error), UdpSocket::Received::kData);
    EXPECT_EQ(std::string(buffer, length), "0123456789abcdef");
    EXPECT_EQ(port, server.LocalPort());
    client.Close();
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(client.WaitReadable(10));
}

TEST(Net, TcpConnectSendReceiveAndTimeOuts) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start({{"tcp.test", "www A 192.0.2.80\n"}}));
    std::uint32_t address = 0;
    ASSERT_TRUE(ParseIpv4(nsd.address(), &address));

    TcpConnection tcp;
    int error = 0;
    ASSERT_TRUE(tcp.Connect(address, 53, 30000, &error)) << error;
    std::string query = dnswire::Header(0x4242, 0, 1, 0, 0, 0) + dnswire::Question("www.tcp.test", 1);
    // DNS over TCP puts a two-byte length, high byte first, before each message.
    ASSERT_TRUE(tcp.SendAll(dnswire::U16(static_cast<unsigned>(query.size())) + query, 30000, &error)) << error;
    std::string reply;
    char buffer[512];
    // The size test comes first so that reply[0] and reply[1] exist when read. Prefix bytes 01 2C
    // mean 300, so 302 bytes are needed. The unsigned char casts keep bytes from 0x80 up from
    // turning negative.
    auto complete = [&] {
        return reply.size() >= 2 &&
               reply.size() >= 2u + ((static_cast<unsigned>(static_cast<unsigned char>(reply[0])) << 8) |
                                     static_cast<unsigned char>(reply[1]));
    };
    // TCP is a byte stream, so the reply may arrive in pieces; a close or an error ends the test
    // instead of looping forever.
    while (!complete()) {
        long n = tcp.Receive(buffer, sizeof buffer, 30000, &error);
        ASSERT_GT(n, 0) << "error " << error;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(dnswire::QueryId(reply.substr(2)), 0x4242u);
    // The explicit length 4 is needed because the zero byte would otherwise end the string after
    // \xC0.
    EXPECT_NE(reply.find(std::string("\xC0\x00\x02\x50", 4)), std::string::npos);  // 192.0.2.80

    // nsd keeps the connection open for more questions: nothing comes.
    error = 0;
    // A time-out gives -1 with an error that IsNetTimeout recognises.
    EXPECT_EQ(tcp.Receive(buffer, sizeof buffer, 200, &error), -1);
    EXPECT_TRUE(IsNetTimeout(error)) << error;
    tcp.Close();
    EXPECT_FALSE(tcp.SendAll("x", 100, &error));

    LoopbackLease closed;  // nothing listens there
    ASSERT_TRUE(closed.ok()) << closed.error();
    TcpConnection refused;
    error = 0;
    EXPECT_FALSE(refused.Connect(closed.number(), 53, 30000, &error));
    // A refusal must keep its own error code, distinct from a time-out, and leave the connection
    // closed.
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_FALSE(refused.IsOpen());
}
