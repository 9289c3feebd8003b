// An ordered tree of named nodes, each with an optional value. Children keep
// the order in which they were added; names need not be unique (Add appends,
// SetChild updates the first child of that name or appends one). A Property
// is a plain value: copying copies the whole tree; no operation is
// synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Zolvane::Core {

class Property {
  public:
    using Value =
        std::variant<std::monostate, bool, double, std::int64_t, std::uint64_t, std::string>;

    Property() = default;
    explicit Property(std::string name) : m_name(std::move(name)) {}
    Property(std::string name, Value value) : m_name(std::move(name)), m_value(std::move(value)) {}
    Property(const Property&) = default;
    Property(Property&&) noexcept = default;
    Property& operator=(const Property&) = default;
    Property& operator=(Property&&) noexcept = default;

    const std::string& Name() const noexcept { return m_name; }
    const Value& GetValue() const noexcept { return m_value; }
    bool HasValue() const noexcept { return !std::holds_alternative<std::monostate>(m_value); }

    // Ensures a child of that name exists (without touching its value); returns it.
    Property& SetChild(const std::string& name);
    // Sets the value of the first child of that name, appending the child if missing.
    Property& SetChild(const std::string& name, bool value);
    Property& SetChild(const std::string& name, double value);
    Property& SetChild(const std::string& name, std::int64_t value);
    Property& SetChild(const std::string& name, std::uint64_t value);
    Property& SetChild(const std::string& name, std::string value);

    // Appends a child as it is.
    Property& Add(const Property& child);
    Property& Add(Property&& child);
    // Appends a child under the given name.
    Property& Add(const std::string& name, const Property& child);
    Property& Add(const std::string& name, Property&& child);

    bool ChildExists(const std::string& name) const noexcept { return FindChild(name) != nullptr; }
    // The first child of that name, or null.
    const Property* FindChild(const std::string& name) const noexcept;
    Property* FindChild(const std::string& name) noexcept;
    const std::vector<Property>& Children() const noexcept { return m_children; }

    // Indented text: one line per node, "name: value" ("name" without a value),
    // two spaces per level, each line ending in '\n'.
    std::string ToText() const;
    // {"name": ..., "value": ..., "children": [...]}; absent value and empty
    // children are left out. A negative indent gives one line.
    std::string ToJson(int indent = 2) const;

  private:
    Property& SetChildValue(const std::string& name, Value value);

    std::string m_name;
    Value m_value;
    std::vector<Property> m_children;
};

}  // namespace Zolvane::Core
