// MD5 (RFC 1321), small and self-contained: only used to detect damage, never as a security measure.
#include "core/Md5.h"

#include <cstring>

namespace Tessel
{

namespace
{

// Computes MD5 digests of data given in pieces or at once. Update collects bytes in m_buffer and
// runs Block on each full 64, which mixes them into m_state; Final pads the message, appends its
// length and writes out the state. m_bytes counts everything passed to Update, padding included,
// and its remainder by 64 is the fill level of the buffer. An object serves one message, since
// Final changes the state and nothing resets it.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31, as a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t RotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

Md5::Md5() noexcept : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::Block(const unsigned char* block) noexcept
{
    uint32_t m[16];
    for (int k = 0; k < 16; ++k)
    {
        // Assembled byte by byte, so the result does not depend on the machine's byte order: 01 02
        // 03 04 becomes 0x04030201.
        m[k] = static_cast<uint32_t>(block[4 * k]) | static_cast<uint32_t>(block[4 * k + 1]) << 8 |
               static_cast<uint32_t>(block[4 * k + 2]) << 16 | static_cast<uint32_t>(block[4 * k + 3]) << 24;
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (int k = 0; k < 64; ++k)
    {
        uint32_t f;
        int g;
        if (k < 16)
        {
            f = (b & c) | (~b & d);
            g = k;
        }
        else if (k < 32)
        {
            f = (d & b) | (~d & c);
            // Each group of 16 steps visits all 16 words in another order; this one starts with 1,
            // 6, 11, 0.
            g = (5 * k + 1) % 16;
        }
        else if (k < 48)
        {
            f = b ^ c ^ d;
            g = (3 * k + 5) % 16;
        }
        else
        {
            f = c ^ (b | ~d);
            g = (7 * k) % 16;
        }
        const uint32_t next = b + RotateLeft(a + f + kSine[k] + m[g], kShift[k]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void Md5::Update(const void* data, std::size_t length) noexcept
{
    const auto* p = static_cast<const unsigned char*>(data);
    // Must be read before m_bytes grows. With 60 bytes waiting, a call with 10 takes 4, runs Block
    // and keeps 6.
    std::size_t used = static_cast<std::size_t>(m_bytes % 64);
    m_bytes += length;
    while (length > 0)
    {
        const std::size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(m_buffer + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used == 64)
        {
            Block(m_buffer);
            used = 0;
        }
    }
}

void Md5::Final(unsigned char out[kDigestSize]) noexcept
{
    // Saved first, because the padding below goes through Update and raises m_bytes.
    const uint64_t bits = m_bytes * 8;
    const unsigned char pad = 0x80;
    Update(&pad, 1);
    const unsigned char zero = 0;
    // Leaves exactly 8 bytes for the length. A 3-byte message gets 0x80 and 52 zeros; a 60-byte
    // one runs into a second block, up to 120.
    while (m_bytes % 64 != 56)
    {
        Update(&zero, 1);
    }
    unsigned char length[8];
    for (int k = 0; k < 8; ++k)
    {
        length[k] = static_cast<unsigned char>(bits >> (8 * k));
    }
    Update(length, 8);
    for (int k = 0; k < 4; ++k)
    {
        for (int b = 0; b < 4; ++b)
        {
            out[4 * k + b] = static_cast<unsigned char>(m_state[k] >> (8 * b));
        }
    }
}

// Returns 0 on success and -1 for null pointers, empty data or a wrong output size, leaving out
// untouched.
int Md5::Digest(const void* data, std::size_t length, unsigned char* out, std::size_t outSize)
{
    if (data == nullptr || out == nullptr || length == 0 || outSize != kDigestSize)
    {
        return -1;
    }
    Md5 md5;
    md5.Update(data, length);
    md5.Final(out);
    return 0;
}

int Md5::Compare(const void* data, std::size_t length, const unsigned char* expected,
                 std::size_t expectedSize)
{
    unsigned char digest[kDigestSize];
    // expectedSize is passed as the output size, so Digest rejects a wrong one before memcmp reads
    // expected.
    if (expected == nullptr || Digest(data, length, digest, expectedSize) != 0)
    {
        return -1;
    }
    return std::memcmp(digest, expected, kDigestSize) == 0 ? 0 : -1;
}

} // namespace Tessel
