// The command socket message: any bytes a local program sends decode without a fault, and
// a decoded text goes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/command_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring text = skyfold::decodeCommandMessage(bytes);
    (void)skyfold::isStopCommand(text);
    if (text.size() != size / 2) std::abort();
    // Decoding then encoding gives back the even part of the message, before the NUL added.
    const std::string encoded = skyfold::encodeCommandMessage(text);
    if (encoded.size() < 2 || encoded.compare(0, encoded.size() - 2, bytes.substr(0, size & ~std::size_t{1})) != 0)
        std::abort();
    return 0;
}
