// Sockets on Windows (Winsock 2).

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "kit/platform/net/socket.h"

namespace kit::platform::sock {

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

Native open_stream(int family) {
    // Winsock's sockets are not inherited by child programs unless asked.
    return ::socket(family, SOCK_STREAM, IPPROTO_TCP);
}

void close_native(Native fd) {
    closesocket(fd);
}

bool set_blocking(Native fd, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(fd, FIONBIO, &mode) == 0;
}

void set_io_timeout(Native fd, double seconds) {
    const DWORD ms = static_cast<DWORD>(std::max(1.0, std::ceil(seconds * 1000)));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

int last_error() {
    return WSAGetLastError();
}

bool in_progress(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

bool interrupted(int code) {
    return code == WSAEINTR;
}

bool out_of_descriptors(int code) {
    return code == WSAEMFILE || code == WSAENOBUFS;
}

bool timed_out(int code) {
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}

std::string error_text(int code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                            nullptr, nullptr);
        out.resize(static_cast<size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr,
                            nullptr);
        LocalFree(text);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
            out.pop_back();
        }
    }
    return out.empty() ? "socket error " + std::to_string(code) : out;
}

std::string resolver_error(int rc) {
    return error_text(rc);
}

int wait_for(Native fd, Ready what, int ms) {
    WSAPOLLFD p{fd, static_cast<short>(what == Ready::readable ? POLLRDNORM : POLLWRNORM), 0};
    return WSAPoll(&p, 1, ms);
}

std::ptrdiff_t send_raw(Native fd, const char* data, std::size_t length) {
    return ::send(fd, data, static_cast<int>(length), 0);
}

std::ptrdiff_t receive_raw(Native fd, char* data, std::size_t length) {
    return ::recv(fd, data, static_cast<int>(length), 0);
}

}  // namespace kit::platform::sock
