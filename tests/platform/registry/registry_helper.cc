// Started by the persistence tests with QUVARO_PLATFORM_ROOT set: runs the
// commands of its arguments in order and exits normally unless told to
// abort. Commands:
//   set <HKCU path> <name> <text>  create the key, write a REG_SZ
//   fill                           write the round-trip values
//   dump <HKCU|HKLM> <path>        print that subtree as .reg text (UTF-8)
//   flush                          flush the registry, print "flush <code>"
//   copy                           work on a copy from now on (nothing saved)
//   ready                          print "ready"
//   wait                           read one line from standard input
//   abort                          end at once, without the save at exit
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "round_trip_values.h"

using namespace registry_test;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        auto argument = [&](int n) { return i + n < argc ? qvp::FromUtf8(argv[i + n]) : std::u16string(); };
        if (command == "set") {
            Key key;
            const std::u16string path = argument(1), name = argument(2), text = argument(3);
            if (Create(HKEY_CURRENT_USER, path.c_str(), key) != ERROR_SUCCESS ||
                Set(key.get(), name.c_str(), REG_SZ, Strings({text})) != ERROR_SUCCESS)
                return 10;
            i += 3;
        } else if (command == "fill") {
            Key key;
            if (Create(HKEY_CURRENT_USER, kRoundTripKey, key) != ERROR_SUCCESS || !WriteRoundTripValues(key.get()))
                return 11;
        } else if (command == "dump") {
            const HKEY root = argument(1) == u"HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
            const std::u16string path = argument(2);
            std::fputs(qvp::ToUtf8(QvTestExportRegistryText(root, path.c_str())).c_str(), stdout);
            i += 2;
        } else if (command == "flush") {
            std::printf("flush %ld\n", static_cast<long>(QvTestFlushRegistry()));
        } else if (command == "copy") {
            QvTestUseRegistryCopy();
        } else if (command == "ready") {
            std::puts("ready");
        } else if (command == "wait") {
            std::fflush(stdout);
            for (int c; (c = std::getchar()) != EOF && c != '\n';) {
            }
        } else if (command == "abort") {
            std::fflush(stdout);
            _exit(0);
        } else {
            std::fprintf(stderr, "registry helper: unknown command %s\n", command.c_str());
            return 12;
        }
        std::fflush(stdout);
    }
    return 0;
}
