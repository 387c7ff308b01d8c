// The publisher's tool: UpdPublish LIST.upd CERT.pem KEY.pem signs the list into LIST.upd.p7s,
// which the update program demands beside every list, and rewrites the list in the writer's form.
// Whatever it refuses is left as it was: the reason on standard error, exit 1.
#include <cstdio>
#include <string>

#include "updater/SignedList.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: %s LISTA.upd CERT.pem CHIAVE.pem\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!updatra::PublishList(argv[1], argv[2], argv[3], &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
