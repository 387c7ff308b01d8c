#include "updater/ListRewrite.h"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "updater/Numbers.h"
#include "updater/TextFile.h"

namespace updatra {
namespace {

struct Line {
  size_t number;
  std::string text;
};

struct Block {
  std::string marker;  // empty for the lines before the first block
  std::vector<Line> lines;
};

std::vector<Block> Blocks(const std::string& text) {
  std::vector<Block> blocks(1);
  size_t number = 0;
  for (std::string& line : SplitLines(text)) {
    ++number;
    if (line == "[UPD]" || line == "[FILE]") blocks.push_back({line, {}});
    blocks.back().lines.push_back({number, std::move(line)});
  }
  return blocks;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "03" and " 3 " are one number: the writer pads numbers with blanks and drops leading zeros.
bool SameLine(const std::string& read, const std::string& written) {
  std::string a = Trimmed(read), b = Trimmed(written);
  if (a == b) return true;
  std::optional<double> x = WholeNumber(a), y = WholeNumber(b);
  return x && y && std::isfinite(*x) && *x == *y;
}

// The first line of read that no line of written matches, each line of written matching once.
// The line at the same place is tried first: the writer keeps every field where it was.
std::optional<Line> Unmatched(const Block& read, const Block* written) {
  std::vector<bool> used(written ? written->lines.size() : 0, false);
  for (size_t i = 0; i < read.lines.size(); ++i) {
    const Line& line = read.lines[i];
    if (Trimmed(line.text).empty()) continue;
    bool found = false;
    for (size_t k = 0; k < used.size() && !found; ++k) {
      size_t j = (i + k) % used.size();
      if (!used[j] && SameLine(line.text, written->lines[j].text)) used[j] = found = true;
    }
    if (!found) return line;
  }
  return std::nullopt;
}

}  // namespace

LostLine FirstLineLost(const std::string& read, const std::string& written) {
  std::map<std::string, std::vector<const Block*>> counterparts;
  const std::vector<Block> writtenBlocks = Blocks(written);
  for (const Block& block : writtenBlocks)
    if (!block.marker.empty()) counterparts[block.marker].push_back(&block);
  std::map<std::string, size_t> seen;
  // The blocks come in the order of their lines: the first one that loses a line holds the first.
  for (const Block& block : Blocks(read)) {
    const Block* pair = nullptr;
    if (!block.marker.empty()) {
      size_t n = seen[block.marker]++;
      const auto& candidates = counterparts[block.marker];
      if (n < candidates.size()) pair = candidates[n];
    }
    if (std::optional<Line> lost = Unmatched(block, pair)) return {lost->number, lost->text};
  }
  return {};
}

}  // namespace updatra
