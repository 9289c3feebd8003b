// Reference counting of the framework's objects. Every interface derives
// (virtually where several meet) from IRefCountable and is held through
// boost::intrusive_ptr. Concrete classes count through a RefCountImpl member:
// its count starts at 0 and the first intrusive_ptr takes the first
// reference; Release() destroys the object when ReleaseImpl() returns 0.
// Counting is atomic, so references may be taken and dropped on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace Zolvane {

class IRefCountable {
  public:
    virtual ~IRefCountable() = default;
    virtual std::uint32_t AddRef() const noexcept = 0;
    virtual std::uint32_t GetRefCount() const noexcept = 0;
    // Destroys the object when the count reaches 0; returns the new count.
    virtual std::uint32_t Release() const noexcept = 0;
};

class RefCountImpl {
  public:
    RefCountImpl() noexcept = default;
    // A copied object is a new object: it starts without references.
    RefCountImpl(const RefCountImpl&) noexcept {}
    RefCountImpl& operator=(const RefCountImpl&) noexcept { return *this; }

    std::uint32_t AddRefImpl() const noexcept {
        return m_count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::uint32_t GetRefCountImpl() const noexcept {
        return m_count.load(std::memory_order_acquire);
    }
    // Returns the new count; 0 tells the owner to destroy itself.
    std::uint32_t ReleaseImpl() const noexcept {
        return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }

  private:
    mutable std::atomic<std::uint32_t> m_count{0};
};

inline void intrusive_ptr_add_ref(const IRefCountable* object) noexcept {
    object->AddRef();
}
inline void intrusive_ptr_release(const IRefCountable* object) noexcept {
    object->Release();
}

// The three reference-counting overrides of a concrete class with a
// RefCountImpl member named m_refCount.
#define ZOLVANE_REFCOUNT_IMPL()                               \
    std::uint32_t AddRef() const noexcept override {          \
        return m_refCount.AddRefImpl();                       \
    }                                                         \
    std::uint32_t GetRefCount() const noexcept override {     \
        return m_refCount.GetRefCountImpl();                  \
    }                                                         \
    std::uint32_t Release() const noexcept override {         \
        const std::uint32_t count = m_refCount.ReleaseImpl(); \
        if (count == 0)                                       \
            delete this;                                      \
        return count;                                         \
    }

}  // namespace Zolvane
