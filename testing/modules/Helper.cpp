// The library that helped.so needs beside it.
extern "C" __attribute__((visibility("default"))) int LumadexHelperAnswer() { return 42; }
