// The command socket message: any bytes a local program sends decode without a fault, one
// UTF-16 unit per two bytes (an unpaired surrogate becomes U+FFFD), and a decoded text
// survives being sent again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/command_message.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring text = skyfold::decodeCommandMessage(bytes);
    (void)skyfold::isStopCommand(text);
    if (skyfold::utf16Length(text) != size / 2) std::abort();
    const std::wstring again = skyfold::decodeCommandMessage(skyfold::encodeCommandMessage(text));
    if (again != text + L'\0') std::abort();
    return 0;
}
