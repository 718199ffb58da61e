// The signed form body the client posts: key=value pairs joined by "&", keys in ascending
// byte order, values exactly as the client holds them (no percent-encoding), so a value may
// itself contain blanks, "&", "=" or any UTF-8 text.
//
// Splitting such a body is ambiguous in general; it is resolved with two facts the client
// guarantees: every key is one of the names the endpoint takes, and keys strictly ascend.
// A piece "k=..." after an "&" starts a new field only when k is a known key greater than
// the previous field's key; anything else belongs to the previous value. The pieces are
// kept verbatim, so joining them again (minus "sign") gives back exactly the text the
// client signed. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace skyfold::emulator {

struct FormField {
    std::string key;
    std::string value;
};

class SignedForm {
public:
    // nullopt (and `error` set) when the body does not start with a known key, or is empty.
    static std::optional<SignedForm> parse(std::string_view body, const std::set<std::string, std::less<>>& knownKeys,
                                           std::string& error);

    const std::vector<FormField>& fields() const { return fields_; }
    const std::string* find(std::string_view key) const;
    // Every field except "sign", in body order, joined as the client joined them: the text
    // whose SHA-256 (with "&secret=" and the application secret appended) is the signature.
    std::string unsignedText() const;

private:
    std::vector<FormField> fields_;
};

// The signature of `unsignedText`: uppercase hex SHA-256 of unsignedText + "&secret=" + secret.
std::string formSignature(std::string_view unsignedText, std::string_view secret);

}  // namespace skyfold::emulator
