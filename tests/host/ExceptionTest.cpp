/*
 * Checks that nested scope descriptors build a separate stack for each thread, which GetCallStack
 * turns into one "file: name" line per live scope, and that an exception delivers such a text and
 * a description to its handler.
 */
#include "Zolvane/Exception.h"

#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

namespace Zolvane {
namespace {

TEST(CallStackTest, ListsTheScopesOfTheCallingThreadOutermostFirst) {
    std::latch registered(2);
    // Each thread writes only its own element, and the strings are read after both joins, so they
    // need no lock.
    std::string inner[2], outer[2];
    const auto run = [&](int i, const char* file) {
        StackDebugInfo::Descr outerScope(file, "Outer");
        {
            StackDebugInfo::Descr innerScope(file, "Inner");
            registered.arrive_and_wait();  // both threads hold two scopes at once
            inner[i] = GetCallStack();
        }
        // The inner descriptor ended with its block, so only the Outer line is left here.
        outer[i] = GetCallStack();
    };
    std::thread first([&] { run(0, "first.cpp"); });
    std::thread second([&] { run(1, "second.cpp"); });
    first.join();
    second.join();
    EXPECT_EQ(inner[0], "first.cpp: Outer\nfirst.cpp: Inner");
    EXPECT_EQ(inner[1], "second.cpp: Outer\nsecond.cpp: Inner");
    EXPECT_EQ(outer[0], "first.cpp: Outer");
    EXPECT_EQ(outer[1], "second.cpp: Outer");
    EXPECT_EQ(GetCallStack(), "") << "other threads' scopes are not this thread's";
}

TEST(ExceptionTest, CarriesItsItemsAndIsCaughtThroughEitherBase) {
    StackDebugInfo::Descr scope("Exception.cpp", "Throwing");
    const auto raise = [] {
        throw Exception() << TagDescription("broken") << TagCallStack(GetCallStack());
    };
    try {
        raise();
    } catch (const boost::exception& e) {
        // A missing item gives a null pointer, so this must stop the test before the next line
        // dereferences it.
        ASSERT_NE(boost::get_error_info<TagDescription>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<TagDescription>(e), "broken");
        EXPECT_EQ(*boost::get_error_info<TagCallStack>(e), "Exception.cpp: Throwing");
    }
    EXPECT_THROW(raise(), std::exception);
}

}  // namespace
}  // namespace Zolvane
