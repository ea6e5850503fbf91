/*
 * Turns the text of a model into checked values and writes some of them back as JSON. Text comes
 * in through readTextFile, which reports failure by a reason, and goes through parseDocument; from
 * there on, refused input throws a FieldError that names the field. Callers hand each reader the
 * path of its value, extended by fieldPath and indexPath on the way down, so that the message
 * points at the exact place. hexText, registryValueJson and byteTextJson write forms that the
 * matching readers accept within their size limits.
 */
#include "os/model_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "os/files.h"

namespace pwr::os::model {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Parses decimal or "0x" hexadecimal text without sign; false on anything else or overflow.
bool parseUnsignedText(const std::string& text, uint64_t& out) {
    std::size_t i = 0;
    int base = 10;
    // Needs at least one digit after the prefix: a bare "0x" stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) {
        return false;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        // hexDigit also knows a to f, so the test against the base is what refuses "1f" without a
        // prefix.
        if (digit < 0 || digit >= base) {
            return false;
        }
        // Tests before multiplying, since the product could wrap. For 18446744073709551615 the
        // value before the last digit is 1844674407370955161, which equals (UINT64_MAX - 5) / 10
        // and passes; with a last digit of 6 the limit is one lower and the text is refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
}

// Appends to `out` without clearing it, so maxBytes limits the total over several calls. Blanks
// may stand between bytes but not inside one: "0a 1B" gives 0x0A and 0x1B, while "0 a" throws.
void appendHex(const std::string& text, const std::string& path, std::size_t maxBytes,
               std::vector<uint8_t>& out) {
    // The first digit of an unfinished byte, or -1 between bytes.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isBlank(c)) {
            if (high >= 0) {
                throw FieldError(path, "odd number of hexadecimal digits before a blank");
            }
            continue;
        }
        const int digit = hexDigit(c);
        if (digit < 0) {
            throw FieldError(path, "'" + std::string(1, c) + "' is not a hexadecimal digit");
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        if (out.size() >= maxBytes) {
            throw FieldError(path, "more than " + std::to_string(maxBytes) + " bytes");
        }
        out.push_back(static_cast<uint8_t>(high << 4 | digit));
        high = -1;
    }
    if (high >= 0) {
        throw FieldError(path, "odd number of hexadecimal digits");
    }
}

}  // namespace

