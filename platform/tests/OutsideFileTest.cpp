#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <openssl/bio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"
#include "testing/TempDir.h"

using namespace platform;

// What may not be read as a document: each must be refused at once, never waited on or read
// without end (a FIFO with no writer blocks a plain open; /dev/zero never ends).
TEST(OutsideFile, RefusesAnythingButARegularFileWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir / "link";
  ASSERT_TRUE(WriteFileAtomically(dir / "real.txt", "abc"));
  ASSERT_EQ(symlink((dir / "real.txt").c_str(), link.c_str()), 0);
  struct Row {
    std::string path;
    OutsideLinks links;
  } rows[] = {{fifo, OutsideLinks::FOLLOW}, {"/dev/zero", OutsideLinks::FOLLOW}, {"/dev/null", OutsideLinks::FOLLOW},
              {dir.path, OutsideLinks::FOLLOW}, {"/proc/self/environ", OutsideLinks::FOLLOW}, {dir / "missing", OutsideLinks::FOLLOW}, {link, OutsideLinks::REFUSE},
              {"", OutsideLinks::FOLLOW}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(OpenOutsideFile(row.path.c_str(), row.links), -1);
    // What is there but is no regular file is told apart from what is not there.
    EXPECT_EQ(errno, row.path.empty() || row.path == dir / "missing" ? ENOENT : EINVAL);
    EXPECT_FALSE(CanOpenOutsideFile(row.path.c_str(), row.links));
    if (row.path.rfind("/proc/", 0) != 0) {
      EXPECT_FALSE(IsRegularFile(row.path.c_str(), row.links));
    }
    std::string content = "kept?";
    EXPECT_EQ(ReadOutsideFile(row.path.c_str(), 1 << 20, content, row.links), ReadOutcome::UNREADABLE);
    EXPECT_TRUE(content.empty());
    // The same for the unbounded reader of the user's files and for OpenSSL's readers.
    if (row.links == OutsideLinks::FOLLOW) {
      EXPECT_FALSE(ReadWholeFile(row.path, &content));
      EXPECT_EQ(OpenOutsideStream(row.path.c_str()), nullptr);
    }
  }
  // A link where links may be followed reads its target.
  EXPECT_TRUE(CanOpenOutsideFile(QString::fromStdString(link)));
  std::string content;
  EXPECT_EQ(ReadOutsideFile(link.c_str(), 10, content), ReadOutcome::DONE);
  EXPECT_EQ(content, "abc");
  ASSERT_TRUE(ReadWholeFile(link, &content));
  EXPECT_EQ(content, "abc");
  BIO* stream = OpenOutsideStream(link.c_str());
  ASSERT_NE(stream, nullptr);
  char text[8] = {};
  EXPECT_EQ(BIO_read(stream, text, sizeof text), 3);
  EXPECT_STREQ(text, "abc");
  BIO_free(stream);
}

TEST(OutsideFile, OpensBlockingAndReadsUpToTheBound) {
  TempDir dir;
  const std::string file = dir / "doc.txt";
  ASSERT_TRUE(WriteFileAtomically(file, std::string(1000, 'x')));
  int64_t size = 0;
  const int fd = OpenOutsideFile(file.c_str(), OutsideLinks::REFUSE, &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  QByteArray bytes;
  EXPECT_EQ(ReadOutsideFile(file.c_str(), 1000, bytes), ReadOutcome::DONE);
  EXPECT_EQ(bytes.size(), 1000);
  EXPECT_EQ(ReadOutsideFile(file.c_str(), 999, bytes), ReadOutcome::TOO_LARGE);
  EXPECT_TRUE(bytes.isEmpty());
  std::string proc;
  ASSERT_TRUE(WriteFileAtomically(dir / "empty", ""));
  EXPECT_EQ(ReadOutsideFile((dir / "empty").c_str(), 0, proc), ReadOutcome::DONE);
  EXPECT_TRUE(proc.empty());
}
