// A small service container: factories keyed by the interface type they serve and a registration name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace Tessel
{

class IOCFactoryInterface
{
public:
    virtual ~IOCFactoryInterface() = default;
    virtual const std::type_info& getType() const = 0;
    virtual const std::wstring& getName() const = 0;
    // The instance as a shared pointer of the interface type, type-erased.
    virtual std::shared_ptr<void> resolve() = 0;
    virtual std::shared_ptr<void> getInstance() = 0;
};

template <typename T> class IOCBaseFactory : public IOCFactoryInterface
{
public:
    explicit IOCBaseFactory(std::wstring name) : m_name(std::move(name)) {}
    const std::type_info& getType() const override { return typeid(T); }
    const std::wstring& getName() const override { return m_name; }
    std::shared_ptr<void> resolve() override { return getInstance(); }

private:
    std::wstring m_name;
};

template <typename T> class IOCInstanceReturningFactory : public IOCBaseFactory<T>
{
public:
    IOCInstanceReturningFactory(std::wstring name, std::shared_ptr<T> instance)
        : IOCBaseFactory<T>(std::move(name)), m_instance(std::move(instance))
    {
    }
    std::shared_ptr<void> getInstance() override { return m_instance; }
    // The instance with its own type, for callers that know it.
    std::shared_ptr<T> instance() const { return m_instance; }

private:
    std::shared_ptr<T> m_instance;
};

// The registration name used when a caller gives none.
extern const wchar_t* const kUnnamedRegistration;

// Filled during a module's initialisation and read-only afterwards: no lock.
class IOCContainer
{
public:
    virtual ~IOCContainer() = default;

    // Replaces any registration of T under `name`.
    template <typename T> void registerInstance(const std::wstring& name, std::shared_ptr<T> instance)
    {
        if (isRegistered<T>(name))
        {
            unregister<T>(name);
        }
        m_factories[std::type_index(typeid(T))][name] =
            std::make_shared<IOCInstanceReturningFactory<T>>(name, std::move(instance));
    }

    template <typename T> bool isRegistered(const std::wstring& name) const
    {
        return findFactory<T>(name) != nullptr;
    }

    template <typename T> std::shared_ptr<IOCFactoryInterface> findFactory(const std::wstring& name) const
    {
        auto type = m_factories.find(std::type_index(typeid(T)));
        if (type == m_factories.end())
        {
            return {};
        }
        auto entry = type->second.find(name);
        return entry == type->second.end() ? std::shared_ptr<IOCFactoryInterface>() : entry->second;
    }

    template <typename T> void unregister(const std::wstring& name)
    {
        auto type = m_factories.find(std::type_index(typeid(T)));
        if (type != m_factories.end())
        {
            type->second.erase(name);
        }
    }

    // The registered instance of T under `name`, empty when there is none.
    template <typename T> std::shared_ptr<T> resolve(const std::wstring& name) const
    {
        std::shared_ptr<IOCFactoryInterface> factory = findFactory<T>(name);
        return factory ? std::static_pointer_cast<T>(factory->resolve()) : std::shared_ptr<T>();
    }

private:
    std::unordered_map<std::type_index, std::map<std::wstring, std::shared_ptr<IOCFactoryInterface>>>
        m_factories;
};

} // namespace Tessel
