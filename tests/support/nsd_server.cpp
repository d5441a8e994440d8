/*
 * Runs a real nsd process: Start writes the configuration and zone files into a temporary folder,
 * spawns nsd on the leased address and polls until the zones that have a file answer their SOA
 * query. pid_ is above zero while there is a child to stop and -1 once it has been reaped.
 * NsdOutput joins the output files for the failure messages.
 */
#include "support/nsd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/dns_wire.h"

extern char** environ;

namespace {

// Tries the fixed path first, as PATH often leaves out the sbin folders, then the PATH folders in
// order. An empty result means not found.
std::string FindNsd() {
    if (::access("/usr/sbin/nsd", X_OK) == 0) return "/usr/sbin/nsd";
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string candidate = std::string(rest.substr(0, colon)) + "/nsd";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// Counts SOA only as a whole word: "@ SOA ns1" matches, "MYSOA ns1" does not. The start and end of
// the text count as blanks.
bool HasSoaLine(const std::string& records) {
    std::size_t pos = 0;
    while ((pos = records.find("SOA", pos)) != std::string::npos) {
        bool before = pos == 0 || records[pos - 1] == ' ' || records[pos - 1] == '\t';
        bool after = pos + 3 >= records.size() || records[pos + 3] == ' ' || records[pos + 3] == '\t';
        if (before && after) return true;
        pos += 3;
    }
    return false;
}

// True when the server at `address` answers the zone's SOA with NOERROR.
bool AnswersSoa(std::uint32_t address, const std::string& zone) {
    platform::UdpSocket socket;
    int error = 0;
    if (!socket.Open(&error)) return false;
    unsigned id = static_cast<unsigned>(platform::TickMs()) & 0xFFFF;
    // Type 6 is SOA. Flags 0 leave recursion off, which a server needs no help from for its own
    // zone.
    std::string query = dnswire::Header(id, 0, 1, 0, 0, 0) + dnswire::Question(zone, 6);
    if (!socket.SendTo(query.data(), query.size(), address, 53, &error)) return false;
    // A short wait is enough, because Start asks again until its own deadline.
    if (!socket.WaitReadable(300)) return false;
    unsigned char reply[4096];
    std::size_t length = 0;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
    // A DNS header is 12 bytes, so this check covers the reply bytes read below.
    if (socket.ReceiveFrom(reply, sizeof reply, &length, &from, &port, &error) !=
            platform::UdpSocket::Received::kData ||
        length < 12)
        return false;
    // Header fields are big-endian: bytes 0x12 0x34 give 0x1234. The rcode is the low four bits of
    // byte 3.
    unsigned replyId = (reply[0] << 8) | reply[1];
    unsigned rcode = reply[3] & 0x0F;
    unsigned answers = (reply[6] << 8) | reply[7];
    return replyId == id && rcode == 0 && answers >= 1;
}

}  // namespace

::testing::AssertionResult NsdServer::Start(const std::vector<DnsZone>& zones) {
    if (!lease_.ok()) return ::testing::AssertionFailure() << "no address for nsd: " << lease_.error();
    std::string nsd = FindNsd();
    if (nsd.empty())
        return ::testing::AssertionFailure()
               << "nsd is not installed (Debian package nsd); the DNS tests need a real DNS server";
    if (zones.empty()) return ::testing::AssertionFailure() << "NsdServer::Start needs at least one zone";
    // Comes after the checks, so a Start that fails them leaves a running server alone. From here
    // the old one must go, since it holds port 53 and the files are rewritten.
    Stop();

    // The pid, state, zone list and log files are all placed in this folder, so servers running
    // side by side do not share them.
    const std::string& dir = dir_.path();
    std::string conf =
        "server:\n"
        "  ip-address: " + address() + "\n"
        "  port: 53\n"
        "  do-ip6: no\n"
        "  username: \"\"\n"
        "  chroot: \"\"\n"
        "  zonesdir: \"" + dir + "\"\n"
        "  database: \"\"\n"
        "  pidfile: \"" + dir + "/nsd.pid\"\n"
        "  xfrdfile: \"" + dir + "/xfrd.state\"\n"
        "  xfrdir: \"" + dir + "\"\n"
        "  zonelistfile: \"" + dir + "/zone.list\"\n"
        "  logfile: \"" + dir + "/nsd.log\"\n"
        "  server-count: 1\n"
        "  verbosity: 1\n"
        "  hide-version: yes\n"
        // A filter asks hundreds of questions a second of one server; rate
        // limiting would answer some of them cut short, with no records.
        "  rrl-ratelimit: 0\n"
        "remote-control:\n"
        "  control-enable: no\n";
    for (const DnsZone& zone : zones) {
        std::string file = zone.name + ".zone";
        conf += "zone:\n  name: \"" + zone.name + "\"\n  zonefile: \"" + file + "\"\n";
        // Such a zone stays in the configuration, but no file is written for it, and the wait for
        // answers below skips it.
        if (zone.withoutFile) continue;
        std::string text = "$ORIGIN " + zone.name + ".\n$TTL 300\n";
        // A zone may have only one SOA, so the default is added just when the records bring none.
        // The default NS is left out along with it, so records with their own SOA must also bring
        // their NS.
        if (!HasSoaLine(zone.records))
            text += "@ SOA ns1." + zone.name + ". hostmaster." + zone.name + ". 1 3600 900 604800 300\n@ NS ns1." +
                    zone.name + ".\n";
        text += zone.records + "\n";
        dir_.Write(file, text);
    }
    std::string confPath = dir_.Write("nsd.conf", conf);
    std::string outPath = dir_ / "nsd.out";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1; done earlier, stderr would go to the test's own
    // stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // With -d nsd stays in the foreground, so the spawned pid remains the server that waitpid and
    // kill refer to.
    std::string arg0 = "nsd", arg1 = "-d", arg2 = "-c";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), confPath.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, nsd.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) return ::testing::AssertionFailure() << "cannot start " << nsd << ": " << std::strerror(rc);
    pid_ = pid;

    // Generous: nsd starts slowly on a loaded machine.
    std::int64_t deadline = platform::TickMs() + 60000;
    // Index of the zone being waited for; the ones before it have answered or have no file.
    std::size_t ready = 0;
    while (ready < zones.size()) {
        if (zones[ready].withoutFile) {
            ++ready;
            continue;
        }
        int status = 0;
        // Notices an early exit at once instead of after the full minute. The child is reaped by
        // this call, so pid_ is cleared to keep Stop from signalling a number that may be in use
        // again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ::testing::AssertionFailure() << "nsd ended at start on " << address() << ":\n" << NsdOutput();
        }
        if (AnswersSoa(lease_.number(), zones[ready].name)) {
            ++ready;
            continue;
        }
        if (platform::TickMs() > deadline) {
            // Read before Stop, so the report shows the state at the timeout.
            std::string out = NsdOutput();
            Stop();
            return ::testing::AssertionFailure()
                   << "nsd on " << address() << " does not answer the SOA of " << zones[ready].name << ":\n"
                   << out;
        }
        platform::SleepMs(50);
    }
    return ::testing::AssertionSuccess();
}

void NsdServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    std::int64_t deadline = platform::TickMs() + 5000;
    // Zero means the child still runs. It gets five seconds to end after SIGTERM; SIGKILL cannot
    // be ignored, so the last waitpid can then block without a limit.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (platform::TickMs() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        platform::SleepMs(20);
    }
    pid_ = -1;
}

std::string NsdServer::NsdOutput() const {
    // The first file holds stdout and stderr and is emptied at each start; the second is nsd's own
    // log.
    return TempDir::Slurp(dir_ / "nsd.out") + TempDir::Slurp(dir_ / "nsd.log");
}
