// fuzz_javareply.cpp - the Java task server's reply reader over any byte stream.
//
// The input's first two bytes choose the reply buffer's size (1 to 600); the rest is what the
// server sends before it closes the connection. Read must agree with the protocol's framing:
// pieces of up to 256 bytes, at most size - 1 bytes kept whatever the line's length, success
// exactly when a piece ends with a line feed; on failure the connection is closed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "javacall.h"

bool g_isProfile = false;

namespace {

constexpr size_t kMaxStream = 64 * 1024;   // fits a local socket's buffer, so one write suffices
constexpr size_t kPiece = 256;

// The framing as the protocol states it, for a stream that is all there before the first read.
bool Expected(const std::string& stream, size_t size, std::string& kept) {
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        std::string piece = stream.substr(at, kPiece);
        for (char c : piece)
            if (kept.size() < size - 1) kept += c;
        if (piece.back() == '\n') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t bufferSize = 1 + (data[0] | (data[1] << 8)) % 600;
    std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (stream.size() > kMaxStream) stream.resize(kMaxStream);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    if (!stream.empty() && write(pair[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
        abort();
    close(pair[1]);   // the server closes after what it sent

    JavaCall call(nullptr, 1);
    call.m_nSocket = pair[0];
    std::vector<char> buffer(bufferSize + 1, '\x7f');
    int result = call.Read(buffer.data(), static_cast<int>(bufferSize));
    if (buffer[bufferSize] != '\x7f') fuzz::Fault("wrote past the reply buffer");

    std::string kept;
    bool success = Expected(stream, bufferSize, kept);
    if (result != (success ? 0 : 1)) fuzz::Fault("result disagrees with the framing");
    if (memchr(buffer.data(), '\0', bufferSize) == nullptr) fuzz::Fault("reply not terminated");
    if (std::string(buffer.data(), strnlen(buffer.data(), bufferSize)) != kept.substr(0, strnlen(kept.c_str(), kept.size())))
        fuzz::Fault("kept bytes differ from the framing");
    if (!success && call.m_nSocket != -1) fuzz::Fault("connection left open after a failed read");
    if (call.m_nSocket == -1 && success) fuzz::Fault("connection closed after a good reply");
    if (call.m_nSocket == -1) return 0;
    return 0;   // the destructor closes the connection
}
