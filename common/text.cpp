/*
 * Compares ASCII text with letters folded to lower case; all three public tests rest on same_at,
 * which checks one position.
 */
#include "common/text.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `part` stands in `text` at `at`, letter case aside.
bool same_at(const std::string& text, std::size_t at, const std::string& part) {
    // Written as a subtraction so that at plus part.size() cannot overflow. An empty part matches
    // at any position up to text.size().
    if (at > text.size() || text.size() - at < part.size()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (lower(text[at + i]) != lower(part[i])) return false;
    }
    return true;
}

}  // namespace

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && same_at(a, 0, b);
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) { return same_at(text, 0, prefix); }

bool contains_ignoring_case(const std::string& text, const std::string& part) {
    // Tries each start where part still fits; an empty part is found even in empty text, since the
    // loop then runs once at 0.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (same_at(text, at, part)) return true;
    }
    return false;
}
