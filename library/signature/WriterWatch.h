// Whether a file that a request reads is written meanwhile in a way that its state does not show.
// A write through a shared, writable mapping whose pages are already dirty moves neither the
// file's times nor its size until the pages go back to the disk, so the look at size, times and
// identity before an output is stored (RequestInputs.h) cannot tell it. A read lease can: the
// kernel grants one only while no one else has the file open for writing or mapped writable, and
// breaks it when someone opens the file for writing, who then waits until the holder lets go.
//
// Each pass over the file (a stream, from its first read to its end) holds a read lease while it
// reads, when it gets one, and looks before every read whether it still holds it: a writer that
// opened the file meanwhile fails the request, and the lease is let go at once, so that the writer
// does not wait for the rest of the pass. A pass that gets no lease (a writer has the file open or
// mapped; the file is another user's; a file system without leases; a file small enough to be read
// again for less than a lease costs) keeps a digest of what it read, which the request holds
// against a second reading of the same opening before it stores anything. No lease outlives its
// pass, and a broken one signals no one in the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

class WriterWatch {
 public:
  // fd: the request's opening, open for as long as the watch lives; size, the file's when opened.
  WriterWatch(int fd, int64_t size);
  ~WriterWatch();
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;

  struct Reading;
  // A stream's current pass.
  struct Pass {
    bool begun = false;
    bool leased = false;
    Reading* reading = nullptr;  // without a lease: where its bytes are digested
  };

  // Before each read of a pass (the first one begins it): false when a writer opened the file
  // since the pass began.
  bool BeforeRead(Pass& pass);
  // The bytes a read of the pass at offset handed on.
  void Read(Pass& pass, int64_t offset, const void* bytes, size_t length);
  // The pass read to its end, or its stream goes: false when a writer opened the file meanwhile.
  // A later read begins another pass.
  bool End(Pass& pass);

  // Whether every pass without a lease so far read what the file holds now: a second reading of
  // the same opening.
  bool ReadAsNow();

 private:
  bool TakeLease();
  void LetGo();

  int fd_;
  int64_t size_;
  std::mutex mutex_;
  bool held_ = false;
  int leasedPasses_ = 0;
  std::deque<Reading> readings_;
};

// pread into into, again when interrupted: the count read, 0 at the end, -1 on failure.
ssize_t ReadAt(int fd, void* into, size_t length, int64_t offset);
