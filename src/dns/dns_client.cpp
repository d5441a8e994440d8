/*
 * Builds one DNS question, sends it over UDP and turns the reply datagram into header fields and a
 * table of records. StartQuery resets the object and sends, PollAnswer takes at most one datagram
 * per call and drops those that are not the reply, and ParseAnswer fills the fields. The wait
 * functions only repeat PollAnswer or sleep on the socket. Names in the reply go through WalkName,
 * whose end position lets the next field be read, so an error there ends the parsing of the whole
 * reply.
 */
#include "dns/dns_client.h"

#include <random>

#include "base/format.h"
#include "base/text.h"
#include "platform/clock.h"

namespace {

// StartQuery uses this table to turn a type name into its number, ParseResourceRecord to turn a
// number into a name. A type added here also needs a case in ParseRecordData, or its data is
// reported as unknown.
struct DnsType {
    int number;
    const char* name;
};
constexpr DnsType kDnsTypes[] = {{1, "A"}, {2, "NS"}, {5, "CNAME"}, {6, "SOA"}, {12, "PTR"}, {15, "MX"}, {16, "TXT"}};

constexpr std::size_t kHeaderSize = 12;
// DNS's own limits: 63 bytes a label, 255 bytes a name on the wire.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxWireName = 255;
// The rule that pointers lead backwards already ends every walk; this bounds the work as well. The
// 21st pointer in one name fails it.
constexpr int kMaxPointers = 20;
constexpr int kOwnerLabels = 20;
constexpr int kDataNameLabels = 20;
constexpr int kQuestionLabels = 40;
constexpr int kMaxTxtStrings = 20;
// Owner names, RDLENGTH and TXT strings are only read within the first 512
// bytes, the size of a reply without extensions.
constexpr std::size_t kOwnerArea = 512;
constexpr int kMaxRdLength = 512;

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// On success `next` is valid; on failure `failAt` holds the position of the length byte or pointer
// that could not be used. `text` may then hold the labels read before it, which
// ParseResourceRecord puts into its error message.
struct NameRead {
    std::string text;      // labels each followed by "."
    int labels = 0;        // labels of the whole name
    std::size_t next = 0;  // position after the name
    std::size_t failAt = 0;
};

// Walks the name at `position`. Only `textLabels` labels go into the text,
// but the whole name is walked so that the position after it is right.
// Compression pointers must lead before every part of the name read so far,
// which rules out loops.
bool WalkName(const std::uint8_t* data, std::size_t length, std::size_t position, std::size_t labelArea,
              int textLabels, NameRead* out) {
    std::size_t pos = position;
    // Start of the run of labels being read. A pointer has to lead before this and not merely
    // before itself, otherwise it could lead back into the same run and repeat it.
    std::size_t segmentStart = position;
    std::size_t firstPointer = kNoLimit;
    int pointers = 0;
    // Starts at 1 for the zero byte that ends a name. "example.com" counts 1 + 8 + 4 = 13 bytes.
    std::size_t wire = 1;
    for (;;) {
        out->failAt = pos;
        if (pos >= labelArea || pos >= length) return false;
        std::uint8_t b = data[pos];
        if (b == 0) {
            // The data after a name follows its first pointer, not the place the pointer led to.
            // With a pointer at byte 40, `next` is 42 wherever the labels were found.
            out->next = firstPointer != kNoLimit ? firstPointer + 2 : pos + 1;
            return true;
        }
        if (b >= 0xC0 && b <= 0xCF) {
            if (pos + 1 >= length) return false;
            // The low four bits of the first byte and the whole second byte form an offset from
            // the start of the datagram: C0 0C gives 12, the first byte after the header.
            std::size_t target = (static_cast<std::size_t>(b & 0x0F) << 8) | data[pos + 1];
            if (target >= segmentStart || ++pointers > kMaxPointers) return false;
            if (firstPointer == kNoLimit) firstPointer = pos;
            pos = segmentStart = target;
            continue;
        }
        // A length byte over 63 that was not taken as a pointer fails here, as does a label that
        // would run past the datagram. The check has to come before the append, which reads `b`
        // bytes.
        if (b > kMaxLabel || pos + 1 + b > length) return false;
        wire += 1 + b;
        if (wire > kMaxWireName) return false;
        // Labels past the limit are left out of the text but still counted and stepped over, so
        // `labels` is 0 for the root name alone.
        if (out->labels < textLabels) {
            out->text.append(reinterpret_cast<const char*>(data + pos + 1), b);
            out->text += '.';
        }
        ++out->labels;
        pos += 1 + b;
    }
}

void CutText(std::string& text) {
    if (text.size() > kDnsTextMax) text.resize(kDnsTextMax);
}

// The id is what lets PollAnswer tell the reply to this query from one to another query, so it
// should not be predictable. Each thread has its own device, which therefore needs no lock.
std::uint16_t RandomQueryId() {
    thread_local std::random_device device;
    return static_cast<std::uint16_t>(device());
}

// The query datagram; false when the name breaks DNS's limits.
bool BuildQuery(std::uint16_t id, int flags, std::string_view name, int type, std::string* packet) {
    std::string& p = *packet;
    p.clear();
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id & 0xFF);
    p += static_cast<char>((flags >> 8) & 0xFF);
    p += static_cast<char>(flags & 0xFF);
    // One question, and no answer, authority or additional records. The length is given because
    // the text holds zero bytes, at which a plain append would stop.
    p.append("\0\1\0\0\0\0\0\0", 8);
    std::size_t wire = 1;
    std::size_t start = 0;
    // With "a.b" the passes start at 0 and 2, and the last sets `start` to 4, past the size of 3.
    // An empty name makes one pass with an empty label, and the packet then asks for the root.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        std::string_view label = name.substr(start, dot - start);
        start = dot + 1;
        if (label.empty()) continue;  // two dots in a row
        wire += 1 + label.size();
        if (label.size() > kMaxLabel || wire > kMaxWireName) return false;
        p += static_cast<char>(label.size());
        p.append(label);
    }
    // The zero-length label that ends the name, then the type with its high byte first, then class
    // 1, the Internet class.
    p += '\0';
    p += static_cast<char>((type >> 8) & 0xFF);
    p += static_cast<char>(type & 0xFF);
    p.append("\0\1", 2);
    return true;
}

}  // namespace

