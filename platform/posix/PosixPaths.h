// The engine writes paths with backslashes, as zip names and DOS paths have them; POSIX wants
// slashes. The POSIX layer converts at its edge, in both directions, and nowhere else.
#pragma once

#include <string>

namespace plat::posix {

inline std::string ToNativePath(std::string Name) {
    for (char& C : Name)
        if (C == '\\') C = '/';
    return Name;
}

inline std::string FromNativePath(std::string Name) {
    for (char& C : Name)
        if (C == '/') C = '\\';
    return Name;
}

}  // namespace plat::posix
