// Splitting text into lines for comparisons in tests.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace vrn::test {

// The lines of a protocol text that each end in CR LF (a request or reply head, a log); a
// last line without its CR LF is left out.
inline std::vector<std::string> CRLFLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = aText.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(aText.substr(start, end - start));
  return lines;
}

// The lines of a program's output, split at LF; a CR before the LF (messages that carry CR LF
// inside them) is dropped, and a last line without LF is kept.
inline std::vector<std::string> OutputLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    size_t stop = end > start && aText[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(aText.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// aText with the characters a regular expression reads as its own escaped, to be matched as it is.
inline std::string Literal(const std::string& aText) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(aText, special, R"(\$&)");
}

}  // namespace vrn::test
