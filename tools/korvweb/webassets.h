// webassets.h - the pages, scripts and style of korvweb, compiled into the program (www/), so
// that what it serves always matches the program.
#pragma once

#include <cstddef>
#include <string>

struct WebAsset {
    const char* name;          // "index.html", "app.js", ...
    const char* type;          // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The asset of that name; null when there is none.
const WebAsset* FindAsset(const std::string& name);
