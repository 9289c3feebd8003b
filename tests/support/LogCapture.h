// Captures the error records glog writes, from any thread, while it exists:
// the sink is added on construction and removed on destruction. Records of
// lower severity are ignored.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace Zolvane::Proc::Testing {

class LogCapture final : public google::LogSink {
  public:
    struct Record {
        std::string file;  // as the logging statement names it
        int line = 0;
        std::string text;
    };

    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
              int line, const google::LogMessageTime& time, const char* message,
              std::size_t messageLength) override;

    std::vector<Record> Errors() const;
    // Blocks until at least count error records have been captured.
    void WaitForErrors(std::size_t count) const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_captured;
    std::vector<Record> m_errors;  // guarded by m_mutex
};

}  // namespace Zolvane::Proc::Testing
