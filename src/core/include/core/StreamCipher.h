// The keyed byte-stream cipher of protected values: an RC4 keystream with plaintext feedback and R pairs
// of keystream bytes per byte. One object enciphers or deciphers one contiguous byte sequence.
#pragma once

#include <memory>

namespace Tessel
{

class CStreamCipher
{
public:
    // A null key or a length of 0 or less takes the build's default key; rounds below 1 count as 1.
    CStreamCipher(const void* key, int keyLength, int rounds = 1);
    CStreamCipher(const CStreamCipher&) = delete;
    CStreamCipher& operator=(const CStreamCipher&) = delete;

    // 1 when scheduled; 0 (nothing changed) for a null key or a length of 0 or less.
    int ScheduleKey(const void* key, int keyLength);
    // The next keystream byte; 0 before any key schedule.
    unsigned char NextByte();
    // 1, or 0 without touching the output for null buffers, length 0 or missing scratch space.
    int Encipher(const void* input, void* output, unsigned int length);
    int Decipher(const void* input, void* output, unsigned int length);

private:
    static constexpr int kInlineRounds = 5;

    unsigned char m_s[256] = {};
    unsigned char m_i = 0;
    unsigned char m_j = 0;
    bool m_initialised = false;
    int m_rounds;
    unsigned char m_inlineFirst[kInlineRounds] = {};
    unsigned char m_inlineSecond[kInlineRounds] = {};
    std::unique_ptr<unsigned char[]> m_heapFirst;
    std::unique_ptr<unsigned char[]> m_heapSecond;
    unsigned char* m_first = nullptr;
    unsigned char* m_second = nullptr;
    unsigned char m_feedback = 0;
};

} // namespace Tessel
