// Replies no real server sends, from the in-process fake server, and the
// parser's own rules on hand-made datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "dns/dns_client.h"
#include "platform/clock.h"
#include "support/dns_wire.h"
#include "support/fake_dns_server.h"

using namespace dnswire;

namespace {

// The question "www.example.test A" fills bytes 12-33; records start at 34.
constexpr unsigned kQuestionAt = 12, kRecordsAt = 34;
// Its owner is a pointer back to the question name, so it fits only behind that question. It takes
// 16 bytes: 2 of owner, 10 of type, class, TTL and data length, and 4 of address, 192.0.2.7.
const std::string kGoodA = Record(Pointer(kQuestionAt), 1, 300, U32(0xC0000207u));

// Sends the question to the fake server and hands back the query it got.
std::string Ask(FakeDnsServer& fake, DnsClient& client, const std::string& name = "www.example.test",
                const std::string& type = "A") {
    client.requestFlags = kDnsRecursionDesired;
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_EQ(client.StartQuery(fake.address(), name, type), 1) << client.errorText;
    std::string query;
    EXPECT_TRUE(fake.ReceiveQuery(&query));
    return query;
}

// Polls until the client has an answer; the limit only ends a wait that failed.
bool PollUntilAnswered(DnsClient& client) {
    for (std::int64_t end = platform::TickMs() + 30000; platform::TickMs() < end; platform::SleepMs(2))
        if (client.PollAnswer() == 1) return true;
    return false;
}

// The reply goes in a buffer of exactly its size: a std::string would hide a
// one-byte over-read behind its terminating NUL, where AddressSanitizer sees it here.
void Parse(DnsClient& client, const std::string& reply) {
    // An empty reply works too: a new array of size 0 gives a valid pointer, and copying 0 bytes
    // touches nothing.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[reply.size()]);
    std::memcpy(exact.get(), reply.data(), reply.size());
    client.ParseAnswer(exact.get(), reply.size());
}

}  // namespace

TEST(DnsFakeServer, QueryPacketCarriesFlagsNameTypeAndRandomId) {
    FakeDnsServer fake;
    ASSERT_TRUE(fake.Ready());
    DnsClient client;
    std::string query = Ask(fake, client, "www..Example.test.", "ptr");
    // The whole packet is compared. 0x0100 is the recursion-desired bit alone, and the one
    // question has lost its empty label and final dot but kept its letter case. queryName, checked
    // next, still holds the double dot.
    EXPECT_EQ(query, Header(client.queryId, 0x0100, 1, 0, 0, 0) + Question("www.Example.test", 12));
    EXPECT_EQ(client.queryName, "www..Example.test");

    DnsClient unknown;
    // A type name that is not in the table does not stop the query; it goes out as type 0.
    query = Ask(fake, unknown, "x.example.test", "AAAA");
    EXPECT_EQ(query, Header(unknown.queryId, 0x0100, 1, 0, 0, 0) + Question("x.example.test", 0));

    std::set<unsigned> ids;
    for (int i = 0; i < 8; ++i) {
        DnsClient c;
        ids.insert(QueryId(Ask(fake, c)));
        EXPECT_EQ(QueryId(Ask(fake, c)), c.queryId);  // a new id for the next query of the same object too
    }
    // Random ids may happen to repeat, so the test asks only that the eight are not all equal.
    EXPECT_GT(ids.size(), 1u);
}

TEST(DnsFakeServer, OnlyTheServersReplyWithTheQueryIdCounts) {
    FakeDnsServer fake;
    ASSERT_TRUE(fake.Ready());
    DnsClient client;
    std::string query = Ask(fake, client);
    // Right sender, wrong id: the XOR with a value other than zero ensures that the id differs
    // from that of the query. substr(12) copies the question that follows the 12-byte header.
    std::string forged = Header(QueryId(query) ^ 0x5A5A, kAnswerFlags, 1, 1, 0, 0) + query.substr(12) +
                         Record(Pointer(kQuestionAt), 1, 300, U32(0x0A090909u));
    std::string spoofed = ReplyTo(query, kAnswerFlags, 1) + Record(Pointer(kQuestionAt), 1, 300, U32(0x0A090909u));
    ASSERT_TRUE(fake.Send(forged));
    ASSERT_TRUE(fake.SendFromOtherPort(spoofed));
    ASSERT_TRUE(fake.SendFromOtherAddress(spoofed));
    ASSERT_TRUE(fake.Send(spoofed.substr(0, 11)));  // shorter than a header
    ASSERT_TRUE(fake.Send(ReplyTo(query, kAnswerFlags, 1) + kGoodA));
    client.WaitForAnswer(30);
    ASSERT_EQ(client.answered, 1);
    EXPECT_EQ(client.timedOut, 0);
    ASSERT_EQ(client.recordCount, 1);
    EXPECT_EQ(client.records[0].text2, "192.0.2.7");
    EXPECT_EQ(client.replyId, static_cast<int>(client.queryId));
    // Answered for good: the socket is closed and later polls change nothing.
    EXPECT_EQ(client.PollAnswer(), 1);
}

