// Names compared as people type them: in any letter case. Only ASCII
// letters fold (the names compared are schemes, port names, USB ids and
// program names), whatever the locale says.
#pragma once

#include <string>

bool equal_ignoring_case(const std::string& a, const std::string& b);
bool starts_with_ignoring_case(const std::string& text, const std::string& prefix);
bool contains_ignoring_case(const std::string& text, const std::string& part);
