// Resources of a POSIX build of a program.
//
// On Windows a program finds its message tables and payload as RCDATA resources of
// its own module. A POSIX executable has no resource section, so the build turns
// each resource file into a block of bytes compiled into the program (see
// ab_embed_resources in cmake/AbResources.cmake) and lists the blocks in a table
// that this function returns. Names are the resource names the Windows build uses.
#pragma once

#include <cstddef>
#include <cstdint>

struct AbEmbeddedResource {
    const char* Name;
    const unsigned char* Data;
    uint32_t Size;
};

// The program's table of resources and, through Count, the number of entries.
// Every executable of the project defines it (a generated source file), also when
// it embeds nothing.
extern "C" const AbEmbeddedResource* ab_embedded_resources(size_t* Count);