// Receiving an empty UDP datagram returns 0 bytes, which the client words as a disconnect. The
// query must stay open even so, because the real reply can still follow on the same socket.
TEST(DnsFakeServer, EmptyDatagramFromTheServerIsAnErrorAndPollingGoesOn) {
    FakeDnsServer fake;
    ASSERT_TRUE(fake.Ready());
    DnsClient client;
    std::string query = Ask(fake, client);
    ASSERT_TRUE(fake.Send(""));
    for (std::int64_t end = platform::TickMs() + 30000; client.errorText.empty() && platform::TickMs() < end;
         platform::SleepMs(2))
        EXPECT_EQ(client.PollAnswer(), 0);
    EXPECT_EQ(client.errorText, "recv Error: Socket disconnected.");
    EXPECT_EQ(client.answered, 0);
    ASSERT_TRUE(fake.Send(ReplyTo(query, kAnswerFlags, 1) + kGoodA));
    ASSERT_TRUE(PollUntilAnswered(client));
    EXPECT_EQ(client.records[0].text2, "192.0.2.7");
}

TEST(DnsFakeServer, RefusedAndTruncatedRepliesAreAnswers) {
    FakeDnsServer fake;
    ASSERT_TRUE(fake.Ready());
    DnsClient refused;
    std::string query = Ask(fake, refused);
    // 0x8105 is the response bit, recursion desired and rcode 5.
    ASSERT_TRUE(fake.Send(ReplyTo(query, 0x8105, 0)));
    ASSERT_TRUE(PollUntilAnswered(refused));
    EXPECT_EQ(refused.rcode, 5);
    EXPECT_EQ(refused.success, 1);
    EXPECT_EQ(refused.recordCount, 0);
    EXPECT_EQ(refused.errorText, "");

    DnsClient truncated;
    query = Ask(fake, truncated);
    // 0x0200 is the truncation bit. Such a reply still counts as a success and its records are
    // kept, so tc is what tells the caller that more may exist.
    ASSERT_TRUE(fake.Send(ReplyTo(query, kAnswerFlags | 0x0200, 1) + kGoodA));
    ASSERT_TRUE(PollUntilAnswered(truncated));
    EXPECT_EQ(truncated.tc, 1);
    EXPECT_EQ(truncated.success, 1);
    EXPECT_EQ(truncated.records[0].text2, "192.0.2.7");
}

