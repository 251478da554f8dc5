/*
 * Searches lists of lines for plain substrings, either counting the lines that match or walking
 * forward once to check an order.
 */
#include "testkit/journal.h"

namespace testkit {

size_t CountContaining(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

bool ContainsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& needles,
                     std::string* missing) {
  size_t at = 0;
  for (const std::string& needle : needles) {
    while (at < lines.size() && lines[at].find(needle) == std::string::npos) ++at;
    if (at == lines.size()) {
      if (missing) *missing = needle;
      return false;
    }
    // Stepping past the matched line keeps it from serving the next needle too.
    ++at;
  }
  return true;
}

}  // namespace testkit
