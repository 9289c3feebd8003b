/*
 * Stores glog's error records for a test: logging threads enter through send(), which appends
 * under the mutex and wakes waiters, while Errors() and WaitForErrors() read the same list under
 * that lock.
 */
#include "support/LogCapture.h"

namespace Zolvane::Proc::Testing {

LogCapture::LogCapture() {
    google::AddLogSink(this);
}

LogCapture::~LogCapture() {
    google::RemoveLogSink(this);
}

void LogCapture::send(google::LogSeverity severity, const char* fullFilename,
                      const char* /*baseFilename*/, int line,
                      const google::LogMessageTime& /*time*/, const char* message,
                      std::size_t messageLength) {
    // Fatal records rank above GLOG_ERROR, so they are kept too.
    if (severity < google::GLOG_ERROR)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_errors.push_back(Record{fullFilename, line, std::string(message, messageLength)});
    }
    // Notified after unlocking, so a woken waiter can take the mutex at once.
    m_captured.notify_all();
}

std::vector<LogCapture::Record> LogCapture::Errors() const {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

void LogCapture::WaitForErrors(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    m_captured.wait(lock, [&] { return m_errors.size() >= count; });
}

}  // namespace Zolvane::Proc::Testing
