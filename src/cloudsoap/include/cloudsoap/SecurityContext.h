// The verification token of the SecurityContext header: time fields, machine name and IPv4 address, the
// SHA-256 digest with a random suffix enciphered with AES-256-CBC under PBKDF2-derived key and vector.
#pragma once

#include "cloudsoap/SoapEnvelope.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessel
{

// Winsock behind a replaceable object; each operation forwards one to one.
class WinSock2API
{
public:
    virtual ~WinSock2API() = default;
    virtual int WSAStartup(WORD version, WSADATA* data);
    virtual int WSACleanup();
    virtual int WSAGetLastError();
    virtual SOCKET accept(SOCKET s, sockaddr* address, int* length);
    virtual int bind(SOCKET s, const sockaddr* address, int length);
    virtual int listen(SOCKET s, int backlog);
    virtual int connect(SOCKET s, const sockaddr* address, int length);
    virtual int ioctlsocket(SOCKET s, long command, u_long* argument);
    virtual int recv(SOCKET s, char* buffer, int length, int flags);
    virtual int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
    virtual int select(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                       const timeval* timeout);
    virtual int send(SOCKET s, const char* buffer, int length, int flags);
    virtual int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
    virtual int shutdown(SOCKET s, int how);
    virtual SOCKET socket(int family, int type, int protocol);
    virtual int closesocket(SOCKET s);
    virtual int setsockopt(SOCKET s, int level, int name, const char* value, int length);
    virtual int getsockopt(SOCKET s, int level, int name, char* value, int* length);
    virtual protoent* getprotobyname(const char* name);
    virtual protoent* getprotobynumber(int number);
    virtual servent* getservbyname(const char* name, const char* protocol);
    virtual servent* getservbyport(int port, const char* protocol);
    virtual int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
    virtual int getsockname(SOCKET s, sockaddr* address, int* length);
    virtual int gethostname(char* name, int length);
    virtual int getnameinfo(const sockaddr* address, socklen_t length, char* host, DWORD hostLength,
                            char* service, DWORD serviceLength, int flags);
    virtual int getpeername(SOCKET s, sockaddr* address, int* length);
    virtual int inet_pton(int family, const char* text, void* address);
    virtual const char* inet_ntop(int family, const void* address, char* text, size_t length);
    virtual void freeaddrinfo(addrinfo* result);
    // The wide forms the address lookup uses.
    virtual int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const ADDRINFOW* hints,
                             ADDRINFOW** result);
    virtual void FreeAddrInfoW(ADDRINFOW* result);
    virtual int WSAAddressToStringW(sockaddr* address, DWORD length, WSAPROTOCOL_INFOW* info, wchar_t* text,
                                    DWORD* textLength);
};

// Starts Winsock through the wrapper and cleans up at its end only when the start succeeded.
class WinSock2Session
{
public:
    explicit WinSock2Session(std::shared_ptr<WinSock2API> api = nullptr);
    ~WinSock2Session();
    WinSock2Session(const WinSock2Session&) = delete;
    WinSock2Session& operator=(const WinSock2Session&) = delete;

    int Startup(BYTE major, BYTE minor);
    bool Started() const { return m_started; }
    WinSock2API& API() { return *m_api; }

private:
    bool m_started = false;
    int m_result = WSANOTINITIALISED;
    std::shared_ptr<WinSock2API> m_api;
};

} // namespace Tessel

namespace Crypto
{

// A failed CryptoAPI step or derivation: "<step>, LastError = 0x<hex>: <system text>".
class Error : public std::runtime_error
{
public:
    Error(const char* step, DWORD lastError);
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::wstring WideMessage() const;
};

} // namespace Crypto

namespace Skycall
{

// Where a token's time comes from.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual SYSTEMTIME LocalTime();
};

// Where the token's suffix comes from (the system's generator by default).
class RandomSource
{
public:
    virtual ~RandomSource() = default;
    // False when no random bytes could be had.
    virtual bool Fill(unsigned char* bytes, ULONG count);
};

struct RequestTimestamps
{
    std::wstring requestDate; // sent: "YYYY-MM-DDThh:mm:ss.mmm000", 24-hour clock
    std::wstring hashTime;    // hashed only: "YYYYMMDDThh:mm:ss.mmmZ" (22 characters)
};
RequestTimestamps FormatRequestTimestamps(const SYSTEMTIME& time);

std::wstring GetMachineName();
// The first IPv4 address of the machine's own name; empty when there is none or the lookup fails.
std::wstring GetHostIPv4Address(const std::shared_ptr<Tessel::WinSock2API>& winsock);

// A number from 0 to 32767 from the random source, as six decimal digits.
std::string RandomDigits(RandomSource& random);

// What the token is computed from.
struct TokenInputs
{
    std::wstring machineName;
    std::wstring hashTime;
    std::wstring ipAddress;
    std::wstring appKey;
    std::wstring credential;
    std::wstring operation;
    std::wstring operationElement;
    std::string suffix; // six digits
};
// The 108-character base64 token. Throws Crypto::Error.
std::wstring ComputeTokenFrom(const TokenInputs& inputs);

// Upper-case hexadecimal SHA-256 of `data` through CryptoAPI.
std::string Sha256Hex(const std::string& data);
// PBKDF2 with HMAC-SHA1; throws Crypto::Error "Rfc2898DeriveBytes" on failure.
void Rfc2898DeriveBytes(const std::string& password, const unsigned char* salt, size_t saltLength,
                        unsigned iterations, unsigned char* out, size_t outLength);
// AES-256-CBC with PKCS#7 padding through CryptoAPI.
std::vector<unsigned char> Aes256CbcEncrypt(const unsigned char key[32], const unsigned char iv[16],
                                            const std::string& plaintext);
std::wstring Base64Encode(const std::vector<unsigned char>& bytes);

struct TokenSources
{
    std::shared_ptr<Clock> clock;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<Tessel::WinSock2API> winsock;
};

// Fills IPAddress, MachineName, RequestDate and VerificationToken and returns the header XML. Throws
// Crypto::Error.
std::wstring ComputeVerificationToken(SecurityContext& context, const std::wstring& operationElement,
                                      const TokenSources& sources);

} // namespace Skycall
