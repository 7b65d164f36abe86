// Reads what a program wrote as JSON Lines with a real JSON parser
// (python3's json module from Debian), never with our own writer's ideas
// of JSON.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// One line's object: a string field's value as its UTF-8 bytes, any other
// value as JSON text ("null", "3000", "true", "1.5").
using JsonObject = std::map<std::string, std::string>;

struct JsonLines {
    std::vector<JsonObject> objects;
    // Every line that is not ASCII, not JSON or not an object, and text
    // after the last line end; empty when there is none.
    std::vector<std::string> problems;
};

// `text`: the stream as written, its lines ended with "\n" or "\r\n".
JsonLines parse_json_lines(const std::string& text);

// The SHA-256 of bytes, in lowercase hex.
std::string sha256_of(const std::vector<unsigned char>& bytes);

}  // namespace testing_support