int DnsTypeFromName(std::string_view name) {
    for (const auto& t : kDnsTypes)
        if (EqualsNoCase(name, t.name)) return t.number;
    return 0;
}

std::string DnsNameFromType(int type) {
    for (const auto& t : kDnsTypes)
        if (t.number == type) return t.name;
    return {};
}

std::string FormatIpv4(std::uint32_t address) {
    return Format("%d.%d.%d.%d", static_cast<int>(address >> 24), static_cast<int>((address >> 16) & 0xFF),
                  static_cast<int>((address >> 8) & 0xFF), static_cast<int>(address & 0xFF));
}

bool ReadUint16(const std::uint8_t* data, std::size_t length, std::size_t* position, std::uint16_t* value) {
    // Written as a subtraction after the first test so that a large position cannot wrap round, as
    // position + 2 could. ReadUint32 does the same with 4.
    if (*position > length || length - *position < 2) return false;
    *value = static_cast<std::uint16_t>((data[*position] << 8) | data[*position + 1]);
    *position += 2;
    return true;
}

bool ReadUint32(const std::uint8_t* data, std::size_t length, std::size_t* position, std::uint32_t* value) {
    if (*position > length || length - *position < 4) return false;
    const std::uint8_t* p = data + *position;
    *value = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    *position += 4;
    return true;
}

bool ReadDomainName(const std::uint8_t* reply, std::size_t length, std::size_t* position, std::string* text) {
    NameRead name;
    // On failure neither *text nor *position is changed. On success the position moves past the
    // name as it is stored here, even if its labels came from elsewhere in the reply.
    if (!WalkName(reply, length, *position, kNoLimit, kDataNameLabels, &name)) return false;
    *text = name.labels == 0 ? "<root>" : std::move(name.text);
    *position = name.next;
    return true;
}

bool ReadTxtStrings(const std::uint8_t* reply, std::size_t length, std::size_t position, std::string* text) {
    text->clear();
    int strings = 0;
    while (position < length && strings < kMaxTxtStrings && position < kOwnerArea) {
        std::size_t size = reply[position];
        // The loop condition keeps position below length, so the subtraction cannot wrap. At
        // position 10 of 14 there is room for 3 bytes: a size of 3 passes and 4 fails.
        if (size > length - position - 1) return false;
        if (strings > 0) *text += ' ';
        *text += '"';
        // The bytes are copied as they are: a quote inside a string is not escaped. The data 03
        // "abc" 01 "d" becomes "abc" "d", each in its quotes.
        text->append(reinterpret_cast<const char*>(reply + position + 1), size);
        *text += '"';
        position += 1 + size;
        ++strings;
    }
    return true;
}

