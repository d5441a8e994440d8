// Decoded parts compared byte for byte with what real decoders make of the
// same messages: the python3 email package, munpack (mpack), ripmime,
// uudecode (sharutils) and hexbin (macutils).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tool_runner.h"
#include "virus_fixture.h"

namespace {

const std::string kPython = "/usr/bin/python3";

class ReferenceDecodersTest : public ScanFixture {
protected:
    // Scans the message and returns each decoded part's bytes by its name.
    std::map<std::string, std::string> PartsByName(const std::string& message, ScanRun* out = nullptr) {
        ScanRun run = Scan(message);
        std::map<std::string, std::string> byName;
        for (const auto& part : run.parts) {
            auto file = run.files.find(platform::BaseName(part.path));
            if (!part.name.empty() && file != run.files.end()) byName[part.name] = file->second;
        }
        if (out) *out = run;
        return byName;
    }
    std::string Work(const std::string& rel) const { return dir / ("work/" + rel); }
    static std::string CrLf(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') out.push_back('\r');
            out.push_back(c);
        }
        return out;
    }
    // Deterministic bytes with runs, so that run-length coding has work to do.
    static std::string Payload(std::size_t size, unsigned seed) {
        std::string s;
        unsigned x = seed;
        while (s.size() < size) {
            x = x * 1103515245u + 12345u;
            unsigned char c = static_cast<unsigned char>(x >> 16);
            if ((x >> 8) % 17 == 0) {
                s.append(std::min<std::size_t>(size - s.size(), 40 + c % 200), static_cast<char>(c % 3 ? 0 : 0x90));
            } else {
                s.push_back(static_cast<char>(c));
            }
        }
        return s;
    }
    static std::string TextPart(const std::string& body) {
        return "From: a@remote.test\r\nSubject: blocks\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"=_outer_=\"\r\n\r\n"
               "--=_outer_=\r\nContent-Type: text/plain; name=\"letter.txt\"\r\n\r\n" +
               body + "--=_outer_=--\r\n";
    }
};

}  // namespace

TEST_F(ReferenceDecodersTest, PythonEmailMessage) {
    if (!RequireTool(kPython) || !RequireTool("/usr/bin/munpack")) return;
    platform::CreateDirs(Work("munpack"));
    ASSERT_EQ(RunTool({kPython, MAILVET_VIRUS_TEST_DIR "/make_mime.py", Work("")}), 0);
    const std::string message = TempDir::Slurp(Work("python.eml"));
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(RunTool({"/usr/bin/munpack", "-q", "-t", Work("python.eml")}, Work("munpack")), 0);

    ScanRun run;
    auto ours = PartsByName(message, &run);
    EXPECT_EQ(run.result, 0);
    for (const char* name : {"empty.bin", "one.bin", "two.bin", "three.bin", "line.bin", "k.bin", "big.bin"}) {
        SCOPED_TRACE(name);
        const std::string original = TempDir::Slurp(Work(std::string("orig/") + name));
        ASSERT_TRUE(ours.count(name));
        EXPECT_EQ(ours[name], original);
        EXPECT_EQ(ours[name], TempDir::Slurp(Work(std::string("py/") + name)));
        // munpack writes no file for an empty part.
        if (!original.empty()) {
            EXPECT_EQ(ours[name], TempDir::Slurp(Work(std::string("munpack/") + name)));
        }
    }
    // Text parts as this decoder writes them: every line ends in CR LF, soft
    // breaks join lines, and the line end before the boundary (an empty line
    // here) is written too.
    EXPECT_EQ(ours["notes.txt"], TempDir::Slurp(Work("orig/notes.txt")) + "\r\n");
    EXPECT_EQ(ours["plain.txt"], TempDir::Slurp(Work("orig/plain.txt")) + "\r\n");
    // The unnamed body text was checked and removed.
    EXPECT_EQ(run.fileCount, 9);
}

TEST_F(ReferenceDecodersTest, MpackMessage) {
    if (!RequireTool("/usr/bin/mpack")) return;
    const std::string original = Payload(100000, 7);
    dir.Write("work/report.pdf", original);
    ASSERT_EQ(RunTool({"/usr/bin/mpack", "-s", "report", "-o", Work("mpack.eml"), Work("report.pdf")}), 0);
    // The spool holds CR LF lines.
    auto ours = PartsByName(CrLf(TempDir::Slurp(Work("mpack.eml"))));
    ASSERT_TRUE(ours.count("report.pdf"));
    EXPECT_EQ(ours["report.pdf"], original);
}

