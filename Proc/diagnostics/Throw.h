// The one way every exception of the library is built and thrown.
//
// FERROLINK_THROW(Type, message) throws Type through boost::throw_exception
// with the throw location (file, line, the bare function name, column), so it
// is caught as Type, as each of its bases and as boost::exception, and can be
// captured with boost::current_exception and rethrown with its own type on
// another thread. The call stack is the throwing thread's GetCallStack().
//  - Types derived from boost::exception (FilterException, SettingsException)
//    carry the message as TagDescription and the call stack as TagCallStack;
//    their what() is std::exception's own.
//  - Standard types (std::invalid_argument, std::logic_error) carry both in
//    what(): the message, a line feed, then the call stack.
// The file is __FILE__, which the build makes relative to the source root.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "Zolvane/Exception.h"

namespace Zolvane::Proc::Diagnostics {

// Adds the calling thread's call stack: as a TagCallStack item to a
// boost::exception, or appended to the message of a standard exception.
template <class E>
E AttachCallStack(E exception) {
    if constexpr (std::is_base_of_v<boost::exception, E>) {
        exception << TagCallStack(GetCallStack());
        return exception;
    } else {
        return E(std::string(exception.what()) + "\n" + GetCallStack());
    }
}

template <class E>
[[noreturn]] void Throw(const std::string& message, const boost::source_location& location) {
    static_assert(std::is_base_of_v<std::exception, E>,
                  "boost::throw_exception needs a std::exception");
    if constexpr (std::is_base_of_v<boost::exception, E>) {
        E exception;
        exception << TagDescription(message);
        boost::throw_exception(AttachCallStack(std::move(exception)), location);
    } else {
        boost::throw_exception(AttachCallStack(E(message)), location);
    }
}

}  // namespace Zolvane::Proc::Diagnostics

// __func__ rather than the source_location's function name: the location
// names the function alone, without class, namespace or signature (inside a
// lambda that is "operator()", so throw from the named function).
#define FERROLINK_THROW(Type, message)                                    \
    ::Zolvane::Proc::Diagnostics::Throw<Type>(                            \
        (message), ::boost::source_location(__FILE__, __LINE__, __func__, \
                                            ::std::source_location::current().column()))