// On false, `reason` says why and `text` may hold the part read so far, or its old content if the
// file did not open.
bool readTextFile(const std::string& path, std::size_t maxBytes, std::string& text, std::string& reason) {
    const int fd = openRegularFile(path, reason);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A signal interrupted the read before it got data; this is no failure, so try again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            reason = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        // The subtraction cannot wrap, because text never grows past maxBytes. A file of exactly
        // maxBytes passes: the last read then returns 0.
        if (static_cast<std::size_t>(n) > maxBytes - text.size()) {
            reason = "larger than " + std::to_string(maxBytes) + " bytes";
            ok = false;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Makes three passes of checks over the text: nesting depth by a plain scan, then syntax and
// duplicate keys during the parse itself.
Json parseDocument(const std::string& text, int maxDepth) {
    // Bound the nesting before the parser sees it.
    int depth = 0;
    // Brackets inside a string are text and must not count towards the depth.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[" passes and the third bracket throws.
            if (++depth > maxDepth) {
                throw FieldError("(document)", "nested deeper than " + std::to_string(maxDepth) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // The parser keeps the last of two equal keys silently; a model that says one thing
    // twice is refused instead, naming the key and where it stands.
    std::vector<std::set<std::string>> keysSeen;
    std::vector<std::string> keyPath;  // the keys of the enclosing objects (array positions left out)
    // keysSeen holds one set of keys per open object, innermost last, so equal keys in different
    // objects do not clash.
    const Json::parser_callback_t refuseDuplicateKeys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keysSeen.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keysSeen.empty()) {
                    keysSeen.pop_back();
                }
                break;
            case Json::parse_event_t::key: {
                const std::string& key = parsed.get_ref<const std::string&>();
                if (keysSeen.empty()) {
                    break;
                }
                // Drops what earlier siblings left behind, keeping one key per enclosing object.
                // In {"a":{"b":1},"c":{"d":1,"d":2}} the key "c" cuts the path to nothing and
                // becomes its only entry; the second "d" cuts it back to "c" and is reported as
                // "c.d".
                keyPath.resize(keysSeen.size() - 1);
                if (!keysSeen.back().insert(key).second) {
                    std::string where;
                    for (const std::string& part : keyPath) {
                        where = fieldPath(where, part);
                    }
                    throw FieldError(fieldPath(where, key), "the key appears twice in one object");
                }
                keyPath.push_back(key);
                break;
            }
            default:
                break;
        }
        // True keeps the parsed element; the callback only checks and filters nothing out.
        return true;
    };
    try {
        return Json::parse(text, refuseDuplicateKeys);
    } catch (const Json::exception& e) {
        // Gives syntax errors the same type as field errors, so callers handle one kind.
        throw FieldError("(document)", std::string("not valid JSON: ") + e.what());
    }
}

// The document's root has an empty path, so its members get no leading dot: "a", then "a.b".
std::string fieldPath(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

std::string indexPath(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// Refuses members outside `allowed`, so a misspelt key is reported instead of ignored. It does not
// ask for the allowed ones to be there; requiredMember does that.
void expectObject(const Json& value, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!value.is_object()) {
        throw FieldError(path, "expected an object");
    }
    for (const auto& item : value.items()) {
        bool known = false;
        for (const char* key : allowed) {
            known = known || item.key() == key;
        }
        if (!known) {
            throw FieldError(fieldPath(path, item.key()), "unknown field");
        }
    }
}

// The reference points into `object` and is valid only as long as that stays alive and unchanged.
const Json& requiredMember(const Json& object, const std::string& path, const char* key) {
    const Json* member = optionalMember(object, key);
    if (member == nullptr) {
        throw FieldError(fieldPath(path, key), "missing");
    }
    return *member;
}

// Null means the key is absent; a member whose value is JSON null is still returned, and the
// reader of its type then refuses it.
const Json* optionalMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void expectArray(const Json& value, const std::string& path, std::size_t maxSize) {
    if (!value.is_array()) {
        throw FieldError(path, "expected an array");
    }
    if (value.size() > maxSize) {
        throw FieldError(path, "more than " + std::to_string(maxSize) + " entries");
    }
}

// Takes a JSON integer or a text, decimal or with "0x", since JSON has no hexadecimal numbers. The
// maximum itself is allowed.
uint64_t readUnsigned(const Json& value, const std::string& path, uint64_t maximum) {
    uint64_t number = 0;
    // Must come before the is_number_integer test, which holds for unsigned numbers too. The
    // parser stores integers without a minus sign as unsigned, so what reaches the second branch
    // had one.
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        throw FieldError(path, "negative number");
    } else if (!value.is_string() || !parseUnsignedText(value.get<std::string>(), number)) {
        throw FieldError(path, "expected an unsigned number (integer or text such as \"0x1f\")");
    }
    if (number > maximum) {
        throw FieldError(path, "number above " + std::to_string(maximum));
    }
    return number;
}

// Takes JSON integers only, not texts; both bounds are included.
int64_t readSigned(const Json& value, const std::string& path, int64_t minimum, int64_t maximum) {
    if (!value.is_number_integer()) {
        throw FieldError(path, "expected an integer");
    }
    int64_t number = 0;
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        // Checked before the cast: 9223372036854775808 would turn into the lowest int64_t and
        // could pass as a negative number.
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            throw FieldError(path, "number above " + std::to_string(maximum));
        }
        number = static_cast<int64_t>(u);
    } else {
        number = value.get<int64_t>();
    }
    if (number < minimum || number > maximum) {
        throw FieldError(
            path, "expected a number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    }
    return number;
}

// The limit counts UTF-8 bytes, so a letter such as "é" uses two of it.
std::string readString(const Json& value, const std::string& path, std::size_t maxLength) {
    if (!value.is_string()) {
        throw FieldError(path, "expected a text");
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > maxLength) {
        throw FieldError(path, "longer than " + std::to_string(maxLength) + " characters");
    }
    return text;
}

// Long data may be split over an array of texts. The entries fill one vector, so maxBytes holds
// for their sum, and a byte cannot be split between two entries because appendHex refuses a
// leftover digit.
std::vector<uint8_t> readHexBytes(const Json& value, const std::string& path, std::size_t maxBytes) {
    std::vector<uint8_t> out;
    if (value.is_string()) {
        appendHex(value.get_ref<const std::string&>(), path, maxBytes, out);
        return out;
    }
    if (!value.is_array()) {
        throw FieldError(path, "expected hexadecimal bytes as a text or an array of texts");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
            throw FieldError(indexPath(path, i), "expected a text of hexadecimal bytes");
        }
        appendHex(value[i].get_ref<const std::string&>(), indexPath(path, i), maxBytes, out);
    }
    return out;
}