TEST_F(ReferenceDecodersTest, BinaryPartsAgainstRipmime) {
    if (!RequireTool("/usr/bin/ripmime")) return;
    // 8bit bytes without NUL, with CR LF, lone CR and lone LF inside.
    std::string noNul;
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>(1 + (i * 37 + i / 7) % 255);
        noNul.push_back(c);
    }
    std::string withNul = noNul;
    for (std::size_t i = 0; i < withNul.size(); i += 97) withNul[i] = '\0';
    auto message = [](const std::string& body) {
        return "From: a@remote.test\r\nSubject: bin\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"=_bin_=\"\r\n\r\n--=_bin_=\r\n"
               "Content-Type: application/octet-stream; name=\"x.bin\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
               body + "\r\n--=_bin_=--\r\n";
    };
    dir.Write("work/bin.eml", message(noNul));
    platform::CreateDirs(Work("rip"));
    ASSERT_EQ(RunTool({"/usr/bin/ripmime", "-i", Work("bin.eml"), "-d", Work("rip"), "--no-nameless"}), 0);
    auto ours = PartsByName(message(noNul));
    // The line end before the boundary stays with the part, as ripmime keeps it.
    EXPECT_EQ(ours["x.bin"], TempDir::Slurp(Work("rip/x.bin")));
    EXPECT_EQ(ours["x.bin"], noNul + "\r\n");
    // ripmime turns NUL bytes into blanks; this decoder keeps every byte.
    auto withNuls = PartsByName(message(withNul));
    EXPECT_EQ(withNuls["x.bin"], withNul + "\r\n");
}

TEST_F(ReferenceDecodersTest, UuencodedBlockAgainstUudecode) {
    if (!RequireTool("/usr/bin/uuencode") || !RequireTool("/usr/bin/uudecode")) return;
    const std::string original = Payload(20000, 11);
    dir.Write("work/setup.exe", original);
    ASSERT_EQ(RunTool({"/usr/bin/uuencode", Work("setup.exe"), "setup.exe"}, "", Work("setup.uu")), 0);
    ASSERT_EQ(RunTool({"/usr/bin/uudecode", "-o", Work("uudecoded"), Work("setup.uu")}), 0);
    const std::string reference = TempDir::Slurp(Work("uudecoded"));
    ASSERT_EQ(reference, original);

    ScanRun run;
    auto ours = PartsByName(TextPart("See the file below.\r\n" + CrLf(TempDir::Slurp(Work("setup.uu"))) +
                                     "Regards.\r\n"),
                            &run);
    EXPECT_EQ(run.result, 0);
    ASSERT_TRUE(ours.count("setup.exe"));
    EXPECT_EQ(ours["setup.exe"], reference);
    EXPECT_EQ(ours["letter.txt"], "See the file below.\r\nRegards.\r\n");
    EXPECT_NE(virus.ScanNote.find("[UU: 1 20000]"), std::string::npos) << virus.ScanNote;
}

TEST_F(ReferenceDecodersTest, BinHexDataForkAgainstHexbin) {
    if (!RequireTool("/usr/bin/binhex") || !RequireTool("/usr/bin/hexbin")) return;
    const std::string original = Payload(30000, 5);
    dir.Write("work/tool.app", original);
    ASSERT_EQ(RunTool({"/usr/bin/binhex", "-d", "tool.app"}, Work(""), Work("tool.hqx")), 0);
    platform::CreateDirs(Work("hexbin"));
    ASSERT_EQ(RunTool({"/usr/bin/hexbin", "-d", Work("tool.hqx")}, Work("hexbin")), 0);
    const std::string reference = TempDir::Slurp(Work("hexbin/tool.app.data"));
    ASSERT_EQ(reference, original);

    // binhex writes its own first line; mail carries the standard one.
    std::string hqx = TempDir::Slurp(Work("tool.hqx"));
    hqx = "(This file must be converted with BinHex 4.0)\n" + hqx.substr(hqx.find('\n') + 1);
    ScanRun run;
    auto ours = PartsByName(TextPart("Mac file:\r\n" + CrLf(hqx) + "\r\nBye.\r\n"), &run);
    EXPECT_EQ(run.result, 0);
    ASSERT_TRUE(ours.count("tool.app")) << Log();
    EXPECT_EQ(ours["tool.app"], reference);
    EXPECT_EQ(ours["letter.txt"], "Mac file:\r\nBye.\r\n");
    EXPECT_NE(virus.ScanNote.find("[BINHEX: 1 "), std::string::npos) << virus.ScanNote;
}
