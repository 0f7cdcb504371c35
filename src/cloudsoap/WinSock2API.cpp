// Winsock behind a replaceable object, and the session that starts and cleans it up.
#include "cloudsoap/SecurityContext.h"

namespace Tessel
{

// Passes each Winsock call on to the global function of the same name, so a derived class can
// override any of them for code that works through the object. The leading :: selects the
// library's function; without it a method would call itself. Arguments, results and error codes go
// through untranslated, so Winsock's own rules on buffers and failures apply. The session at the
// end shares ownership of one such object, starts Winsock through it and, if that start succeeded,
// cleans up in its destructor.
int WinSock2API::WSAStartup(WORD version, WSADATA* data)
{
    return ::WSAStartup(version, data);
}
int WinSock2API::WSACleanup()
{
    return ::WSACleanup();
}
// Winsock keeps the error per thread, so read it straight after the failing call, before another
// call replaces it.
int WinSock2API::WSAGetLastError()
{
    return ::WSAGetLastError();
}
SOCKET WinSock2API::accept(SOCKET s, sockaddr* address, int* length)
{
    return ::accept(s, address, length);
}
int WinSock2API::bind(SOCKET s, const sockaddr* address, int length)
{
    return ::bind(s, address, length);
}
int WinSock2API::listen(SOCKET s, int backlog)
{
    return ::listen(s, backlog);
}
int WinSock2API::connect(SOCKET s, const sockaddr* address, int length)
{
    return ::connect(s, address, length);
}
int WinSock2API::ioctlsocket(SOCKET s, long command, u_long* argument)
{
    return ::ioctlsocket(s, command, argument);
}
int WinSock2API::recv(SOCKET s, char* buffer, int length, int flags)
{
    return ::recv(s, buffer, length, flags);
}
int WinSock2API::recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    return ::recvfrom(s, buffer, length, flags, from, fromLength);
}
int WinSock2API::select(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                        const timeval* timeout)
{
    // The sets are rewritten in place to hold just the ready sockets, so a loop must refill them
    // before each call. A null timeout blocks until a socket is ready.
    return ::select(count, readSet, writeSet, exceptSet,
                    const_cast<timeval*>(timeout)); // MinGW declares it mutable
}
int WinSock2API::send(SOCKET s, const char* buffer, int length, int flags)
{
    return ::send(s, buffer, length, flags);
}
int WinSock2API::sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength)
{
    return ::sendto(s, buffer, length, flags, to, toLength);
}
int WinSock2API::shutdown(SOCKET s, int how)
{
    return ::shutdown(s, how);
}
SOCKET WinSock2API::socket(int family, int type, int protocol)
{
    return ::socket(family, type, protocol);
}
int WinSock2API::closesocket(SOCKET s)
{
    return ::closesocket(s);
}
int WinSock2API::setsockopt(SOCKET s, int level, int name, const char* value, int length)
{
    return ::setsockopt(s, level, name, value, length);
}
int WinSock2API::getsockopt(SOCKET s, int level, int name, char* value, int* length)
{
    return ::getsockopt(s, level, name, value, length);
}
// The entry belongs to Winsock and is reused by later lookups on the thread: copy what is needed
// and never free it.
protoent* WinSock2API::getprotobyname(const char* name)
{
    return ::getprotobyname(name);
}
protoent* WinSock2API::getprotobynumber(int number)
{
    return ::getprotobynumber(number);
}
servent* WinSock2API::getservbyname(const char* name, const char* protocol)
{
    return ::getservbyname(name, protocol);
}
// The port is expected in network byte order, so port 80 is passed as htons(80).
servent* WinSock2API::getservbyport(int port, const char* protocol)
{
    return ::getservbyport(port, protocol);
}
// Failure comes back as the return value itself. On success the caller owns the list and must
// release it with freeaddrinfo.
int WinSock2API::getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    return ::getaddrinfo(node, service, hints, result);
}
int WinSock2API::getsockname(SOCKET s, sockaddr* address, int* length)
{
    return ::getsockname(s, address, length);
}
int WinSock2API::gethostname(char* name, int length)
{
    return ::gethostname(name, length);
}
int WinSock2API::getnameinfo(const sockaddr* address, socklen_t length, char* host, DWORD hostLength,
                             char* service, DWORD serviceLength, int flags)
{
    return ::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}
int WinSock2API::getpeername(SOCKET s, sockaddr* address, int* length)
{
    return ::getpeername(s, address, length);
}
int WinSock2API::inet_pton(int family, const char* text, void* address)
{
    return ::inet_pton(family, text, address);
}
const char* WinSock2API::inet_ntop(int family, const void* address, char* text, size_t length)
{
    return ::inet_ntop(family, address, text, length);
}
void WinSock2API::freeaddrinfo(addrinfo* result)
{
    ::freeaddrinfo(result);
}
int WinSock2API::GetAddrInfoW(const wchar_t* node, const wchar_t* service, const ADDRINFOW* hints,
                              ADDRINFOW** result)
{
    return ::GetAddrInfoW(node, service, hints, result);
}
// Takes lists from GetAddrInfoW; those from the narrow getaddrinfo go to freeaddrinfo instead.
void WinSock2API::FreeAddrInfoW(ADDRINFOW* result)
{
    ::FreeAddrInfoW(result);
}
int WinSock2API::WSAAddressToStringW(sockaddr* address, DWORD length, WSAPROTOCOL_INFOW* info, wchar_t* text,
                                     DWORD* textLength)
{
    return ::WSAAddressToStringW(address, length, info, text, textLength);
}

// A null api selects the real Winsock, so m_api is set whenever the caller passes nothing.
WinSock2Session::WinSock2Session(std::shared_ptr<WinSock2API> api)
    : m_api(api ? std::move(api) : std::make_shared<WinSock2API>())
{
}

WinSock2Session::~WinSock2Session()
{
    // Winsock counts starts per process. A cleanup without a successful start could take away the
    // one another component relies on.
    if (m_started)
    {
        m_api->WSACleanup();
    }
}

int WinSock2Session::Startup(BYTE major, BYTE minor)
{
    WSADATA data{};
    // MAKEWORD puts the major version in the low byte: Startup(2, 1) requests 0x0102.
    m_result = m_api->WSAStartup(MAKEWORD(major, minor), &data);
    // WSAStartup returns its error code directly, with zero for success, so the code is kept from
    // here and not fetched through WSAGetLastError.
    m_started = m_result == 0;
    return m_result;
}

} // namespace Tessel