int DnsClient::StartQuery(std::string_view serverText, std::string_view name, std::string_view typeName) {
    // Clears what an earlier look-up left, so that an object can be used again. requestFlags is
    // not reset: after a reply it holds the reply's flags word, so the caller has to set it before
    // each query.
    errorText.clear();
    answered = received = success = timedOut = tc = 0;
    recordCount = questionCount = answerCount = authorityCount = additionalCount = recordTotal = 0;
    records = {};
    querySent_ = false;
    failed_ = false;
    socket_.Close();

    if (serverText.size() < 3) {
        errorText = "Server length <2 chars";
        return 0;
    }
    server = ToLowerAscii(serverText);
    if (!server.empty() && server.back() == '.') server.pop_back();
    queryName = std::string(name);
    // A name of "." becomes empty here, which BuildQuery sends as the root.
    if (!queryName.empty() && queryName.back() == '.') queryName.pop_back();
    queryType = DnsTypeFromName(typeName);
    queryId = RandomQueryId();
    if (!BuildQuery(queryId, requestFlags, queryName, queryType, &query_)) {
        errorText = Format("Invalid DNS query name [%.100s]", queryName.c_str());
        return 0;
    }

    int error = 0;
    if (!socket_.Open(&error)) {
        errorText = Format("Socket error #%d opening UDP DNS socket.", error);
        return 0;
    }
    // An address in dotted form is used directly; a name resolver is asked only when the text does
    // not parse as one.
    if (!platform::ParseIpv4(server, &serverAddress) && !platform::ResolveIpv4(server, &serverAddress, &error)) {
        errorText = Format("Couldn't resolve DNS server name/IP [%s][%d]", server.c_str(), error);
        socket_.Close();
        return 0;
    }
    // Connected, so that a server that is not listening fails the look-up at
    // once instead of after the whole wait.
    if (!socket_.Connect(serverAddress, kDnsPort, &error)) {
        errorText = Format("Socket error #%d connecting UDP DNS socket.", error);
        socket_.Close();
        return 0;
    }
    if (!socket_.Send(query_.data(), query_.size(), &error)) {
        errorText = Format("Socket error #%d sendtoing UDP DNS socket.", error);
        socket_.Close();
        return 0;
    }
    // PollAnswer relies on this: without it a receive with nothing waiting could hold the thread
    // instead of returning 0.
    if (!socket_.SetNonBlocking(&error)) {
        errorText = Format("Socket error #%d setting nonblocking mode", error);
        socket_.Close();
        return 0;
    }
    // Set only after every step has worked. After a failed start WaitForAnswerMs returns at once
    // and leaves errorText and timedOut alone.
    querySent_ = true;
    return 1;
}

int DnsClient::PollAnswer() {
    // This test has to come before the one for an open socket, because the socket is closed as
    // soon as the reply is accepted.
    if (answered == 1) return 1;
    if (!socket_.IsOpen()) return 0;
    receiveBuffer_.resize(kDnsReceiveSize);
    std::size_t length = 0;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
    int error = 0;
    switch (socket_.ReceiveFrom(receiveBuffer_.data(), receiveBuffer_.size(), &length, &from, &port, &error)) {
    case platform::UdpSocket::Received::kWouldBlock:
        return 0;
    case platform::UdpSocket::Received::kError:
        // On a connected socket this is the server's refusal: no answer can
        // follow, so the look-up ends here.
        errorText = Format("Socket error %d", error);
        // Tells WaitForAnswerMs to keep the socket's error text instead of writing "Timed Out"
        // over it.
        failed_ = true;
        socket_.Close();
        return 0;
    case platform::UdpSocket::Received::kData:
        break;
    }
    // Anyone can send a datagram to this port: only the server's reply to
    // this question counts.
    if (from != serverAddress || port != kDnsPort) return 0;
    if (length == 0) {
        errorText = "recv Error: Socket disconnected.";
        return 0;
    }
    // The id test reads the first two bytes and ParseAnswer needs a whole header, so shorter
    // datagrams are dropped while the socket stays open for the real reply.
    if (length < kHeaderSize) return 0;
    if (((receiveBuffer_[0] << 8) | receiveBuffer_[1]) != queryId) return 0;
    receivedLength = length;
    received = 1;
    socket_.Close();
    ParseAnswer(receiveBuffer_.data(), length);
    answered = 1;
    return 1;
}

void DnsClient::WaitForAnswer(int seconds) {
    // Zero is stopped here because WaitForAnswerMs would still poll once and then set timedOut.
    if (seconds <= 0) return;
    WaitForAnswerMs(seconds * 1000);
}

