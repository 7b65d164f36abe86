// A JSON object on one line, written by hand: the programs depend on
// nothing beyond the standard library. What it writes is ASCII only, so
// that no console code page, ANSI conversion or terminal can change it on
// the way: every character beyond ASCII is a \u escape (two for one
// beyond the Basic Multilingual Plane), and so is every control character
// without a short escape.
//
// Names of files and ports are bytes and need not be UTF-8; JSON must be.
// A string that is not valid UTF-8 is written with U+FFFD in place of each
// byte that is not part of a valid sequence, and beside it, under the same
// key with "_hex" after it, its raw bytes in lowercase hex: the name stays
// recoverable, and a reader that knows nothing of this still parses a line.
#pragma once

#include <string>

struct JsonLine {
    std::string text;  // "{" and the fields so far
};

void json_begin(JsonLine& line);
// The string's bytes as above; `key` is ours, plain ASCII.
void json_string(JsonLine& line, const char* key, const std::string& bytes);
void json_integer(JsonLine& line, const char* key, long long value);
// With `decimals` digits after the point.
void json_number(JsonLine& line, const char* key, double value, int decimals);
void json_bool(JsonLine& line, const char* key, bool value);
void json_null(JsonLine& line, const char* key);
// A value already written as JSON (an array or an object of ours).
void json_raw(JsonLine& line, const char* key, const std::string& json);
// The object closed, with `end` after it ("\n" for a line of JSON Lines).
std::string json_end(JsonLine& line, const char* end = "\n");

// The bytes as a JSON string with its quotes, invalid UTF-8 replaced as
// above; `valid` says whether there was none.
std::string json_quoted(const std::string& bytes, bool& valid);
std::string hex_bytes(const std::string& bytes);
