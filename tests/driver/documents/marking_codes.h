// Marking codes as 1C sends them, made from their bytes.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::test {

// Standard Base64, optionally without the padding.
inline std::wstring base64(const std::string& bytes, bool pad = true) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += static_cast<wchar_t>(alphabet[(bits >> count) & 0x3F]);
        }
    }
    if (count > 0)
        out += static_cast<wchar_t>(alphabet[(bits << (6 - count)) & 0x3F]);
    while (pad && out.size() % 4 != 0)
        out += L'=';
    return out;
}

// The binary code of marked goods: "DM", the GTIN in six bytes, the serial.
inline std::string dm(std::uint64_t gtin, const std::string& serial) {
    std::string code = "DM";
    for (int shift = 40; shift >= 0; shift -= 8)
        code += static_cast<char>((gtin >> shift) & 0xFF);
    return code + serial;
}

} // namespace ostrel::test
