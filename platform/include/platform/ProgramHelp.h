// "--help" and "--version" of the suite's programs, whatever the rest of their command line
// looks like ("-RegServer", "/Embedding", a file, a tag): answered on standard output before the
// program touches the bus, a display, its libraries or any file.
#pragma once

namespace platform {

// True when an argument before any "--" is "--help" or "-h" (usage printed) or "--version"
// (the program's name and the suite's version printed); the caller then ends with status 0.
// usage: the program's Italian usage text, from its "Uso:" line on.
bool AnswerHelpOrVersion(int argc, char** argv, const char* usage);

}  // namespace platform
