/*
 * Helpers for the program's text files and paths: splitting text at any line end, reading a capped
 * first line without following links, and checking or splitting names.
 */
#include "updater/TextFile.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/OutsideFile.h"

namespace updatra {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  // Set while characters follow the last line end: "a\n" gives ["a"], "\n" gives [""].
  bool pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      pending = false;
      // CR LF counts as one line end, not two, so no empty line comes between them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(current);
  return lines;
}

bool ReadFirstLine(const std::string& path, std::string* line, size_t maxBytes, bool* cut) {
  line->clear();
  if (cut) *cut = false;
  int fd = platform::OpenOutsideFile(path.c_str(), platform::OutsideLinks::REFUSE);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
  if (!f) {
    if (fd >= 0) close(fd);
    return false;
  }
  int c = EOF;
  while ((c = fgetc(f)) != EOF && c != '\r' && c != '\n') {
    // The byte that would pass maxBytes ends the loop unstored, so cut sees it; exactly maxBytes
    // followed by LF is not cut.
    if (line->size() == maxBytes) break;
    line->push_back(static_cast<char>(c));
  }
  if (cut) *cut = c != EOF && c != '\r' && c != '\n';
  fclose(f);
  return true;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // Examples: "a/b/c" gives "a/b", "/x" gives "/", "x" gives ".".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string RealPathOf(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

}  // namespace updatra
