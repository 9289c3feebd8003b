#include "Zolvane/Exception.h"

#include <vector>

namespace Zolvane {
namespace {

// The innermost description registered on this thread; each one links to the
// one registered before it. A plain pointer, so registering never allocates.
thread_local StackDebugInfo::Descr* t_innermost = nullptr;

}  // namespace

namespace StackDebugInfo {

Descr::Descr(const char* file, const char* function) noexcept
    : m_file(file), m_function(function), m_outer(t_innermost) {
    t_innermost = this;
}

Descr::~Descr() {
    t_innermost = m_outer;
}

}  // namespace StackDebugInfo

std::string GetCallStack() {
    std::vector<const StackDebugInfo::Descr*> scopes;
    for (const StackDebugInfo::Descr* scope = t_innermost; scope != nullptr;
         scope = scope->m_outer) {
        scopes.push_back(scope);
    }
    std::string text;
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (!text.empty())
            text += '\n';
        text += (*it)->File();
        text += ": ";
        text += (*it)->Function();
    }
    return text;
}

}  // namespace Zolvane
