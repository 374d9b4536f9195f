// closers.h - owners that close a descriptor, a stdio stream or a directory stream on every path out.
//
// Header-only: the object modules and parvex use them without gaining a symbol.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

// A descriptor that is closed when the owner goes; -1 owns nothing. Release hands it over.
struct FdCloser {
    int fd = -1;

    explicit FdCloser(int owned = -1) : fd(owned) {}
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

    int release() {
        int owned = fd;
        fd = -1;
        return owned;
    }
};

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FileOwner = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
