/*
 * Checks what FERROLINK_THROW attaches to an exception, for two families of types. Framework
 * exceptions carry the message and call stack as Boost error items, while standard ones carry both
 * in what(). The tests throw through RefuseRequest, which notes the line of the throw in a global,
 * and ExpectThrowLocation compares that line with the location Boost kept. Typed test suites
 * repeat each check for the types of a family.
 */
#include "Proc/diagnostics/Throw.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include "Proc/diagnostics/Exceptions.h"

namespace Zolvane::Proc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compared in full with the file name in the throw location, so the compiler has to see this file
// under exactly this relative path.
constexpr char kThisFile[] = "tests/diagnostics/ThrowTest.cpp";
constexpr char kMessage[] = "request refused";
constexpr char kScopeFunction[] = "ScopeOfTheThrowTest";

// Written by RefuseRequest just before each throw and read by ExpectThrowLocation, so a check
// refers to the latest throw.
int g_throwLine = 0;

template <class E>
[[noreturn]] void RefuseRequest() {
    // The macro has to stay on the very next line. A line put between the two makes the location
    // checks fail by one.
    g_throwLine = __LINE__ + 1;
    FERROLINK_THROW(E, kMessage);
}

// False means that something was thrown but the handler for Catch did not match, since the
// handlers are tried in order.
template <class Catch, class E>
bool CaughtAs() {
    try {
        RefuseRequest<E>();
    } catch (const Catch&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class E>
std::string TypeName() {
    return boost::core::demangle(typeid(E).name());
}

// The throw location Boost keeps in the boost::exception part.
void ExpectThrowLocation(const boost::exception& e) {
    const boost::source_location location = boost::get_throw_location(e);
    EXPECT_STREQ(location.file_name(), kThisFile);
    EXPECT_EQ(location.line(), static_cast<std::uint_least32_t>(g_throwLine));
    EXPECT_STREQ(location.function_name(), "RefuseRequest");
    // Column 0 would mean that the compiler gave no column.
    EXPECT_GT(location.column(), 0u);
}

template <class E>
class FrameworkThrowTest : public ::testing::Test {};
using FrameworkTypes = ::testing::Types<FilterException, SettingsException>;
TYPED_TEST_SUITE(FrameworkThrowTest, FrameworkTypes);

TYPED_TEST(FrameworkThrowTest, CarriesDescriptionCallStackAndLocationAsItems) {
    // Puts a known name on the call stack for as long as it lives, so it must outlive both the
    // throw and the checks in the handler.
    const StackDebugInfo::Descr scope("ThrowTest.cpp", kScopeFunction);
    try {
        RefuseRequest<TypeParam>();
    } catch (const TypeParam& e) {
        const std::string* description = boost::get_error_info<TagDescription>(e);
        const std::string* callStack = boost::get_error_info<TagCallStack>(e);
        ASSERT_NE(description, nullptr);
        ASSERT_NE(callStack, nullptr);
        EXPECT_EQ(*description, kMessage);
        // The handler runs in the same scope as the throw, so asking for the call stack again
        // gives the same text.
        EXPECT_EQ(*callStack, GetCallStack());
        EXPECT_THAT(*callStack, HasSubstr(kScopeFunction));
        // For these types the message lives in the description item, and what() does not repeat
        // it.
        EXPECT_THAT(e.what(), Not(HasSubstr(kMessage)));
        ExpectThrowLocation(e);
        // Leaving from the handler means that the FAIL below is reached only if nothing was
        // thrown.
        return;
    }
    FAIL() << "nothing thrown";
}

TYPED_TEST(FrameworkThrowTest, IsCaughtAsItselfEachBaseAndBoostExceptionButNotItsSibling) {
    using Sibling = std::conditional_t<std::is_same_v<TypeParam, FilterException>,
                                       SettingsException, FilterException>;
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument.
    EXPECT_TRUE((CaughtAs<TypeParam, TypeParam>()));
    EXPECT_TRUE((CaughtAs<ProcException, TypeParam>()));
    EXPECT_TRUE((CaughtAs<Zolvane::Exception, TypeParam>()));
    EXPECT_TRUE((CaughtAs<std::exception, TypeParam>()));
    EXPECT_TRUE((CaughtAs<boost::exception, TypeParam>()));
    EXPECT_FALSE((CaughtAs<Sibling, TypeParam>()));
}

TYPED_TEST(FrameworkThrowTest, CapturedFailureIsRaisedAgainWithItsTypeAndItems) {
    boost::exception_ptr captured;
    try {
        RefuseRequest<TypeParam>();
    } catch (...) {
        captured = boost::current_exception();
    }
    // An empty pointer here would mean that nothing was thrown, and it must not be raised again.
    ASSERT_TRUE(captured);
    try {
        // Raised outside the first handler, so the items and the location must have survived in
        // the captured copy. Any other type falls through the empty handler to the FAIL.
        boost::rethrow_exception(captured);
    } catch (const TypeParam& e) {
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(*description, kMessage);
        EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
        ExpectThrowLocation(e);
        return;
    } catch (...) {
    }
    FAIL() << "not raised again as " << TypeName<TypeParam>();
}

TYPED_TEST(FrameworkThrowTest, DiagnosticInformationShowsTypeAndItems) {
    const StackDebugInfo::Descr scope("ThrowTest.cpp", kScopeFunction);
    try {
        RefuseRequest<TypeParam>();
    } catch (const boost::exception& e) {
        // The second argument asks for the verbose form, which adds the throw location to the type
        // and the items.
        const std::string text = boost::diagnostic_information(e, true);
        EXPECT_THAT(text, HasSubstr(TypeName<TypeParam>()));
        EXPECT_THAT(text, HasSubstr("TagDescription"));
        EXPECT_THAT(text, HasSubstr(kMessage));
        EXPECT_THAT(text, HasSubstr("TagCallStack"));
        EXPECT_THAT(text, HasSubstr(kScopeFunction));
        EXPECT_THAT(text, HasSubstr("RefuseRequest"));
        EXPECT_THAT(text, HasSubstr(kThisFile));
        return;
    }
    FAIL() << "nothing thrown";
}

template <class E>
class StandardThrowTest : public ::testing::Test {};
using StandardTypes = ::testing::Types<std::invalid_argument, std::logic_error>;
TYPED_TEST_SUITE(StandardThrowTest, StandardTypes);

TYPED_TEST(StandardThrowTest, WhatIsMessageLineFeedCallStack) {
    const StackDebugInfo::Descr scope("ThrowTest.cpp", kScopeFunction);
    try {
        RefuseRequest<TypeParam>();
    } catch (const TypeParam& e) {
        // An exact comparison: nothing may stand before the message or after the call stack.
        EXPECT_EQ(e.what(), std::string(kMessage) + "\n" + GetCallStack());
        EXPECT_THAT(e.what(), HasSubstr(kScopeFunction));
        const auto* boostPart = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(boostPart, nullptr);
        // Standard types get no description item, so code that reads failures must take their
        // message from what().
        EXPECT_EQ(boost::get_error_info<TagDescription>(*boostPart), nullptr);
        ExpectThrowLocation(*boostPart);
        return;
    }
    FAIL() << "nothing thrown";
}

TYPED_TEST(StandardThrowTest, IsCaughtAsItsBasesAndBoostException) {
    // For std::logic_error itself this is the exact type, for std::invalid_argument its base.
    EXPECT_TRUE((CaughtAs<std::logic_error, TypeParam>()));
    EXPECT_TRUE((CaughtAs<std::exception, TypeParam>()));
    EXPECT_TRUE((CaughtAs<boost::exception, TypeParam>()));
    EXPECT_FALSE((CaughtAs<Zolvane::Exception, TypeParam>()));
}

TYPED_TEST(StandardThrowTest, DiagnosticInformationShowsTypeAndMessage) {
    try {
        RefuseRequest<TypeParam>();
    } catch (const boost::exception& e) {
        const std::string text = boost::diagnostic_information(e, true);
        EXPECT_THAT(text, HasSubstr(TypeName<TypeParam>()));
        EXPECT_THAT(text, HasSubstr(kMessage));
        EXPECT_THAT(text, HasSubstr("RefuseRequest"));
        return;
    }
    FAIL() << "nothing thrown";
}

}  // namespace
}  // namespace Zolvane::Proc
