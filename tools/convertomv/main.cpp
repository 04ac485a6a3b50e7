// convertomv: the command-line front-end of ConvertOmvLib, for scripts and batch farms.
#include <cstdio>
#include <cstring>
#include <string>

#include "ConvertOmvLib.h"

namespace {

void PrintUsage(std::FILE* out) {
    std::fputs(
        "Usage: convertomv [--version] [--help]\n"
        "\n"
        "Turns panoramic VR media into tiled, streamable .omb containers.\n"
        "\n"
        "Options:\n"
        "  --version   print the engine version and exit\n"
        "  --help      print this text and exit\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--version" || command == "version") {
        std::printf("convertomv %s\n", GetConOmvVersionString());
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    std::fprintf(stderr, "convertomv: unknown command '%s'\n\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}
