/*
 * Splits the signed form body into fields, looks them up, and rebuilds the exact text the client
 * signed. parse walks the pieces between "&" characters from left to right. A piece opens a new
 * field only when its key is known and sorts above the last field's key. Every other piece is
 * glued back onto the previous value. unsignedText joins the fields again without "sign", and
 * formSignature hashes that text with the secret.
 */
#include "emulator/form_body.h"

#include <algorithm>
#include <cctype>

#include "emulator/digest.h"

namespace skyfold::emulator {
namespace {

// Splits "key=rest" at the first "=", provided the key is a known one.
std::optional<std::string_view> knownKeyOf(std::string_view piece,
                                           const std::set<std::string, std::less<>>& knownKeys) {
    const auto eq = piece.find('=');
    // A piece with no "=" or starting with "=" (an empty key) never opens a field.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view key = piece.substr(0, eq);
    if (knownKeys.find(key) == knownKeys.end()) return std::nullopt;
    return key;
}

}  // namespace

std::optional<SignedForm> SignedForm::parse(std::string_view body, const std::set<std::string, std::less<>>& knownKeys,
                                            std::string& error) {
    SignedForm form;
    std::size_t start = 0;
    // The "<=" visits the piece after the last "&", including an empty one. An empty body gives
    // one empty piece and fails, because no field is open yet.
    while (start <= body.size()) {
        std::size_t amp = body.find('&', start);
        if (amp == std::string_view::npos) amp = body.size();
        const std::string_view piece = body.substr(start, amp - start);
        const auto key = knownKeyOf(piece, knownKeys);
        // The comparison is strict, so a repeated or smaller key continues the value. With keys
        // {a, b}, "a=1&b=x&a=2" gives a="1" and b="x&a=2".
        const bool opensField =
            key.has_value() && (form.fields_.empty() || std::string_view(form.fields_.back().key) < *key);
        if (opensField) {
            form.fields_.push_back({std::string(*key), std::string(piece.substr(key->size() + 1))});
        } else if (form.fields_.empty()) {
            const auto eq = piece.find('=');
            error = eq == std::string_view::npos
                        ? "the body is not a form of key=value pairs"
                        : "unknown parameter \"" + std::string(piece.substr(0, std::min<std::size_t>(eq, 64))) + "\"";
            return std::nullopt;
        } else {
            // This puts back the "&" the split consumed, so the value stays byte for byte as sent;
            // a trailing "&" adds just "&".
            form.fields_.back().value.append("&").append(piece);
        }
        start = amp + 1;
    }
    return form;
}

// Keys strictly ascend, so at most one field matches.
const std::string* SignedForm::find(std::string_view key) const {
    for (const auto& field : fields_) {
        if (field.key == key) return &field.value;
    }
    return nullptr;
}

std::string SignedForm::unsignedText() const {
    std::string text;
    for (const auto& field : fields_) {
        if (field.key == "sign") continue;
        if (!text.empty()) text.push_back('&');
        text.append(field.key).append("=").append(field.value);
    }
    return text;
}

std::string formSignature(std::string_view unsignedText, std::string_view secret) {
    std::string material(unsignedText);
    material.append("&secret=").append(secret);
    std::string hex = sha256Hex(material);
    // The hex digest is uppercased byte by byte.
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

}  // namespace skyfold::emulator
