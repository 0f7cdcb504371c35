// The protected-value stream cipher.
#include "core/StreamCipher.h"
#include "core/ProtectedKeys.h"

#include <new>
#include <utility>

namespace Tessel
{

// Runs an RC4 generator and mixes its bytes with a running feedback byte over one or more rounds,
// so an output byte depends on the key, its position and the plaintext before it. The constructor
// chooses the scratch arrays, schedules the key and draws the first generator byte as the starting
// feedback. Both directions use two generator bytes per round and advance the same state, so data
// must be deciphered in the order it was enciphered, by an object with the same key and rounds
// that starts from the same state.
CStreamCipher::CStreamCipher(const void* key, int keyLength, int rounds) : m_rounds(rounds > 1 ? rounds : 1)
{
    if (m_rounds <= kInlineRounds)
    {
        m_first = m_inlineFirst;
        m_second = m_inlineSecond;
    }
    else
    {
        m_heapFirst.reset(new (std::nothrow) unsigned char[m_rounds]);
        m_heapSecond.reset(new (std::nothrow) unsigned char[m_rounds]);
        // Both arrays or neither: if one allocation fails the pointers are not set here, and
        // Encipher and Decipher return 0 while either is null.
        if (m_heapFirst && m_heapSecond)
        {
            m_first = m_heapFirst.get();
            m_second = m_heapSecond.get();
        }
    }
    if (key == nullptr || keyLength <= 0)
    {
        key = ProtectedKeys::kDefaultKey;
        keyLength = static_cast<int>(ProtectedKeys::kKeyLength);
    }
    ScheduleKey(key, keyLength);
    m_feedback = NextByte();
}

int CStreamCipher::ScheduleKey(const void* key, int keyLength)
{
    if (key == nullptr || keyLength <= 0)
    {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(key);
    for (int k = 0; k < 256; ++k)
    {
        m_s[k] = static_cast<unsigned char>(k);
    }
    unsigned char j = 0;
    for (int k = 0; k < 256; ++k)
    {
        j = static_cast<unsigned char>(j + m_s[k] + bytes[k % keyLength]);
        std::swap(m_s[k], m_s[j]);
    }
    m_i = 0;
    m_j = 0;
    m_initialised = true;
    return 1;
}

unsigned char CStreamCipher::NextByte()
{
    if (!m_initialised)
    {
        return 0;
    }
    m_i = static_cast<unsigned char>(m_i + 1);
    m_j = static_cast<unsigned char>(m_j + m_s[m_i]);
    std::swap(m_s[m_i], m_s[m_j]);
    return m_s[static_cast<unsigned char>(m_s[m_i] + m_s[m_j])];
}

int CStreamCipher::Encipher(const void* input, void* output, unsigned int length)
{
    if (input == nullptr || output == nullptr || length == 0 || m_first == nullptr || m_second == nullptr)
    {
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<unsigned char*>(output);
    for (unsigned int n = 0; n < length; ++n)
    {
        m_feedback ^= in[n];
        const unsigned char a = NextByte();
        const unsigned char b = NextByte();
        // With a = 0x10, b = 0xF8 and feedback 0x03 this gives 0x13 + 0xF8, cut to 0x0B. Decipher
        // takes 0x0B - 0xF8 = 0x13, and XOR with 0x10 gives back 0x03.
        unsigned char y = static_cast<unsigned char>(b + (a ^ m_feedback));
        for (int r = 1; r < m_rounds; ++r)
        {
            const unsigned char d = NextByte();
            const unsigned char e = NextByte();
            y = static_cast<unsigned char>((y ^ d) + e);
        }
        out[n] = y;
    }
    return 1;
}

int CStreamCipher::Decipher(const void* input, void* output, unsigned int length)
{
    if (input == nullptr || output == nullptr || length == 0 || m_first == nullptr || m_second == nullptr)
    {
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<unsigned char*>(output);
    for (unsigned int n = 0; n < length; ++n)
    {
        // The generator only runs forward but the rounds are undone last to first, so the bytes of
        // all rounds are gathered before the first is used.
        for (int r = 0; r < m_rounds; ++r)
        {
            m_first[r] = NextByte();
            m_second[r] = NextByte();
        }
        unsigned char y = in[n];
        for (int r = m_rounds - 1; r >= 1; --r)
        {
            y = static_cast<unsigned char>(static_cast<unsigned char>(y - m_second[r]) ^ m_first[r]);
        }
        const unsigned char p =
            static_cast<unsigned char>(m_first[0] ^ m_feedback ^ static_cast<unsigned char>(y - m_second[0]));
        m_feedback ^= p;
        out[n] = p;
    }
    return 1;
}

} // namespace Tessel
