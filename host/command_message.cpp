/*
 * Builds the command text a later launch sends, converts it to and from the socket's byte form,
 * and tells whether it carries the stop command.
 */
#include "host/command_message.h"

#include "platform/text.h"

namespace skyfold {

std::wstring joinCommandLine(const std::vector<std::wstring>& args) {
    std::wstring text;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) text += L' ';
        text += args[i];
    }
    return text;
}

std::string encodeCommandMessage(std::wstring_view text) {
    std::string bytes = encodeUtf16le(text);
    // Two zero bytes form one UTF-16 NUL code unit, and decodeCommandMessage keeps it as the
    // text's last character.
    bytes.append(2, '\0');
    return bytes;
}

std::wstring decodeCommandMessage(std::string_view bytes) { return decodeUtf16le(bytes.data(), bytes.size() / 2); }

bool isStopCommand(std::wstring_view text) { return text.find(L"-stop") != std::wstring_view::npos; }

}  // namespace skyfold
