// A private file that fuzz targets whose parser reads from a path write their input to.
// One per process; the fuzzer runs inputs one at a time, so nothing here locks.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace skyfold::fuzz {

class InputFile {
public:
    explicit InputFile(const char* name) {
        const char* tmp = std::getenv("TMPDIR");
        char pattern[512];
        std::snprintf(pattern, sizeof pattern, "%s/skyfold-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        path_ = dir_ + "/" + name;
    }
    ~InputFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    // Replaces the file's content with the input; returns the path.
    const std::string& write(const std::uint8_t* data, std::size_t size) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return path_;
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

}  // namespace skyfold::fuzz
