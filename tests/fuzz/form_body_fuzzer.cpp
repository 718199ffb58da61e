// skyfold-cloud's form body parser: any body a client posts parses or is refused without a
// fault; a body without "sign" joins back to exactly the text it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "emulator/form_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string, std::less<>> keys = {"appKey", "cloudId", "fileName", "istv",  "name",
                                                            "nonce",  "sign",    "timestamp", "userId"};
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto form = skyfold::emulator::SignedForm::parse(body, keys, error);
    if (!form) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::string previous;
    for (const auto& f : form->fields()) {
        if (!keys.count(f.key)) std::abort();
        if (!previous.empty() && !(previous < f.key)) std::abort();
        previous = f.key;
    }
    if (!form->find("sign") && form->unsignedText() != body) std::abort();
    return 0;
}
