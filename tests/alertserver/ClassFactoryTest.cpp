// The display server's class object: which interfaces it answers, creation, and outside connections.
#include "TestSupport.h"

#include "alertcontract/OvClassFactory.h"

namespace
{

// Globals, because the factory is given plain functions that can carry no state. Each test sets
// the counter it checks to zero just before the calls it measures.
long g_moduleLocks = 0;
int g_created = 0;

LONG LockModule()
{
    return ++g_moduleLocks;
}
LONG UnlockModule()
{
    return --g_moduleLocks;
}

// The smallest object a factory can make: it answers IUnknown alone and deletes itself with its
// last reference. The count is not atomic, so it may be used on one thread only.
class Plain final : public IUnknown
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IUnknown ? this : nullptr;
        if (*out == nullptr)
        {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG refs = --m_refs;
        if (refs == 0)
        {
            delete this;
        }
        return refs;
    }

private:
    ULONG m_refs = 1;
};

// The creator handed to the factory. It counts calls, not objects, since the counter rises before
// the aggregation check; a count of zero thus proves the factory never got here.
HRESULT MakePlain(IUnknown* outer, REFIID iid, void** out)
{
    ++g_created;
    if (outer != nullptr)
    {
        return CLASS_E_NOAGGREGATION;
    }
    Plain* object = new Plain();
    const HRESULT hr = object->QueryInterface(iid, out);
    // Drops the creator's own reference. After a successful QueryInterface the count goes from 2
    // to 1 and the caller holds the object; after a refusal it goes from 1 to 0 and the object is
    // deleted.
    object->Release();
    return hr;
}

} // namespace

TEST(OvClassFactory, AnswersOnlyTheCheckedInterface)
{
    IOvClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK,
              Alarmdesk::COvClassFactory::Create(MakePlain, LockModule, UnlockModule, IID_IOvClassFactory,
                                                 reinterpret_cast<void**>(&factory)));
    struct Case
    {
        const IID& iid;
        HRESULT expected;
    };
    // The standard IClassFactory is refused, and so is the interface's older id, so a caller must
    // ask for exactly the current one.
    const Case cases[] = {
        {IID_IUnknown, S_OK},
        {IID_IOvClassFactory, S_OK},
        {IID_IExternalConnection, S_OK},
        {IID_IClassFactory, E_NOINTERFACE},
        {IID_IOvClassFactory_PreComponentization, E_NOINTERFACE},
    };
    for (const Case& c : cases)
    {
        IUnknown* other = nullptr;
        EXPECT_EQ(c.expected, factory->QueryInterface(c.iid, reinterpret_cast<void**>(&other)));
        EXPECT_EQ(c.expected == S_OK, other != nullptr);
        if (other != nullptr)
        {
            other->Release();
        }
    }
    g_created = 0;
    EXPECT_EQ(E_POINTER, factory->CreateInstance(IID_IUnknown, nullptr));
    EXPECT_EQ(0, g_created); // nothing made for a null out pointer
    // A marker that is never dereferenced: it shows whether CreateInstance really overwrites the
    // caller's pointer on failure.
    IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object); // cleared before the creator runs
    ASSERT_EQ(S_OK, factory->CreateInstance(IID_IUnknown, &object));
    ASSERT_NE(nullptr, object);
    object->Release();
    // Zero proves that the references from the queries above were all given back and that the
    // created object holds none on its factory.
    EXPECT_EQ(0u, factory->Release());

    // Create must clear the pointer on a refusal just as CreateInstance does.
    void* refused = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, Alarmdesk::COvClassFactory::Create(MakePlain, LockModule, UnlockModule,
                                                                IID_IClassFactory, &refused));
    EXPECT_EQ(nullptr, refused);
}

TEST(OvClassFactory, StrongConnectionsHoldTheModule)
{
    IExternalConnection* connection = nullptr;
    ASSERT_EQ(S_OK,
              Alarmdesk::COvClassFactory::Create(MakePlain, LockModule, UnlockModule, IID_IExternalConnection,
                                                 reinterpret_cast<void**>(&connection)));
    // Reset after Create, so that only the connections below are counted.
    g_moduleLocks = 0;
    EXPECT_EQ(1u, connection->AddConnection(EXTCONN_STRONG, 0));
    EXPECT_EQ(2u, connection->AddConnection(EXTCONN_STRONG, 0));
    // Weak connections are not counted: adding one answers 0 although two strong ones exist, and
    // the module locks stay at 2.
    EXPECT_EQ(0u, connection->AddConnection(EXTCONN_WEAK, 0));
    EXPECT_EQ(2, g_moduleLocks);
    EXPECT_EQ(1u, connection->ReleaseConnection(EXTCONN_STRONG, 0, TRUE));
    EXPECT_EQ(0u, connection->ReleaseConnection(EXTCONN_WEAK, 0, TRUE));
    // The last strong connection without "last release closes": still connected, module unlocked all the
    // same.
    EXPECT_EQ(0u, connection->ReleaseConnection(EXTCONN_STRONG, 0, FALSE));
    EXPECT_EQ(0, g_moduleLocks);
    EXPECT_EQ(0u, connection->Release());
}
