/*
 * Passes the arguments after the program name to RunReleaseTool and exits with its result.
 */
#include <string>
#include <vector>

#include "spoolback/spoolback.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return RunReleaseTool(arguments);
}
