// Files that hold secrets (keys, session ids) and the folder they live in: created private, and
// refused when someone else could read them.
#pragma once

#include <string>

namespace service
{

// Makes the folder with mode 0700, or checks that an existing one lets nobody else in (with fix,
// narrows it instead of refusing).
bool private_folder(const std::string &dir, bool fix, std::string *error);

// A secret file is exposed when it grants access beyond its owner and its folder lets others
// reach it. Refused with a message that says how to mend it; with fix, narrowed to 0600.
bool private_file(const std::string &path, bool fix, std::string *error);

// Writes text to a new file created with mode 0600 (never widened afterwards), then renames it
// into place.
bool write_private(const std::string &path, const std::string &text);

} // namespace service
