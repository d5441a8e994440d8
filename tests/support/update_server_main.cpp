// The scripted update server as a program of its own, for tests of the real
// binary: update_server PORTFILE NAME=FILE... offers each FILE under NAME,
// names them all in its reply, writes its port into PORTFILE and serves
// until it is killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "support/update_server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORTFILE NAME=FILE...\n", argv[0]);
        return 2;
    }
    FakeUpdateServer server;
    if (!server.Ready()) {
        std::fprintf(stderr, "%s\n", server.Ready().message());
        return 1;
    }
    std::string reply;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        auto content = eq == std::string::npos ? std::nullopt : platform::ReadFile(arg.substr(eq + 1));
        if (!content) {
            std::fprintf(stderr, "cannot read the file of %s\n", arg.c_str());
            return 2;
        }
        OfferedFile file;
        file.content = *content;
        server.Offer(arg.substr(0, eq), file);
        reply += arg.substr(0, eq) + "\n";
    }
    server.SetReply(reply);
    // The port file appears whole.
    const std::string portFile = argv[1];
    if (!platform::WriteFileSynced(portFile + ".tmp", std::to_string(server.port())) ||
        !platform::MoveFile(portFile + ".tmp", portFile)) {
        std::fprintf(stderr, "cannot write %s\n", portFile.c_str());
        return 1;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
