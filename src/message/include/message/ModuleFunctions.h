// The module host's contract with a module library: the table of eight module functions that the
// library's CreateObject returns, in the order the host calls them by index.
#pragma once

#include "message/Message.h"
#include "message/MessageBusShim.h"

#include <cstdint>

namespace Kestro
{

extern "C"
{
    typedef void* ModuleHandleT;
    // The host's module manager: its context first, then three values of the module's.
    typedef uint32_t (*ModuleManagerCallbackFunction)(void* context, uint32_t code, uintptr_t reserved,
                                                      void* data);

    typedef uint32_t (*NewModuleFunction)(ModuleHandleT* handle, const wchar_t* logName);
    typedef uint32_t (*DestroyModuleFunction)(ModuleHandleT handle);
    typedef uint32_t (*InitializeModuleFunction)(ModuleHandleT handle, const wchar_t* name,
                                                 const wchar_t* secondName, uint32_t propertyCount,
                                                 const wchar_t* const* keys, const wchar_t* const* values,
                                                 void* managerContext,
                                                 ModuleManagerCallbackFunction managerCallback);
    typedef uint32_t (*ModuleSlotFunction)(ModuleHandleT handle);
    typedef uint32_t (*DirectMessageFunction)(ModuleHandleT handle, const MessageHeader* header,
                                              const wchar_t* name, const wchar_t* alias,
                                              const wchar_t* payload);
    typedef uint32_t (*InitializeModuleV2Function)(ModuleHandleT handle, const wchar_t* name,
                                                   const wchar_t* secondName, uint32_t propertyCount,
                                                   const wchar_t* const* keys, const wchar_t* const* values,
                                                   void* managerContext,
                                                   ModuleManagerCallbackFunction managerCallback,
                                                   void* busHandle, MessageBusFunctions* busFunctions);

    // Plain function pointers: the slot order is the contract.
    struct ModuleFunctionTable
    {
        NewModuleFunction NewModule;
        DestroyModuleFunction DestroyModule;
        InitializeModuleFunction InitializeModule;
        ModuleSlotFunction StartModule;
        ModuleSlotFunction StopModule;
        ModuleSlotFunction UninitializeModule;
        DirectMessageFunction DirectMessage;
        InitializeModuleV2Function InitializeModuleV2;
    };
}

static_assert(sizeof(ModuleFunctionTable) == 8 * sizeof(void*), "eight entries");

} // namespace Kestro
