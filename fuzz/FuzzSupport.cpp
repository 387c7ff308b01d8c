/*
 * Supplies the fixed material and scratch folder that the fuzz targets share. Fixed files are read
 * whole from DataFolder(), and PEM objects are parsed from them through an OpenSSL memory BIO. A
 * missing file exits with status 2, and an unreadable object aborts through Fail. The scratch
 * folder is made on the first ScratchFolder() call and redirects the user folders and the config
 * home into itself.
 */
#include "fuzz/FuzzSupport.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/ProcessEnvironment.h"

namespace fuzzsupport {

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp fills in the six X's in place, so tmpl must be writable; an empty TMPDIR falls back
    // to /tmp like an unset one.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumadex-fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) Fail("no scratch folder");
    path = tmpl;
    lumadex::testsupport::UseOwnUserFolders(path);
    setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

std::string DataFolder() {
  const char* env = getenv("LUMADEX_FUZZ_DATA");
  return env && *env ? env : LUMADEX_FUZZ_DATA_DIR;
}

std::string DataFile(const std::string& name) {
  std::ifstream in(DataFolder() + "/" + name, std::ios::binary);
  if (!in) {
    fprintf(stderr, "missing fixed material %s/%s: run fuzz/seeds/make-seeds.sh first\n", DataFolder().c_str(),
            name.c_str());
    exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {
template <typename T>
T* DataPem(const std::string& name, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
  const std::string pem = DataFile(name);
  // The BIO only views pem's bytes, so it is freed before pem goes out of scope.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* object = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!object) Fail("fixed PEM object unreadable");
  return object;
}
}  // namespace

X509* DataCertificate(const std::string& name) { return DataPem<X509>(name, PEM_read_bio_X509); }

EVP_PKEY* DataKey(const std::string& name) { return DataPem<EVP_PKEY>(name, PEM_read_bio_PrivateKey); }

const std::string& ScratchFolder() {
  // Built on first call; its destructor deletes the folder at normal exit.
  static Scratch scratch;
  return scratch.path;
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = ScratchFolder() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  // With size 0, fwrite is skipped but the file is still created empty.
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) Fail("scratch file not written");
  return path;
}

void Fail(const char* what) {
  fprintf(stderr, "fuzz target invariant broken: %s\n", what);
  abort();
}

}  // namespace fuzzsupport
