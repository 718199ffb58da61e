// The logger's INI reader: any file content gives a value (or the default) without a fault,
// never longer than the value buffer holds and never cut inside a UTF-8 character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/ini_reader.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 9;
        if (n == 9) return false;
        std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static skyfold::fuzz::InputFile file("sky_fold.ini");
    file.write(data, size);
    const bool inputValid = validUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    // The names the logger asks for, and one in another letter case.
    static const char* const keys[][2] = {{"Log", "Level"}, {"LOG", "file"}, {"log", "MaxSize"}, {"x", ""}};
    for (const auto& k : keys) {
        const std::string value = skyfold::readIniString(file.path(), k[0], k[1], "default  ");
        if (value.size() > skyfold::kIniValueMax) std::abort();
        // A file of valid UTF-8 gives valid UTF-8: a value is never cut inside a character.
        if (inputValid && !validUtf8(value)) std::abort();
    }
    return 0;
}