void DnsClient::WaitForAnswerMs(int milliseconds) {
    if (!querySent_) return;
    startTick = platform::TickMs();
    // Each datagram is read as soon as it arrives; one from elsewhere, or a
    // reply to another question, is dropped and the wait goes on.
    for (;;) {
        if (PollAnswer() == 1) return;
        // Measured from the start of the whole wait, so stray datagrams cannot lengthen it: one
        // dropped after 1200 ms of a 5000 ms wait leaves 3800. After a time-out the socket stays
        // open, and a later PollAnswer can still take a late reply.
        const std::int64_t left = milliseconds - (platform::TickMs() - startTick);
        if (left <= 0 || !socket_.IsOpen()) break;
        socket_.WaitReadable(static_cast<int>(left));
    }
    // A refused look-up takes the path of one that got no reply, keeping the
    // socket's error as its reason.
    timedOut = 1;
    if (!failed_) errorText = "Timed Out";
}

// Null entries are passed over. A readable socket does not yet mean an answer, since the datagram
// may be one that PollAnswer drops; the caller polls its clients afterwards.
bool DnsClient::WaitForAnyDatagram(const std::vector<DnsClient*>& clients, int timeoutMs) {
    std::vector<const platform::UdpSocket*> sockets;
    sockets.reserve(clients.size());
    for (const DnsClient* client : clients)
        if (client != nullptr && client->querySent_ && client->answered != 1 && client->socket_.IsOpen())
            sockets.push_back(&client->socket_);
    return platform::WaitAnyReadable(sockets, timeoutMs);
}

void DnsClient::ParseAnswer(const std::uint8_t* reply, std::size_t length) {
    recordCount = 0;
    answerQuestionName.clear();
    std::size_t pos = 0;
    std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    if (!ReadUint16(reply, length, &pos, &id) || !ReadUint16(reply, length, &pos, &flags) ||
        !ReadUint16(reply, length, &pos, &qd) || !ReadUint16(reply, length, &pos, &an) ||
        !ReadUint16(reply, length, &pos, &ns) || !ReadUint16(reply, length, &pos, &ar)) {
        // Not even a whole header: nothing in it can be trusted.
        replyId = requestFlags = qr = opcode = aa = tc = rd = ra = z = rcode = 0;
        questionCount = answerCount = authorityCount = additionalCount = recordTotal = success = 0;
        if (errorText.empty()) errorText = Format("Unknown error occurred while extracting records; cl=%d", -1);
        return;
    }
    replyId = id;
    requestFlags = flags;
    qr = (flags >> 15) & 1;
    opcode = (flags >> 11) & 0xF;
    aa = (flags >> 10) & 1;
    tc = (flags >> 9) & 1;
    rd = (flags >> 8) & 1;
    ra = (flags >> 7) & 1;
    z = (flags >> 4) & 7;
    rcode = flags & 0xF;
    questionCount = qd;
    answerCount = an;
    authorityCount = ns;
    additionalCount = ar;
    // The three sections follow each other without a mark between them, so they are read as one
    // run of records and told apart by the counts.
    recordTotal = an + ns + ar;

    if (rcode == 0)
        success = an >= 1 ? 1 : 0;
    else
        success = (rcode == 2 || rcode == 3) ? 0 : 1;

    // Checked before the question count too, so that no count ever promises
    // more records than the table has slots.
    if (an > static_cast<int>(kDnsMaxRecords) || ns > static_cast<int>(kDnsMaxRecords) ||
        ar > static_cast<int>(kDnsMaxRecords)) {
        answerCount = authorityCount = additionalCount = recordTotal = 0;
        return;
    }
    if (qd == 0) return;
    if (length <= kHeaderSize) return;

    // From here -1 means that the reply could not be read, and any other value is the offset of
    // the next record.
    int position = -1;
    NameRead question;
    std::uint16_t qtype = 0, qclass = 0;
    if (WalkName(reply, length, kHeaderSize, kNoLimit, kQuestionLabels, &question)) {
        answerQuestionName = question.labels == 0 ? "." : question.text;
        std::size_t p = question.next;
        if (ReadUint16(reply, length, &p, &qtype) && ReadUint16(reply, length, &p, &qclass))
            position = static_cast<int>(p);
    }
    questionType = qtype;
    questionClass = qclass;
    if (position >= 0) {
        if (qtype == 0 || qclass == 0) return;
        // Records past the table's slots are dropped.
        for (int i = 0; i < recordTotal && recordCount < static_cast<int>(kDnsMaxRecords); ++i) {
            position = ParseResourceRecord(reply, length, position);
            if (position < 0) break;
        }
    }
    // One bad record sets all the counts to 0, even if earlier ones were read. A caller that reads
    // min(answerCount, recordCount) answers then reads none. A more exact message from
    // ParseResourceRecord is kept.
    if (position < 0) {
        questionCount = answerCount = authorityCount = additionalCount = recordTotal = 0;
        if (errorText.empty())
            errorText = Format("Unknown error occurred while extracting records; cl=%d", position);
    }
}

