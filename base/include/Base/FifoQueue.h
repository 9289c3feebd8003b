// A first-in first-out queue over a ring buffer that doubles when full and
// never shrinks, so once it has reached its working size pushing and popping
// allocate nothing (a std::deque allocates and frees a node every few
// elements). Not synchronised: its owner guards it. front() and pop_front()
// need a queue that is not empty (the caller checks empty() first).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/circular_buffer.hpp>

namespace Zolvane::Base {

template <class T>
class FifoQueue {
  public:
    bool empty() const noexcept { return m_ring.empty(); }
    std::size_t size() const noexcept { return m_ring.size(); }
    T& front() { return m_ring.front(); }
    auto begin() const noexcept { return m_ring.begin(); }
    auto end() const noexcept { return m_ring.end(); }

    void push_back(T value) {
        if (m_ring.full())
            m_ring.set_capacity(std::max<std::size_t>(kInitialCapacity, 2 * m_ring.capacity()));
        m_ring.push_back(std::move(value));
    }
    void pop_front() { m_ring.pop_front(); }
    void clear() noexcept { m_ring.clear(); }
    void swap(FifoQueue& other) noexcept { m_ring.swap(other.m_ring); }

  private:
    static constexpr std::size_t kInitialCapacity = 8;
    boost::circular_buffer<T> m_ring;
};

}  // namespace Zolvane::Base
