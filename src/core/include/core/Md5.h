// MD5 digest (RFC 1321): the damage check of protected values and protected INI entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessel
{

class Md5
{
public:
    static constexpr std::size_t kDigestSize = 16;

    // Writes the digest of `data` into `out`: 0, or -1 for null pointers, length 0 or an out size not 16.
    static int Digest(const void* data, std::size_t length, unsigned char* out, std::size_t outSize);
    // 0 when the digest of `data` equals `expected`, -1 otherwise (also for bad arguments).
    static int Compare(const void* data, std::size_t length, const unsigned char* expected,
                       std::size_t expectedSize);

    // Incremental use: Update any number of times, then Final once.
    Md5() noexcept;
    void Update(const void* data, std::size_t length) noexcept;
    void Final(unsigned char out[kDigestSize]) noexcept;

private:
    void Block(const unsigned char* block) noexcept;

    uint32_t m_state[4];
    uint64_t m_bytes = 0;
    unsigned char m_buffer[64] = {};
};

} // namespace Tessel
