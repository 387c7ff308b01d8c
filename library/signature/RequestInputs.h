// The files one request of the library reads. Each is opened once, when the request looks at its
// paths, and every later pass over it reads that same opening: a file saved over by a rename
// meanwhile (as editors save) is not what a second pass sees, and no pass reads past the size the
// file had when it was opened. A file whose bytes prove more or fewer than that size, whose
// content a road finds changed between two of its passes, or that was written to at all since it
// was opened (overwritten in place, truncated and written again), fails the request: nothing it
// would write is stored, and it answers the change's code instead of an output of other content,
// or of the error that the other content met. Every request also watches its files for writers
// whose writes the file's state does not show (WriterWatch.h): whatever it writes, a signature,
// an encryption or an opened content, is made of one version of each file.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/AtomicOutput.h"

// The codes of an input that did not hold still while it was read.
constexpr int INPUT_SIZE_CHANGED = 20100;     // its bytes are not the size it had when opened
constexpr int INPUT_CONTENT_CHANGED = 20107;  // two passes over it read different bytes

// One request's inputs, on the thread that made the object, for as long as it lives. A request
// made inside another (a file form calling its buffer form) shares the outer one's.
class RequestInputs {
 public:
  RequestInputs();
  ~RequestInputs();
  RequestInputs(const RequestInputs&) = delete;
  RequestInputs& operator=(const RequestInputs&) = delete;

  // What the request answers: result, or the code of an input that changed while it was read.
  // Inputs read since the last look at them (InputChange) are looked at again first.
  int Outcome(int result) const;

 private:
  bool outermost_;
};

// Opens the file at path for the current request, once (a later call finds it open); without a
// request it is only looked at. 20100 when something is there that is no file to read (see
// platform::OpenOutsideFile); else 0, also when it cannot be opened (missing, unreadable: the
// operation tells that in its own code). read, when given, receives the identity of the file.
int OpenRequestInput(const char* path, std::vector<platform::FileIdentity>* read);

// A read-only stream over the regular file at path: the current request's opening of it when it
// has one, else a new one. It ends at the size the file had when it was opened (size receives
// it); bytes found beyond it, or missing before it, fail the read and the request. Null when the
// file cannot be opened or is no file to read.
BIO* OpenFileStream(const char* path, int64_t* size);

// A road that read an input twice and found different bytes tells the current request so.
void NoteInputChanged(int code);

// A later pass over an input, held to an earlier one: write runs with a stream that hands what it
// is given on to to, digested with md. true when write succeeded and the digest is expected (the
// earlier pass's digest of the same bytes); when it differs, the request is told
// INPUT_CONTENT_CHANGED.
bool WriteAsBefore(BIO* to, const EVP_MD* md, const std::vector<unsigned char>& expected,
                   const std::function<bool(BIO* through)>& write);

// 0, or the code of an input of the current request that changed: nothing may be stored then.
// Asked just before an output is stored, after the last pass: every input opened is looked at
// again (size, modification and change times, identity), and one that is not as it was when
// opened is a change of INPUT_CONTENT_CHANGED; so is one that a pass read without a lease and a
// second reading finds otherwise.
int InputChange();
