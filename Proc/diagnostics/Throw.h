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

// The exception Throw raises: the message and the calling thread's call
// stack as TagDescription and TagCallStack items of a boost::exception, or
// both in the what() of a standard exception.
template <class E>
E MakeException(const std::string& message) {
    if constexpr (std::is_base_of_v<boost::exception, E>) {
        E exception;
        exception << TagDescription(message) << TagCallStack(GetCallStack());
        return exception;
    } else {
        return E(message + "\n" + GetCallStack());
    }
}

template <class E>
[[noreturn]] void Throw(const std::string& message, const boost::source_location& location) {
    static_assert(std::is_base_of_v<std::exception, E>,
                  "boost::throw_exception needs a std::exception");
    boost::throw_exception(MakeException<E>(message), location);
}

}  // namespace Zolvane::Proc::Diagnostics

// __func__ names the function alone, without class, namespace or signature
// (inside a lambda that is "operator()", so throw from the named function).
// clang 14 has no std::source_location with this standard library, but a
// builtin for the column.
#if __has_builtin(__builtin_COLUMN)
#define FERROLINK_THROW_COLUMN() __builtin_COLUMN()
#else
#define FERROLINK_THROW_COLUMN() ::std::source_location::current().column()
#endif
#define FERROLINK_THROW(Type, message)         \
    ::Zolvane::Proc::Diagnostics::Throw<Type>( \
        (message),                             \
        ::boost::source_location(__FILE__, __LINE__, __func__, FERROLINK_THROW_COLUMN()))
