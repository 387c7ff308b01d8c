// Makes the test PKI that the processes of one CTest run share: removes what an earlier run left
// in the folder and generates a new one there.
//
//   MakeRunPki FOLDER
#include <cstdio>
#include <exception>
#include <filesystem>

#include "testing/TestPki.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::remove_all(argv[1]);
        lumadex::testsupport::MakeTestPki(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
