// KDL: the desktop program in which the user gathers files and folders and signs, encrypts,
// time-stamps, decrypts and verifies them through the signing service.
#include "client/Program.h"

int main(int argc, char** argv)
{
    return kdl::Main(argc, argv);
}
