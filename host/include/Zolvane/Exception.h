// The framework's exception base and its call-stack bookkeeping.
// Zolvane::Exception carries its data as Boost error information items
// (TagDescription, TagCallStack); what() is std::exception's own.
// StackDebugInfo::Descr registers a description of the enclosing scope on the
// calling thread for its lifetime; GetCallStack() returns the descriptions
// registered on the calling thread, outermost first and innermost last, one
// per line ("<file>: <function>", lines joined by '\n' without a trailing one;
// empty when none is registered). Registration never allocates or throws.
#pragma once

#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

namespace Zolvane {

class Exception : public virtual std::exception, public virtual boost::exception {
  public:
    Exception() = default;
    Exception(const Exception&) = default;
    ~Exception() override = default;
};

using TagDescription = boost::error_info<struct TagDescription_, std::string>;
using TagCallStack = boost::error_info<struct TagCallStack_, std::string>;

std::string GetCallStack();

namespace StackDebugInfo {

// Lives on the stack of the thread it describes; file and function must
// outlive it (string literals in practice).
class Descr {
  public:
    Descr(const char* file, const char* function) noexcept;
    ~Descr();
    Descr(const Descr&) = delete;
    Descr& operator=(const Descr&) = delete;

    const char* File() const noexcept { return m_file; }
    const char* Function() const noexcept { return m_function; }

  private:
    friend std::string Zolvane::GetCallStack();
    const char* m_file;
    const char* m_function;
    Descr* m_outer;  // the description registered before this one on the same thread
};

}  // namespace StackDebugInfo
}  // namespace Zolvane