// Each reply here ends the query as answered, whatever is wrong with it. Reading stops at the
// fault: records before it stay in the table and count in recordCount, while answerCount and
// recordTotal go back to 0. Callers therefore have to take the number of usable records from
// recordCount.
TEST(DnsFakeServer, MalformedRepliesAreReadOnlyAsFarAsTheyAreSound) {
    FakeDnsServer fake;
    ASSERT_TRUE(fake.Ready());
    // 0xEF is a string length of 239, so two strings with their length bytes make 480 bytes. With
    // the 12 bytes before its data the record runs from byte 34 to 526, and the owner of the next
    // record starts past byte 512.
    const std::string txt480 = std::string(1, '\xEF') + std::string(239, 't') + std::string(1, '\xEF') +
                               std::string(239, 'u');
    // Four labels of 63 take 256 bytes with their length bytes, "e" takes 2 and the end byte 1:
    // 259 in all, over the limit of 255.
    const std::string longOwner = Name(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                       std::string(63, 'c') + "." + std::string(63, 'd') + ".e");
    struct Case {
        const char* what;
        // A function and not a fixed string, because the reply must carry the id of a query that
        // is made only when the case runs.
        std::function<std::string(const std::string& query)> reply;
        int records;       // records kept in the table
        int answerCount;   // as read after parsing
        const char* error; // start of errorText
    };
    const char* kUnknown = "Unknown error occurred while extracting records; cl=-1";
    // Owner names that cannot be read give this text, and the other faults give the one above,
    // apart from the length error with its own wording. The position after "cl=" varies from case
    // to case, so only the start is compared.
    const char* kCurloc = "Error with curloc while getting an RR: cl=";
    const Case cases[] = {
        {"record data cut short",
         [&](const std::string& q) { return ReplyTo(q, kAnswerFlags, 2) + kGoodA + kGoodA.substr(0, 13); }, 1, 0,
         kUnknown},
        {"record header cut short",
         [&](const std::string& q) { return ReplyTo(q, kAnswerFlags, 2) + kGoodA + Pointer(kQuestionAt) + U16(1); },
         1, 0, kUnknown},
        {"more answers announced than sent",
         [&](const std::string& q) { return ReplyTo(q, kAnswerFlags, 3) + kGoodA; }, 1, 0, kCurloc},
        {"question cut short", [&](const std::string& q) { return ReplyTo(q, kAnswerFlags, 1).substr(0, 20); }, 0, 0,
         kUnknown},
        {"owner pointer to itself",
         [&](const std::string& q) {
             // The first record starts at byte 34, so the pointer names its own place and
             // following it would never end.
             return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(kRecordsAt), 1, 300, U32(1));
         },
         0, 0, kCurloc},
        {"owner pointer forward",
         [&](const std::string& q) { return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(40), 1, 300, U32(1)); }, 0,
         0, kCurloc},
        {"owner label leading back into itself",
         [&](const std::string& q) {
             // This pointer sits at byte 36 and leads back to the label at 34, so it does point
             // backwards. Each lap would add another "x", and a check for pointers to themselves
             // or forwards alone would not stop it.
             return ReplyTo(q, kAnswerFlags, 1) + Record("\x01x" + Pointer(kRecordsAt), 1, 300, U32(1));
         },
         0, 0, kCurloc},
        {"owner with a reserved label type",
         [&](const std::string& q) {
             // The top two bits of a length byte are 00 for a label and 11 for a pointer; 0x80 has
             // 10, which is neither.
             return ReplyTo(q, kAnswerFlags, 1) + Record(std::string("\x80", 1) + "x", 1, 300, U32(1));
         },
         0, 0, kCurloc},
        {"owner with a pointer byte above 0xCF",
         [&](const std::string& q) {
             // 0xD0 0x0C would be offset 0x100C, or 4108. The parser takes pointer bytes only up
             // to 0xCF, which means offsets below 4096.
             return ReplyTo(q, kAnswerFlags, 1) + Record(std::string("\xD0\x0C", 2), 1, 300, U32(1));
         },
         0, 0, kCurloc},
        {"owner longer than 255 bytes",
         [&](const std::string& q) { return ReplyTo(q, kAnswerFlags, 1) + Record(longOwner, 1, 300, U32(1)); }, 0, 0,
         kCurloc},
        {"owner past byte 512",
         [&](const std::string& q) {
             return ReplyTo(q, kAnswerFlags, 2) + Record(Pointer(kQuestionAt), 16, 300, txt480) + kGoodA;
         },
         1, 0, kCurloc},
        {"RDLENGTH over 512",
         [&](const std::string& q) {
             return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(kQuestionAt), 99, 300, std::string(513, 'x'));
         },
         0, 0, "Error: length of 513 too long."},
        {"name in record data pointing at itself",
         [&](const std::string& q) {
             // The fixed part of the record is 12 bytes long, so its data starts at kRecordsAt +
             // 12 and the pointer there refers to itself.
             return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(kQuestionAt), 2, 300, Pointer(kRecordsAt + 12));
         },
         0, 0, kUnknown},
        {"name in record data longer than RDLENGTH",
         [&](const std::string& q) {
             // The record's length covers only the four bytes of "ns1". The rest of the name lies
             // in the datagram but outside the record, so a check against the end of the datagram
             // would not be enough.
             return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(kQuestionAt), 2, 300, "\x03ns1") + Name("example");
         },
         0, 0, kUnknown},
        {"TXT string longer than its record",
         [&](const std::string& q) {
             // The string claims 5 bytes and the record holds 2. kGoodA behind it supplies bytes
             // that an unchecked read would take in. The literal is split because 'a' and 'b' are
             // hex digits and would otherwise join the escape.
             return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(kQuestionAt), 16, 300, "\x05" "ab") + kGoodA;
         },
         0, 0, kUnknown},
        {"A record with two bytes of data",
         [&](const std::string& q) {
             return ReplyTo(q, kAnswerFlags, 1) + Record(Pointer(kQuestionAt), 1, 300, U16(1));
         },
         0, 0, kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsClient client;
        std::string query = Ask(fake, client);
        ASSERT_TRUE(fake.Send(c.reply(query)));
        ASSERT_TRUE(PollUntilAnswered(client));
        EXPECT_EQ(client.recordCount, c.records);
        EXPECT_EQ(client.answerCount, c.answerCount);
        EXPECT_EQ(client.recordTotal, 0);
        EXPECT_EQ(client.errorText.rfind(c.error, 0), 0u) << client.errorText;
        // The record kept in the case with an owner past byte 512 is a TXT record, which has no
        // address to compare.
        if (c.records > 0 && client.records[0].type == 1) {
            EXPECT_EQ(client.records[0].text2, "192.0.2.7");
        }
    }
}

