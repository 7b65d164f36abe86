// The system's own words for a Windows error code, Winsock's included, as
// UTF-8: what FormatMessageW says, without the line end and the full stop
// at its end; "error N" for a code it has no words for. Wide, since the
// ANSI text would be in a code page that the console does not show.
#pragma once

#include <string>

std::string system_words(unsigned long error);
