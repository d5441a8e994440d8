#pragma once
// Small TNEF streams and RAR 4 archives built by tests, byte by byte.
#include <cstdint>
#include <string>
#include <vector>

namespace writer {

inline void U16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void U32(std::string& s, std::uint32_t v) {
    U16(s, v & 0xFFFF);
    U16(s, v >> 16);
}

}  // namespace writer

// A TNEF stream: signature and key, then attributes added in order. The
// checksums are right, so that reference readers accept the stream.
class TnefStream {
public:
    static constexpr unsigned kMessage = 1, kAttachment = 2;
    static constexpr unsigned kRenderData = 0x9002, kData = 0x800F, kTitle = 0x8010, kModDate = 0x8013;
    static constexpr unsigned kTypeString = 1, kTypeByte = 6, kTypeWord = 7, kTypeDword = 8;

    TnefStream() {
        writer::U32(bytes_, 0x223E9F78);
        writer::U16(bytes_, 0x4242);
    }
    TnefStream& Attr(unsigned level, unsigned id, unsigned type, const std::string& data) {
        bytes_ += static_cast<char>(level);
        writer::U32(bytes_, (type << 16) | id);
        writer::U32(bytes_, static_cast<std::uint32_t>(data.size()));
        bytes_ += data;
        unsigned sum = 0;
        for (unsigned char c : data) sum += c;
        writer::U16(bytes_, sum & 0xFFFF);
        return *this;
    }
    TnefStream& Version() { return Attr(kMessage, 0x9006, kTypeDword, std::string("\x00\x00\x01\x00", 4)); }
    TnefStream& Render() { return Attr(kAttachment, kRenderData, kTypeByte, std::string("\x01\x00\xff\xff\xff\xff", 6) + std::string(8, '\0')); }
    TnefStream& Title(const std::string& name) { return Attr(kAttachment, kTitle, kTypeString, name + '\0'); }
    TnefStream& Data(const std::string& data, unsigned type = kTypeByte) { return Attr(kAttachment, kData, type, data); }
    // Render data, title, data: one whole attachment.
    TnefStream& File(const std::string& name, const std::string& data) { return Render().Title(name).Data(data); }
    TnefStream& End() {
        bytes_ += '\0';
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// A RAR 4 archive: marker block, archive header, file headers each followed
// by their packed bytes, end block. CRCs are left 0: the walk never reads them.
class RarArchive {
public:
    static constexpr unsigned kEncryptedHeaders = 0x0080;  // archive header
    static constexpr unsigned kEncryptedFile = 0x0004;     // file header
    static constexpr unsigned kLargeFile = 0x0100;
    static constexpr unsigned kUnicodeName = 0x0200;

    explicit RarArchive(unsigned archiveFlags = 0) {
        bytes_ = std::string("Rar!\x1A\x07\x00", 7);
        Block(0x73, archiveFlags, std::string(6, '\0'));
    }
    RarArchive& File(const std::string& name, const std::string& packed, unsigned flags = 0) {
        std::string fields;
        writer::U32(fields, static_cast<std::uint32_t>(packed.size()));  // packed size
        writer::U32(fields, static_cast<std::uint32_t>(packed.size()));  // unpacked size
        fields += '\x02';                                                 // host OS
        writer::U32(fields, 0);                                           // file CRC
        writer::U32(fields, 0x5A210000);                                  // time
        fields += '\x1D';                                                 // version
        fields += '\x30';                                                 // method: store
        writer::U16(fields, static_cast<unsigned>(name.size()));
        writer::U32(fields, 0x20);  // attributes
        if (flags & kLargeFile) {
            writer::U32(fields, 0);
            writer::U32(fields, 0);
        }
        fields += name;
        Block(0x74, flags | 0x8000, fields);
        bytes_ += packed;
        return *this;
    }
    // A block of any type with the given fields after the 7-byte head.
    RarArchive& Block(unsigned type, unsigned flags, const std::string& fields) {
        writer::U16(bytes_, 0);
        bytes_ += static_cast<char>(type);
        writer::U16(bytes_, flags);
        writer::U16(bytes_, static_cast<unsigned>(7 + fields.size()));
        bytes_ += fields;
        return *this;
    }
    std::string Finish() {
        Block(0x7B, 0x4000, "");
        return bytes_;
    }

private:
    std::string bytes_;
};
