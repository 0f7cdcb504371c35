// The SDK's exception: thrown only by constructors that cannot build a working object.
#pragma once

#include <stdexcept>

namespace Kestro
{

class ModuleException : public std::runtime_error
{
public:
    explicit ModuleException(const char* what) : std::runtime_error(what) {}
};

} // namespace Kestro