// The pointer's first byte is the last byte of the datagram. Parse hands over a buffer without a
// spare byte, so that fetching the second half can be seen as an over-read.
TEST(DnsReplyParser, ANameEndingInALonePointerByteGivesNoName) {
    struct Case {
        const char* what;
        std::string reply;
    };
    const Case cases[] = {
        {"question", Header(7, 0x8000, 1, 0, 0, 0) + "\x01" "a" + std::string(1, '\xC0')},
        {"answer owner", Header(7, 0x8000, 1, 1, 0, 0) + Name("a") + U16(1) + U16(1) + std::string(1, '\xC0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsClient client;
        Parse(client, c.reply);
        EXPECT_EQ(client.recordCount, 0);
        EXPECT_FALSE(client.errorText.empty());
    }
}

TEST(DnsReplyParser, SuccessFollowsTheResponseCode) {
    struct Case {
        unsigned rcode, answers;
        int success;
    };
    // With rcode 0 success needs at least one announced answer. Codes 2 and 3 fail, for 3 even
    // with an answer announced, and the other codes tested count as success without one.
    const Case cases[] = {{0, 1, 1}, {0, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, 0}, {3, 1, 0},
                          {4, 0, 1}, {5, 0, 1}, {9, 0, 1}, {15, 0, 1}};
    for (const Case& c : cases) {
        DnsClient client;
        Parse(client, Header(7, 0x8000 | c.rcode, 0, c.answers, 0, 0));
        EXPECT_EQ(client.success, c.success) << "rcode " << c.rcode << " answers " << c.answers;
        EXPECT_EQ(client.rcode, static_cast<int>(c.rcode));
        EXPECT_EQ(client.answerCount, static_cast<int>(c.answers));  // no question: nothing more is read
        EXPECT_EQ(client.recordCount, 0);
    }
    DnsClient flags;
    // 0xFFF0 sets every flag bit and leaves rcode at 0: five single flags, four opcode bits giving
    // 15 and three z bits giving 7.
    Parse(flags, Header(0x1234, 0xFFF0, 0, 0, 0, 0));
    EXPECT_EQ(flags.replyId, 0x1234);
    EXPECT_EQ(flags.requestFlags, 0xFFF0);
    EXPECT_EQ(flags.qr + flags.aa + flags.tc + flags.rd + flags.ra, 5);
    EXPECT_EQ(flags.opcode, 15);
    EXPECT_EQ(flags.z, 7);
    EXPECT_EQ(flags.rcode, 0);
}

TEST(DnsReplyParser, RecordCountsAndTheTableLimit) {
    std::string question = Question("www.example.test", 1);
    // A section of more than 32 records parses nothing and reads as empty.
    DnsClient tooMany;
    // The 33 authority records pass the limit, so even the sound answer in front of them is not
    // read. success is still 1, since it follows the announced answer count and not the count that
    // reads as 0 afterwards.
    Parse(tooMany, Header(1, kAnswerFlags, 1, 1, 33, 0) + question + kGoodA);
    EXPECT_EQ(tooMany.success, 1);
    EXPECT_EQ(tooMany.answerCount + tooMany.authorityCount + tooMany.additionalCount + tooMany.recordTotal, 0);
    EXPECT_EQ(tooMany.recordCount, 0);
    EXPECT_EQ(tooMany.errorText, "");
    // The same without a question, where nothing else is read.
    DnsClient noQuestion;
    Parse(noQuestion, Header(1, kAnswerFlags, 0, 200, 0, 0));
    EXPECT_EQ(noQuestion.success, 1);
    EXPECT_EQ(noQuestion.answerCount, 0);
    EXPECT_EQ(noQuestion.recordTotal, 0);

    // 40 records in all: the first 32 are kept, the rest dropped. (Records
    // without data, so that every owner lies in the first 512 bytes.)
    std::string reply = Header(1, kAnswerFlags, 1, 20, 0, 20) + question;
    // Each record takes 12 bytes, so the last owner is at 34 + 39 * 12 = 502, just inside the
    // limit. The TTL numbers the records and shows which ones were kept.
    for (std::uint32_t i = 0; i < 40; ++i) reply += Record(Pointer(kQuestionAt), 99, i, "");
    DnsClient full;
    Parse(full, reply);
    // The counts still add up to 40 while the table holds 20 answers and 12 additional records, so
    // a loop over the table must be bounded by recordCount.
    EXPECT_EQ(full.recordCount, 32);
    EXPECT_EQ(full.answerCount, 20);
    EXPECT_EQ(full.additionalCount, 20);
    EXPECT_EQ(full.records[31].ttl, 31u);
    EXPECT_EQ(full.records[31].text, "Unknown type #99 [len=0]");
    EXPECT_EQ(full.errorText, "");

    // A question of type or class 0 ends the reading after the question.
    DnsClient noType;
    // Here answerCount keeps its announced 1 while the table is empty, so a positive answerCount
    // does not promise a record.
    Parse(noType, Header(1, kAnswerFlags, 1, 1, 0, 0) + Question("www.example.test", 0) + kGoodA);
    EXPECT_EQ(noType.answerCount, 1);
    EXPECT_EQ(noType.recordCount, 0);

    for (std::size_t size : {0, 1, 11}) {
        DnsClient cut;
        Parse(cut, Header(1, kAnswerFlags, 1, 1, 0, 0).substr(0, size));
        EXPECT_EQ(cut.success, 0);
        EXPECT_EQ(cut.answerCount, 0);
        EXPECT_EQ(cut.errorText, "Unknown error occurred while extracting records; cl=-1");
    }
}

TEST(DnsReplyParser, TextsOfRecordsAndTheirLimits) {
    std::string question = Question("www.example.test", 16);
    std::string s200(200, 's');
    std::string strings21;
    // Builds 21 one-letter strings, "a" to "u", one more than the text of a TXT record shows.
    for (int i = 0; i < 21; ++i) strings21 += std::string("\x01") + static_cast<char>('a' + i);
    std::string deepOwner = Name("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25");
    // Owners must lie in the first 512 bytes, so the long TXT record comes last.
    std::string reply = Header(1, kAnswerFlags, 1, 6, 0, 0) + question +
                        Record(Pointer(kQuestionAt), 16, 1, strings21) +
                        Record(Pointer(kQuestionAt), 99, 2, "xyz") +
                        Record(Name(""), 2, 3, Name("")) +
                        Record(deepOwner, 1, 4, U32(0x01020304u) + U16(0)) +  // longer than an address needs
                        Record(Pointer(kQuestionAt), 15, 5, U16(5) + "\x02mx" + Pointer(kQuestionAt + 4)) +
                        Record(Pointer(kQuestionAt), 16, 6, "\xC8" + s200 + "\xC8" + s200);
    DnsClient client;
    Parse(client, reply);
    ASSERT_EQ(client.recordCount, 6) << client.errorText;
    EXPECT_EQ(client.errorText, "");
    std::string twenty;
    // The expected text ends with "t": each string is in quotes, with a space between them, and
    // the 21st is dropped without an error.
    for (int i = 0; i < 20; ++i) twenty += std::string(i ? " " : "") + "\"" + static_cast<char>('a' + i) + "\"";
    EXPECT_EQ(client.records[0].text, twenty);
    EXPECT_EQ(client.records[0].typeName, "TXT");
    EXPECT_EQ(client.records[1].text, "Unknown type #99 [len=3]");
    EXPECT_EQ(client.records[1].typeName, "");
    // The root name has two spellings: "(root)" as an owner and "<root>" in record data.
    EXPECT_EQ(client.records[2].owner, "(root)");
    EXPECT_EQ(client.records[2].text, "<root>");
    // The owner has 25 labels and its text stops after 20. The address of the same record still
    // reads correctly, so the shortened text does not shift the place where reading goes on.
    EXPECT_EQ(client.records[3].owner, "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.");
    EXPECT_EQ(client.records[3].text2, "1.2.3.4");
    // The data is the label "mx" and a pointer to byte 16, which skips the four bytes of the
    // question's "www" label and continues with example.test.
    EXPECT_EQ(client.records[4].text, "mx.example.test.");
    EXPECT_EQ(client.records[4].numbers[0], 5u);
    // The opening quote, 200 letters, the three characters between the strings and 51 more letters
    // make 255, the limit. The cut leaves the second string without its closing quote.
    EXPECT_EQ(client.records[5].text, "\"" + s200 + "\" \"" + s200.substr(0, 51));
    EXPECT_EQ(client.records[5].text.size(), kDnsTextMax);
    EXPECT_EQ(client.records[5].ttl, 6u);
}
