// Generated contents of the demo library: small but well-formed files of the kinds the
// library holds, so a viewer opens each of them. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace skyfold::emulator {

std::string demoText(std::string_view title, std::string_view body);
std::string demoPdf(std::string_view title, std::string_view line);  // ASCII text on one page
std::string demoPng(int width, int height, unsigned seed);           // an RGB gradient
std::string demoEpub(std::string_view title, std::string_view author, std::string_view chapterText);
std::string demoDocx(std::string_view paragraph);

}  // namespace skyfold::emulator