// Reads one record at `position` and returns the offset of the one after it, or -1. A slot is
// filled only when the whole record could be read.
int DnsClient::ParseResourceRecord(const std::uint8_t* reply, std::size_t length, int position) {
    NameRead owner;
    if (!WalkName(reply, length, static_cast<std::size_t>(position), kOwnerArea, kOwnerLabels, &owner)) {
        // The byte is shown as a signed number, so C0 appears as -64; 0 stands for a position past
        // the end.
        int there = owner.failAt < length ? static_cast<int>(static_cast<std::int8_t>(reply[owner.failAt])) : 0;
        errorText += Format("Error with curloc while getting an RR: cl=%d wh=%d len=%d rrd=%.60s.",
                            static_cast<int>(owner.failAt), there, static_cast<int>(owner.text.size()),
                            owner.text.c_str());
        return -1;
    }
    std::size_t pos = owner.next;
    std::uint16_t type = 0, recordClass = 0, rdLength = 0;
    std::uint32_t ttl = 0;
    if (!ReadUint16(reply, length, &pos, &type) || !ReadUint16(reply, length, &pos, &recordClass) ||
        !ReadUint32(reply, length, &pos, &ttl) || !ReadUint16(reply, length, &pos, &rdLength))
        return -1;
    if (rdLength > kMaxRdLength) {
        errorText = Format("Error: length of %d too long.", static_cast<int>(rdLength));
        return -1;
    }
    std::size_t end = pos + rdLength;
    if (end > length) return -1;

    DnsRecord record;
    record.ttl = ttl;
    record.recordClass = recordClass;
    record.owner = owner.labels == 0 ? "(root)" : std::move(owner.text);
    CutText(record.owner);
    record.type = type;
    // The record data is read only within its RDLENGTH; names in it may point
    // back anywhere before it.
    if (!ParseRecordData(reply, end, pos, rdLength, record)) return -1;
    record.typeName = DnsNameFromType(type);
    records[static_cast<std::size_t>(recordCount++)] = std::move(record);
    // Returns the end given by RDLENGTH, not the place where ParseRecordData stopped, so data that
    // it did not read is skipped and the next record still starts in the right place.
    return static_cast<int>(end);
}

// Fills the texts and numbers according to record.type, which must be set beforehand, as must the
// owner, which types 1 and 5 copy into `text`. `end` serves as the length for all reads, so no
// field can run into the next record.
bool DnsClient::ParseRecordData(const std::uint8_t* reply, std::size_t end, std::size_t position, int rdLength,
                                DnsRecord& record) {
    std::size_t pos = position;
    bool ok = true;
    switch (record.type) {
    case 1: {
        std::uint32_t address = 0;
        ok = ReadUint32(reply, end, &pos, &address);
        record.text = record.owner;
        record.text2 = FormatIpv4(address);
        record.numbers[0] = address;
        break;
    }
    case 2:
    case 12:
        ok = ReadDomainName(reply, end, &pos, &record.text);
        break;
    case 5:
        record.text = record.owner;
        ok = ReadDomainName(reply, end, &pos, &record.text2);
        break;
    case 6:
        ok = ReadDomainName(reply, end, &pos, &record.text) && ReadDomainName(reply, end, &pos, &record.text2);
        // The five numbers after the two names of an SOA record, in wire order: serial, refresh,
        // retry, expire and minimum.
        for (std::size_t i = 0; ok && i < record.numbers.size(); ++i)
            ok = ReadUint32(reply, end, &pos, &record.numbers[i]);
        break;
    case 15: {
        std::uint16_t preference = 0;
        ok = ReadUint16(reply, end, &pos, &preference) && ReadDomainName(reply, end, &pos, &record.text);
        record.numbers[0] = preference;
        break;
    }
    case 16:
        ok = ReadTxtStrings(reply, end, pos, &record.text);
        break;
    // An unknown type is no error: type 28 with 16 bytes gives "Unknown type #28 [len=16]" and the
    // records after it are still read.
    default:
        record.text = Format("Unknown type #%d [len=%d]", static_cast<int>(record.type), rdLength);
        break;
    }
    CutText(record.text);
    CutText(record.text2);
    return ok;
}
