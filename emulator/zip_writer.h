// A minimal ZIP writer for generated demo documents (EPUB, DOCX): entries are stored
// uncompressed, which every reader accepts, and the archive is built in memory (demo files
// are a few kilobytes). Single-threaded use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skyfold::emulator {

class ZipWriter {
public:
    void add(std::string_view name, std::string_view content);
    std::string finish();  // the complete archive

private:
    struct Entry {
        std::string name;
        std::uint32_t crc;
        std::uint32_t size;
        std::uint32_t offset;
    };
    std::string data_;
    std::vector<Entry> entries_;
};

}  // namespace skyfold::emulator
