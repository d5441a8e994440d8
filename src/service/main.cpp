/*
 * Program entry point: one run either hosts the service or carries out a single command-line
 * option and exits. Without an argument, control passes to RunDispatcher and the exit code comes
 * from the service's status. Otherwise the first argument alone picks the branch; later ones count
 * only through argc, which the -install branch passes on.
 */
#include <string>

#include "base/format.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "pipeline/pipeline.h"
#include "platform/console.h"
#include "platform/service.h"
#include "service/service_shell.h"

namespace {

// Shared by the -diag and help branches; -install, -diag and the help options work without being
// listed here.
constexpr const char* kOptionList =
    "-i     Install Mailvetproc service\n"
    "-u     Uninstall Mailvetproc service\n"
    "-v     Print Mailvetproc version information\n\n";

}  // namespace

int main(int argc, char** argv) {
    ProcService service;
    // Comes before the argument check, so the service run and every option alike start with it
    // done.
    InstallPipeline();
    if (argc < 2) {
        RunDispatcher(service);
        return static_cast<int>(service.status().win32ExitCode);
    }
    const std::string option = argv[1];
    const char* name = service.name().c_str();
    if (EqualsNoCase(option, "-install")) {
        if (InstallIntoMailServer(argc) == 0) platform::ConsoleWrite("\nInstallation complete.\n\n");
        return static_cast<int>(service.status().win32ExitCode);
    }
    if (EqualsNoCase(option, "-diag")) {
        // The std::string makes this a concatenation; two plain character pointers cannot be
        // added.
        platform::ConsoleWrite("\nInvalid command line parameter:\n\n" + std::string(kOptionList));
        return 0;
    }
    // Compared with exact case, unlike the other options: "-H" matches no branch.
    if (option == "-h" || option == "--help") {
        platform::ConsoleWrite("\nUsage: mailvetproc [option]\n"
                               "Without an option it runs the service in the foreground.\n\n" +
                               std::string(kOptionList));
        return 0;
    }
    // Exit code 0 means this call installed the service; already installed and failed both give 1,
    // and only the text tells them apart.
    if (EqualsNoCase(option, "-i")) {
        if (IsServiceInstalled(service)) {
            platform::ConsoleWrite(Format("%s is already installed\n", name));
        } else if (InstallService(service)) {
            platform::ConsoleWrite(Format("%s installed\n", name));
            return 0;
        } else {
            platform::ConsoleWrite(Format("%s failed to install. Error %d\n", name, LastServiceError()));
        }
        return 1;
    }
    if (EqualsNoCase(option, "-u")) {
        if (!IsServiceInstalled(service)) {
            platform::ConsoleWrite(Format("%s is not installed\n", name));
        } else if (RemoveService(service)) {
            platform::ConsoleWrite(Format("%s removed. (You must delete the file (%s) yourself.)\n", name,
                                          platform::service::ExecutablePath().c_str()));
            return 0;
        } else {
            platform::ConsoleWrite(Format("Could not remove %s. Error %d\n", name, LastServiceError()));
        }
        return 1;
    }
    if (EqualsNoCase(option, "-v")) {
        platform::ConsoleWrite(Format("\nMailvet Version %s for %s\n", kMailvetVersion, kMailServerName));
        return 0;
    }
    // An option no branch knows ends here, with no output.
    return 0;
}