// Two lower-case digits per byte without blanks: 0x0A gives "0a".
std::string hexText(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xF]);
    }
    return text;
}

RegistryValue readRegistryValue(const Json& value, const std::string& path) {
    expectObject(value, path, {"dword", "binary", "string"});
    // Together with the check of the names above, this leaves exactly one known member, which the
    // last return relies on.
    if (value.size() != 1) {
        throw FieldError(path, "expected exactly one of \"dword\", \"binary\" or \"string\"");
    }
    if (const Json* dword = optionalMember(value, "dword")) {
        return RegistryValue::dword(
            static_cast<uint32_t>(readUnsigned(*dword, fieldPath(path, "dword"), UINT32_MAX)));
    }
    if (const Json* text = optionalMember(value, "string")) {
        return RegistryValue::string(readString(*text, fieldPath(path, "string"), kMaxRegistryStringBytes));
    }
    // Neither of the others was found, so "binary" exists; the const operator[] must not be used
    // with a missing key.
    return RegistryValue::binary(readHexBytes(value["binary"], fieldPath(path, "binary"), kMaxRegistryBinaryBytes));
}

Json registryValueJson(const RegistryValue& value) {
    // The data is little-endian: the bytes 10 27 00 00 give 0x2710, written as 10000. A dword
    // whose data is not 4 bytes long falls through to the binary form, which loses no bytes.
    if (value.type == kRegDword && value.data.size() == 4) {
        const uint32_t v = static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
                           static_cast<uint32_t>(value.data[2]) << 16 |
                           static_cast<uint32_t>(value.data[3]) << 24;
        return Json{{"dword", v}};
    }
    if (value.type == kRegSz) {
        return Json{{"string", value.text()}};
    }
    return Json{{"binary", hexText(value.data)}};
}

// Strict check: each sequence must be complete, in its shortest form and within Unicode. An empty
// text passes.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        std::size_t length = 0;
        uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only start overlong forms of ASCII, and leads above 0xF4 only code
        // points past U+10FFFF, so the ranges leave them out.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07u;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text, before the loop below reads its
        // bytes.
        if (length > text.size() - i) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
            codePoint = codePoint << 6 | (next & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are no text.
        if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

// JSON strings must be UTF-8 and the library throws when it writes others, so such bytes go out as
// hexadecimal in an object: FF 41 becomes {"bytes":"ff41"}. readByteText reads both forms.
Json byteTextJson(const std::string& bytes) {
    if (isUtf8(bytes)) {
        return Json(bytes);
    }
    return Json{{"bytes", hexText(std::vector<uint8_t>(bytes.begin(), bytes.end()))}};
}

std::string readByteText(const Json& value, const std::string& path, std::size_t maxBytes) {
    // The object form is what tells raw bytes from a plain text that happens to look like
    // hexadecimal.
    if (value.is_object()) {
        expectObject(value, path, {"bytes"});
        const std::vector<uint8_t> bytes =
            readHexBytes(requiredMember(value, path, "bytes"), fieldPath(path, "bytes"), maxBytes);
        return std::string(bytes.begin(), bytes.end());
    }
    return readString(value, path, maxBytes);
}

// Folds ASCII letters only, whatever the locale. Bytes of multi-byte UTF-8 characters stay as they
// are, so the length does not change.
std::string foldCase(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The text of the model (UTF-8, as JSON holds it) as UTF-16.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    // Enough for the result: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t code = lead;
        std::size_t length = 1;
        // The lead byte alone sets the length; nothing is checked here, so the text has to be
        // valid UTF-8 already.
        if (lead >= 0xF0) {
            code = lead & 0x07;
            length = 4;
        } else if (lead >= 0xE0) {
            code = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xC0) {
            code = lead & 0x1F;
            length = 2;
        }
        // The second condition keeps a sequence cut off at the end from reading past the text.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        // Code points past 0xFFFF take a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

}  // namespace pwr::os::model
