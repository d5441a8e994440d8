// The file-operation limit of a spool filter: the least work a program must do
// per message pair to pass it on safely, with nothing else around it. Each
// pair is claimed from proc into proc/work (two renames), both files are read,
// the data file is written again with one more header into a temporary file,
// flushed to disk and renamed over the data file, and the pair is handed back
// to the spool as xNAME (two renames). Each worker flushes the spool folder
// once per batch. The filter's pass-through rate is measured against this.
//
// Usage: file_op_limit [--dir D] [--pairs N] [--size BYTES] [--from FOLDER]
//                      [--batch B] [--threads T1,T2,...]
// --from copies the pairs of a folder (NAME.hdr + NAME.eml) instead of
// generating N pairs of BYTES each; every thread count runs over a fresh copy.
// Prints one line per thread count: "threads=T pairs=N seconds=S pairs/s=R".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "file_op_limit: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::string ReadAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open " + path);
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("read " + path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("write " + path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void WriteFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + path);
    WriteAll(fd, text.data(), text.size(), path);
    ::close(fd);
}

void Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) Fail("rename " + from + " to " + to);
}

void SyncFolder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open folder " + path);
    if (::fsync(fd) != 0) Fail("fsync folder " + path);
    ::close(fd);
}

struct Layout {
    std::string spool, proc, work;
};

// One pair, the whole safe path from proc back to the spool.
void PassPair(const Layout& l, const std::string& name) {
    const std::string workHdr = l.work + "/" + name + ".hdr";
    const std::string workEml = l.work + "/" + name + ".eml";
    Rename(l.proc + "/" + name + ".hdr", workHdr);
    Rename(l.proc + "/" + name + ".eml", workEml);

    std::string envelope = ReadAll(workHdr);
    std::string data = ReadAll(workEml);
    if (envelope.empty()) Fail("empty envelope " + workHdr);

    const std::string header = "X-Checked: " + name + "\r\n";
    const std::string tmp = l.work + "/" + name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + tmp);
    WriteAll(fd, header.data(), header.size(), tmp);
    WriteAll(fd, data.data(), data.size(), tmp);
    if (::fsync(fd) != 0) Fail("fsync " + tmp);
    ::close(fd);
    Rename(tmp, workEml);

    Rename(workHdr, l.spool + "/x" + name + ".hdr");
    Rename(workEml, l.spool + "/x" + name + ".eml");
}

struct Source {
    // Either generated pairs (names empty) or the pairs of a folder.
    std::vector<std::pair<std::string, std::string>> pairs;  // envelope, data
    std::vector<std::string> names;
};

Source Generate(int count, std::size_t size) {
    Source s;
    std::string line = "Line of a generated message body, long enough to weigh a few kilobytes.\r\n";
    for (int i = 0; i < count; ++i) {
        std::string name = "b" + std::to_string(1000000 + i).substr(1);
        std::string data = "From: <sender" + std::to_string(i) + "@partner.test>\r\nTo: <user@example.test>\r\n"
                           "Subject: Limit message " + std::to_string(i) + "\r\n\r\n";
        while (data.size() < size) data += line;
        s.names.push_back(name);
        s.pairs.emplace_back("Written\r\nsender@partner.test\r\nuser@example.test\r\n", data);
    }
    return s;
}

Source FromFolder(const std::string& folder) {
    Source s;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".eml") continue;
        fs::path hdr = e.path();
        hdr.replace_extension(".hdr");
        if (!fs::exists(hdr)) continue;
        names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        s.names.push_back(n);
        s.pairs.emplace_back(ReadAll(folder + "/" + n + ".hdr"), ReadAll(folder + "/" + n + ".eml"));
    }
    return s;
}

double RunOnce(const std::string& root, const Source& src, int threads, int batch) {
    fs::remove_all(root);
    Layout l{root + "/Spool", root + "/Spool/proc", root + "/Spool/proc/work"};
    fs::create_directories(l.work);
    for (std::size_t i = 0; i < src.names.size(); ++i) {
        WriteFile(l.proc + "/" + src.names[i] + ".hdr", src.pairs[i].first);
        WriteFile(l.proc + "/" + src.names[i] + ".eml", src.pairs[i].second);
    }
    ::sync();

    auto start = std::chrono::steady_clock::now();
    // The listing is part of the work: a filter finds its pairs by reading proc.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(l.proc))
        if (e.path().extension() == ".eml") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            int sinceSync = 0;
            for (;;) {
                std::size_t i = next.fetch_add(1);
                if (i >= names.size()) break;
                PassPair(l, names[i]);
                if (++sinceSync == batch) {
                    SyncFolder(l.spool);
                    sinceSync = 0;
                }
            }
            if (sinceSync > 0) SyncFolder(l.spool);
        });
    }
    for (auto& t : pool) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t handed = 0;
    for (const auto& e : fs::directory_iterator(l.spool))
        if (e.is_regular_file() && e.path().filename().string().front() == 'x') ++handed;
    if (handed != 2 * names.size()) {
        std::fprintf(stderr, "file_op_limit: %zu files handed back, expected %zu\n", handed, 2 * names.size());
        std::exit(1);
    }
    fs::remove_all(root);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp";
    std::string from;
    int pairs = 5000;
    std::size_t size = 3300;
    int batch = 32;
    std::vector<int> threadCounts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "file_op_limit: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--dir") dir = value();
        else if (a == "--from") from = value();
        else if (a == "--pairs") pairs = std::atoi(value().c_str());
        else if (a == "--size") size = static_cast<std::size_t>(std::atol(value().c_str()));
        else if (a == "--batch") batch = std::max(1, std::atoi(value().c_str()));
        else if (a == "--threads") {
            std::string list = value();
            std::size_t pos = 0;
            while (pos <= list.size()) {
                std::size_t comma = list.find(',', pos);
                if (comma == std::string::npos) comma = list.size();
                int t = std::atoi(list.substr(pos, comma - pos).c_str());
                if (t > 0) threadCounts.push_back(t);
                pos = comma + 1;
            }
        } else {
            std::fprintf(stderr,
                         "usage: file_op_limit [--dir D] [--pairs N] [--size BYTES] [--from FOLDER] [--batch B] "
                         "[--threads T1,T2,...]\n");
            return 2;
        }
    }
    if (threadCounts.empty()) {
        unsigned n = std::thread::hardware_concurrency();
        threadCounts = {1, static_cast<int>(n ? n : 4)};
    }
    Source src = from.empty() ? Generate(pairs, size) : FromFolder(from);
    if (src.names.empty()) {
        std::fprintf(stderr, "file_op_limit: no pairs\n");
        return 1;
    }
    std::string root = dir + "/file_op_limit." + std::to_string(::getpid());
    for (int t : threadCounts) {
        double s = RunOnce(root, src, t, batch);
        std::printf("threads=%d pairs=%zu seconds=%.3f pairs/s=%.0f\n", t, src.names.size(), s,
                    static_cast<double>(src.names.size()) / s);
        std::fflush(stdout);
    }
    return 0;
}
