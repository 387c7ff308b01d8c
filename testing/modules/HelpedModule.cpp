// A module whose answer comes from the library beside it.
extern "C" int LumadexHelperAnswer();

extern "C" __attribute__((visibility("default"))) int HelpedAnswer() { return LumadexHelperAnswer(); }
