/*
 * Checks intrusive reference counting, both through boost::intrusive_ptr on a heap object and
 * directly on the counter. A flag outside the object records its destruction, since the object
 * can't be asked afterwards.
 */
#include "Zolvane/RefCount.h"

#include <gtest/gtest.h>

namespace Zolvane {
namespace {

class Counted final : public IRefCountable {
  public:
    explicit Counted(bool& destroyed) : m_destroyed(destroyed) {}
    ZOLVANE_REFCOUNT_IMPL()

  private:
    // Being private, it rules out stack instances and outside deletes, leaving destruction to the
    // reference count.
    ~Counted() override { m_destroyed = true; }
    RefCountImpl m_refCount;
    bool& m_destroyed;
};

TEST(RefCountTest, CountStartsAtZeroAndTheLastReleaseDestroys) {
    bool destroyed = false;
    auto* object = new Counted(destroyed);
    EXPECT_EQ(object->GetRefCount(), 0u);
    {
        boost::intrusive_ptr<Counted> first(object);
        EXPECT_EQ(object->GetRefCount(), 1u);
        boost::intrusive_ptr<Counted> second = first;
        EXPECT_EQ(object->GetRefCount(), 2u);
        second.reset();
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(RefCountTest, ACopiedCounterStartsAtZero) {
    RefCountImpl counter;
    counter.AddRefImpl();
    const RefCountImpl copy(counter);
    EXPECT_EQ(copy.GetRefCountImpl(), 0u);
    RefCountImpl assigned;
    assigned = counter;
    EXPECT_EQ(assigned.GetRefCountImpl(), 0u);
    // The source still held exactly one reference, so copying from it took nothing away.
    EXPECT_EQ(counter.ReleaseImpl(), 0u);
}

}  // namespace
}  // namespace Zolvane
