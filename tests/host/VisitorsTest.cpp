/*
 * Checks the order in which Visitors::ProcessStandartVisitors uses a visitor and what it leaves in
 * the caller's weak pointer. A recording visitor logs its calls and returns the configuration it
 * was built with, so the tests can compare the log with the expected sequence.
 */
#include "Zolvane/Proc/Visitors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

class RecordingVisitor final : public IStreamVisitor {
  public:
    explicit RecordingVisitor(std::shared_ptr<PipelineConfiguration> configuration)
        : m_configuration(std::move(configuration)) {}

    void Visit(const std::string& objectName, IStreamVideoDecoder* decoder) override {
        calls.push_back("Visit " + objectName + (decoder ? " decoder" : " null"));
    }
    std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const override {
        calls.push_back("GetPipelineConfiguration");
        return m_configuration;
    }

    // Mutable because the const GetPipelineConfiguration() logs its call too.
    mutable std::vector<std::string> calls;

  private:
    std::shared_ptr<PipelineConfiguration> m_configuration;
};

TEST(VisitorsTest, VisitsThenHandsOverTheConfiguration) {
    auto configuration = std::make_shared<PipelineConfiguration>();
    configuration->resetStatistics = true;
    RecordingVisitor visitor(configuration);
    std::weak_ptr<PipelineConfiguration> received;
    Visitors::ProcessStandartVisitors(visitor, "Bridge", nullptr, &received);
    EXPECT_EQ(visitor.calls,
              (std::vector<std::string>{"Visit Bridge null", "GetPipelineConfiguration"}));
    EXPECT_EQ(received.lock(), configuration);
    // Pins the memory layout as well: moving the flag away from offset 3 fails here.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(configuration.get())[3], 1)
        << "the fourth byte is the reset flag";
}

TEST(VisitorsTest, WithoutAConfigurationLeavesNoneBehind) {
    RecordingVisitor visitor(nullptr);
    auto stale = std::make_shared<PipelineConfiguration>();
    // Starts out pointing at an object that stale keeps alive, so it can expire only if the call
    // overwrites it.
    std::weak_ptr<PipelineConfiguration> received = stale;
    Visitors::ProcessStandartVisitors(visitor, "Source", nullptr, &received);
    EXPECT_TRUE(received.expired());

    RecordingVisitor other(stale);
    // With no place to store it, the configuration must not even be asked for.
    Visitors::ProcessStandartVisitors(other, "Source", nullptr, nullptr);
    EXPECT_EQ(other.calls, (std::vector<std::string>{"Visit Source null"}));
}

}  // namespace
}  // namespace Zolvane::Proc
