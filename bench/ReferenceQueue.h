// The hand-over a host engineer would write instead of the bridge: a producer
// thread that reads the source, calls Transform and pushes each future into
// a std::mutex + std::condition_variable queue of fixed capacity, waking the
// other side once per item. The consumer pops and calls Get itself.
//
// Next() is called by one consumer thread. The destructor closes the queue,
// which ends a producer waiting for room, and joins the producer; a call into
// the source or the transformer that is under way finishes first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Zolvane/Proc/Streams.h"

namespace Ferrolink::Bench {

class ReferenceQueue {
  public:
    static constexpr std::size_t kCapacity = 3;

    ReferenceQueue(boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> source,
                   boost::intrusive_ptr<Zolvane::Proc::IVideoContentTransformer> transformer)
        : m_source(std::move(source)),
          m_transformer(std::move(transformer)),
          m_producer([this] { Produce(); }) {}

    ~ReferenceQueue() {
        Close();
        m_producer.join();
    }

    ReferenceQueue(const ReferenceQueue&) = delete;
    ReferenceQueue& operator=(const ReferenceQueue&) = delete;

    // The oldest future; null at the end of the source. Raises the producer's
    // failure once the futures queued before it are gone.
    std::shared_ptr<Zolvane::Proc::IDataVideoFuture> Next() {
        std::unique_lock lock(m_mutex);
        m_notEmpty.wait(lock, [this] { return m_closed || !m_items.empty(); });
        if (m_items.empty()) {
            if (m_failure)
                std::rethrow_exception(std::exchange(m_failure, nullptr));
            return nullptr;
        }
        std::shared_ptr<Zolvane::Proc::IDataVideoFuture> item = std::move(m_items.front());
        m_items.pop_front();
        lock.unlock();
        m_notFull.notify_one();
        return item;
    }

  private:
    void Produce() {
        try {
            while (boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = m_source->GetFrame()) {
                std::shared_ptr<Zolvane::Proc::IDataVideoFuture> future =
                    m_transformer->Transform(frame);
                std::unique_lock lock(m_mutex);
                m_notFull.wait(lock, [this] { return m_closed || m_items.size() < kCapacity; });
                if (m_closed)
                    return;
                m_items.push_back(std::move(future));
                lock.unlock();
                m_notEmpty.notify_one();
            }
        } catch (...) {
            std::lock_guard lock(m_mutex);
            m_failure = std::current_exception();
        }
        Close();
    }

    void Close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_notEmpty.notify_all();
        m_notFull.notify_all();
    }

    const boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> m_source;
    const boost::intrusive_ptr<Zolvane::Proc::IVideoContentTransformer> m_transformer;
    std::mutex m_mutex;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<std::shared_ptr<Zolvane::Proc::IDataVideoFuture>> m_items;  // guarded by m_mutex
    bool m_closed = false;                                                 // guarded by m_mutex
    std::exception_ptr m_failure;                                          // guarded by m_mutex
    std::thread m_producer;  // last: starts once everything it uses exists
};

}  // namespace Ferrolink::Bench
