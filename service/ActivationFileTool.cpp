// Writes one bus activation file for `cmake --install`, with the text the programs' own
// registration switches write: activation-file FILE BUS_NAME PROGRAM [ARGUMENT] (an empty
// ARGUMENT is none). Exit status 1, with the reason on the error output and nothing written,
// when the bus could not read the file.
#include <cstdio>

#include "service/ProgramEnvironment.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: activation-file FILE BUS_NAME PROGRAM [ARGUMENT]\n");
        return 2;
    }
    return wrapperservice::WriteActivationFile(argv[1], "activation-file", argv[2], argv[3], argc == 5 ? argv[4] : "")
               ? 0
               : 1;
}
