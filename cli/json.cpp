#include "cli/json.h"

#include <cmath>
#include <cstdio>

namespace {

void key_of(JsonLine& line, const char* key) {
    if (line.text.size() > 1) line.text += ',';
    line.text += '"';
    line.text += key;
    line.text += "\":";
}

void escape_unit(std::string& out, unsigned unit) {
    static const char hex_digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(unit >> shift) & 0xF];
}

// The length of the valid UTF-8 sequence that starts at `at`, 0 when the
// byte there starts none: no overlong forms, no surrogates, nothing past
// U+10FFFF.
std::size_t sequence_length(const std::string& bytes, std::size_t at, unsigned& code_point) {
    const unsigned char first = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    unsigned lowest = 0;
    if (first < 0x80) {
        code_point = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2, code_point = first & 0x1F, lowest = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, code_point = first & 0x0F, lowest = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, code_point = first & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string json_quoted(const std::string& bytes, bool& valid) {
    std::string out = "\"";
    valid = true;
    for (std::size_t at = 0; at < bytes.size();) {
        unsigned code_point = 0;
        std::size_t length = sequence_length(bytes, at, code_point);
        if (length == 0) {
            valid = false;
            code_point = 0xFFFD;
            length = 1;
        }
        at += length;
        switch (code_point) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (code_point >= 0x20 && code_point < 0x7F) {
            out += static_cast<char>(code_point);
        } else if (code_point < 0x10000) {
            escape_unit(out, code_point);
        } else {
            const unsigned above = code_point - 0x10000;
            escape_unit(out, 0xD800 + (above >> 10));
            escape_unit(out, 0xDC00 + (above & 0x3FF));
        }
    }
    out += '"';
    return out;
}

std::string hex_bytes(const std::string& bytes) {
    static const char hex_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 0xF];
    }
    return out;
}

void json_begin(JsonLine& line) { line.text = "{"; }

void json_string(JsonLine& line, const char* key, const std::string& bytes) {
    bool valid = true;
    key_of(line, key);
    line.text += json_quoted(bytes, valid);
    if (!valid) {
        line.text += ",\"";
        line.text += key;
        line.text += "_hex\":\"" + hex_bytes(bytes) + '"';
    }
}

void json_integer(JsonLine& line, const char* key, long long value) {
    key_of(line, key);
    line.text += std::to_string(value);
}

void json_number(JsonLine& line, const char* key, double value, int decimals) {
    key_of(line, key);
    // JSON has no infinity or NaN.
    if (!std::isfinite(value)) {
        line.text += "null";
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    line.text += text;
}

void json_bool(JsonLine& line, const char* key, bool value) {
    key_of(line, key);
    line.text += value ? "true" : "false";
}

void json_null(JsonLine& line, const char* key) {
    key_of(line, key);
    line.text += "null";
}

void json_raw(JsonLine& line, const char* key, const std::string& json) {
    key_of(line, key);
    line.text += json;
}

std::string json_end(JsonLine& line, const char* end) {
    line.text += '}';
    line.text += end;
    return line.text;
}
