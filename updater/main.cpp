#include "updater/Program.h"

int main(int argc, char** argv) { return updatra::ProgramMain(argc, argv); }
