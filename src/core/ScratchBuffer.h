// Zeroed scratch bytes for one call: inside the object up to 1008 bytes, on the heap above that.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace Tessel
{
namespace detail
{

class ScratchBuffer
{
public:
    static constexpr std::size_t kInline = 1008;

    explicit ScratchBuffer(std::size_t size) : m_size(size)
    {
        if (size <= kInline)
        {
            m_data = m_inline;
        }
        else
        {
            m_heap.reset(new (std::nothrow) unsigned char[size]);
            m_data = m_heap.get();
        }
        if (m_data != nullptr)
        {
            std::memset(m_data, 0, size);
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    explicit operator bool() const { return m_data != nullptr; }
    unsigned char* get() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    alignas(8) unsigned char m_inline[kInline];
    std::unique_ptr<unsigned char[]> m_heap;
    unsigned char* m_data = nullptr;
    std::size_t m_size;
};

} // namespace detail
} // namespace Tessel
